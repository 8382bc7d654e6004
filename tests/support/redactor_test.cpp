#include "support/redactor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pw::log {
namespace {

// The secret has what each encoding changes: a quote, a backslash, a slash, the XML specials,
// a space, a percent sign and a letter past ASCII.
constexpr std::string_view kSecret = "p\"a\\s/s& <w>%'\xC3\xA9";

TEST(redactor, every_echoed_form_of_a_secret_is_scrubbed) {
  Redactor redactor;
  redactor.Add(kSecret);
  const char* echoes[] = {
      "p\"a\\s/s& <w>%'\xC3\xA9",                        // as it is
      "p%22a%5Cs%2Fs%26%20%3Cw%3E%25%27%C3%A9",          // percent-encoded
      "p%22a%5cs%2fs%26%20%3cw%3e%25%27%c3%a9",          // with lower-case hexadecimal
      "p%22a%5Cs%2Fs%26+%3Cw%3E%25%27%C3%A9",            // as form text
      "p%22a%5Cs/s%26%20%3Cw%3E%25%27%C3%A9",            // with "/" kept (Python's quote)
      "p\\\"a\\\\s/s& <w>%'\xC3\xA9",                    // JSON
      "p\\\"a\\\\s\\/s& <w>%'\xC3\xA9",                  // JSON with "\/"
      "p\\\"a\\\\s/s& <w>%'\\u00e9",                     // JSON in ASCII (Python's json.dumps)
      "p\\\"a\\\\s/s& <w>%'\\u00E9",                     // the same in upper case
      "p\\\"a\\\\s/s\\u0026 \\u003cw\\u003e%'\xC3\xA9",  // this service's JSON writer
      "p\"a\\s/s&amp; &lt;w&gt;%'\xC3\xA9",              // XML text
      "p&quot;a\\s/s&amp; &lt;w&gt;%&apos;\xC3\xA9",     // XML attribute, named entities
      "p&#34;a\\s/s&amp; &lt;w&gt;%&#39;\xC3\xA9",       // XML attribute, numbered entities
  };
  for (const char* echo : echoes) {
    std::string line = std::string("bad request: ") + echo + " (end)";
    redactor.Scrub(line);
    EXPECT_EQ(line, "bad request: [redacted] (end)") << echo;
  }
}

TEST(redactor, short_secrets_are_not_taken_and_other_text_stays) {
  Redactor redactor;
  redactor.Add("");
  redactor.Add("abc");  // scrubbing it would garble every line
  redactor.Add("TOKEN-42");
  std::string line = "abc TOKEN-42 TOKEN-4 TOKEN-42TOKEN-42";
  redactor.Scrub(line);
  EXPECT_EQ(line, "abc [redacted] TOKEN-4 [redacted][redacted]");
}

TEST(redactor, the_process_keeps_credentials_and_the_latest_session_secrets) {
  AddSecret("credential-of-the-settings");
  AddSessionSecret("first-session-id");
  for (std::size_t i = 0; i < kSessionSecrets - 1; ++i) AddSessionSecret("later-session-" + std::to_string(i));
  std::string line = "credential-of-the-settings first-session-id later-session-0";
  Scrub(line);
  EXPECT_EQ(line, "[redacted] [redacted] [redacted]");

  AddSessionSecret("one-more-session");  // the first one no longer opens anything
  line = "credential-of-the-settings first-session-id one-more-session";
  Scrub(line);
  EXPECT_EQ(line, "[redacted] first-session-id [redacted]");
}

// A secret may have a replacement of its own: the longer secret goes first, with its own
// replacement, and a form already known keeps its first one.
TEST(redactor, each_secret_goes_with_its_own_replacement) {
  Redactor redactor;
  redactor.Add("/hook/SECRET", "");
  redactor.Add("https://h.example/hook/SECRET", "https://h.example");
  redactor.Add("/hook/SECRET", "[other]");
  std::string text = "Post https://h.example/hook/SECRET failed; path /hook/SECRET, encoded %2Fhook%2FSECRET";
  redactor.Scrub(text);
  EXPECT_EQ(text, "Post https://h.example failed; path , encoded ");
}

}  // namespace
}  // namespace pw::log
