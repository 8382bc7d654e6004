// Secrets kept out of the log: each one in every form a peer may echo it in, scrubbed from
// every line before it is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw::log {

// The forms of a secret that a reply or an error may carry: as it is; percent-encoded (upper-
// and lower-case hexadecimal, as form text with "+" for a space, with "/" or "!*'()" kept);
// JSON-escaped (the two characters that must be, with "\/" too, with non-ASCII as \u escapes
// in either case, and as this service's own JSON writer escapes it); XML-escaped ("&", "<"
// and ">" alone, or the five with names or with numbers). Each form once.
std::vector<std::string> SecretForms(std::string_view secret);

class Redactor {
 public:
  // A shorter secret is not taken: scrubbing it would garble every line.
  static constexpr std::size_t kShortestSecret = 4;
  // Adds every form of `secret`, to be replaced by `replacement`; an empty or too short one is
  // left out, and a form already known keeps its first replacement.
  void Add(std::string_view secret, std::string_view replacement = "[redacted]");
  // Replaces every form of every secret in `text` by its replacement.
  void Scrub(std::string& text) const;

 private:
  // Each form with its replacement, longest first: a form inside a longer one goes with it.
  std::vector<std::pair<std::string, std::string>> forms_;
};

// The secrets of the process, scrubbed from every log line (log::Output) and from the error
// texts that callers scrub with Scrub. Safe from any thread.
// A credential from the settings (a password, a security token, a client secret, a private
// key's lines) stays for the life of the process.
void AddSecret(std::string_view secret);
// A secret that a sign-in makes (a session id, an access token, an assertion): the latest
// kSessionSecrets stay, since the older ones no longer open anything.
inline constexpr std::size_t kSessionSecrets = 8;
void AddSessionSecret(std::string_view secret);
// Scrubs `text` of the process's secrets.
void Scrub(std::string& text);

// Replaces every occurrence of `secret` in `text` by `replacement` (nothing for an empty secret).
void Redact(std::string& text, std::string_view secret, std::string_view replacement = "[redacted]");

}  // namespace pw::log
