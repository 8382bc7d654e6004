#include "support/log_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace pw::log {
namespace {

TEST(log_text, visitor_text_cannot_break_or_colour_a_line) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"0011x00000AbCdE", "0011x00000AbCdE"},
      {"\nfake line here!", "\\nfake line here!"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("\x1b[31mred\x7f", 9), "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},                                     // the one-character CSI of UTF-8 terminals
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // other non-ASCII text stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

// A peer's reply is one line of the log, whatever it holds: a line feed followed by a dated
// "[ERROR]" cannot pass for a line of the service's own.
TEST(log_text, reply_excerpt_stays_on_its_line_and_cuts_long_replies) {
  EXPECT_EQ(ReplyExcerpt("line one\n\tline two\r\n"), "line one\\n\\tline two\\r\\n");
  EXPECT_EQ(ReplyExcerpt("bad\n2027/01/05 03:00:00 [ERROR] forged"), "bad\\n2027/01/05 03:00:00 [ERROR] forged");
  EXPECT_EQ(ReplyExcerpt(std::string(2000, 'a')), std::string(2000, 'a'));

  std::string cut = ReplyExcerpt(std::string(5000, 'b'));
  EXPECT_EQ(cut, std::string(2000, 'b') + " [cut: 5000 bytes in all]");

  // The cut never splits a character: "é" is two bytes and would straddle byte 2000.
  std::string accented = std::string(1999, 'c') + "\xc3\xa9" + std::string(100, 'd');
  EXPECT_EQ(ReplyExcerpt(accented), std::string(1999, 'c') + " [cut: 2101 bytes in all]");
}

// The journal is the stream JOURNAL_STREAM names exactly: the same device and inode as the
// descriptor, in the form systemd writes, and nothing else.
TEST(log_text, standard_error_is_the_journal_only_when_journal_stream_names_it) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat held {};
  ASSERT_EQ(::fstat(fds[1], &held), 0);
  const std::string dev = std::to_string(held.st_dev), ino = std::to_string(held.st_ino);
  struct Case {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {std::nullopt, false},
      {dev + ":" + std::to_string(held.st_ino + 1), false},  // another stream on the same device
      {std::to_string(held.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + ":1", false},
      {dev + ":" + ino + " ", false},
      {" " + dev + ":" + ino, false},
      {"+" + dev + ":" + ino, false},
      {"0x1:0x2", false},
      {"18446744073709551616:" + ino, false},  // past 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(c.value ? c.value->c_str() : nullptr, fds[1]), c.journal) << c.value.value_or("(unset)");
  }
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino).c_str(), -1)) << "no descriptor, no journal";
  ::close(fds[0]);
  ::close(fds[1]);
}

// The priority is the call's: the text is never read for one, whatever it starts with.
TEST(log_text, a_journal_line_carries_the_priority_of_its_call_and_no_time) {
  struct Case {
    std::string line;
    Priority priority;
    std::string out;
  } cases[] = {
      {"[INFO] Halmerine started and listen on port 3000 ...\n", Priority::Info,
       "<6>[INFO] Halmerine started and listen on port 3000 ...\n"},
      {"[ERROR] accept tcp :3000: too many files\n", Priority::Error, "<3>[ERROR] accept tcp :3000: too many files\n"},
      {"[WARN] signing in with the SOAP login\n", Priority::Warning, "<4>[WARN] signing in with the SOAP login\n"},
      {"[salesforce] request failed, 503\n", Priority::Error, "<3>[salesforce] request failed, 503\n"},
      {"Erreur \xC3\xA0 l'authentification pour u\n", Priority::Critical,
       "<2>Erreur \xC3\xA0 l'authentification pour u\n"},
      {"[ERROR] a line written as information\n", Priority::Info, "<6>[ERROR] a line written as information\n"},
      {"[WARN] or as critical\n", Priority::Critical, "<2>[WARN] or as critical\n"},
      {"\n", Priority::Info, "<6>\n"},
      // A text over several lines (a template's error, a reply): each line keeps the call's priority.
      {"[ERROR] reply:\nline two\n\tline three\n", Priority::Error,
       "<3>[ERROR] reply:\n<3>line two\n<3>\tline three\n"},
      {"a\n\n", Priority::Critical, "<2>a\n<2>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForJournal(c.line, c.priority), c.out) << c.line;
}

TEST(log_text, waits_are_shown_in_seconds_in_either_style) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds wait;
    const char* shortest;
    const char* oneDecimal;
  } cases[] = {
      {milliseconds(2000), "2", "2.0"},          {milliseconds(1500), "1.5", "1.5"},
      {milliseconds(250), "0.25", "0.3"},        {milliseconds(30000), "30", "30.0"},
      {milliseconds(3600000), "3600", "3600.0"}, {milliseconds(-5), "0", "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecondsText(c.wait), c.shortest) << c.wait.count();
    EXPECT_EQ(SecondsText(c.wait, SecondsStyle::OneDecimal), c.oneDecimal) << c.wait.count();
  }
}

}  // namespace
}  // namespace pw::log
