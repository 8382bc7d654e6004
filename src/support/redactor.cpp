#include "support/redactor.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "support/html_escape.hpp"
#include "support/json_writer.hpp"
#include "support/percent_encoding.hpp"
#include "support/utf8.hpp"

namespace pw::log {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

std::string lowerHexEscapes(std::string text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      if (text[j] >= 'A' && text[j] <= 'F') text[j] = static_cast<char>(text[j] - 'A' + 'a');
    }
  }
  return text;
}

void appendUnicodeEscape(std::string& out, unsigned unit, const char* hex) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

struct JsonStyle {
  bool slash = false;      // "/" as "\/"
  bool asciiOnly = false;  // every code point past U+007F as \u escapes
  const char* hex = kLowerHex;
};

// A JSON string's content as common encoders write it.
std::string jsonEscaped(std::string_view text, JsonStyle style) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && style.asciiOnly) {
      utf8::Decoded decoded = utf8::Decode(text, i);
      if (decoded.codePoint < 0) {
        out += text[i++];
        continue;
      }
      auto code = static_cast<unsigned>(decoded.codePoint);
      if (code > 0xFFFF) {
        code -= 0x10000;
        appendUnicodeEscape(out, 0xD800 + (code >> 10), style.hex);
        appendUnicodeEscape(out, 0xDC00 + (code & 0x3FF), style.hex);
      } else {
        appendUnicodeEscape(out, code, style.hex);
      }
      i += decoded.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/': out += style.slash ? "\\/" : "/"; break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c, style.hex);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

// XML text: "&", "<" and ">" alone, or with the quotes as named entities.
std::string xmlEscaped(std::string_view text, bool quotes) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

std::string serviceJson(std::string_view text) {
  std::string quoted;
  json::AppendString(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

// The process's secrets, and the redactor made of them, replaced whole on each change so that
// a line being written keeps the one it started with.
struct Secrets {
  std::mutex mutex;
  std::vector<std::string> lasting;
  std::deque<std::string> sessions;
  std::shared_ptr<const Redactor> redactor = std::make_shared<const Redactor>();

  void rebuild() {
    auto next = std::make_shared<Redactor>();
    for (const std::string& secret : lasting) next->Add(secret);
    for (const std::string& secret : sessions) next->Add(secret);
    redactor = std::move(next);
  }
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms = {
      std::string(secret),
      url::PercentEncode(secret),
      lowerHexEscapes(url::PercentEncode(secret)),
      url::FormEncode(secret),
      url::PercentEncode(secret, "/"),
      url::PercentEncode(secret, "!*'()"),
      jsonEscaped(secret, {}),
      jsonEscaped(secret, {.slash = true}),
      jsonEscaped(secret, {.asciiOnly = true}),
      jsonEscaped(secret, {.asciiOnly = true, .hex = kUpperHex}),
      jsonEscaped(secret, {.slash = true, .asciiOnly = true}),
      serviceJson(secret),
      xmlEscaped(secret, false),
      xmlEscaped(secret, true),
      html::EscapedHTML(secret),
  };
  std::vector<std::string> unique;
  for (std::string& form : forms) {
    if (std::find(unique.begin(), unique.end(), form) == unique.end()) unique.push_back(std::move(form));
  }
  return unique;
}

void Redactor::Add(std::string_view secret, std::string_view replacement) {
  if (secret.size() < kShortestSecret) return;
  for (std::string& form : SecretForms(secret)) {
    bool known = std::any_of(forms_.begin(), forms_.end(), [&](const auto& f) { return f.first == form; });
    if (!known) forms_.emplace_back(std::move(form), std::string(replacement));
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Redactor::Scrub(std::string& text) const {
  for (const auto& [form, replacement] : forms_) Redact(text, form, replacement);
}

void AddSecret(std::string_view secret) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  if (secret.size() < Redactor::kShortestSecret ||
      std::find(s.lasting.begin(), s.lasting.end(), secret) != s.lasting.end()) {
    return;
  }
  s.lasting.emplace_back(secret);
  s.rebuild();
}

void AddSessionSecret(std::string_view secret) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  if (secret.size() < Redactor::kShortestSecret ||
      std::find(s.sessions.begin(), s.sessions.end(), secret) != s.sessions.end()) {
    return;
  }
  s.sessions.emplace_back(secret);
  if (s.sessions.size() > kSessionSecrets) s.sessions.pop_front();
  s.rebuild();
}

void Scrub(std::string& text) {
  std::shared_ptr<const Redactor> redactor;
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    redactor = s.redactor;
  }
  redactor->Scrub(text);
}

void Redact(std::string& text, std::string_view secret, std::string_view replacement) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size())) {
    text.replace(at, secret.size(), replacement);
  }
}

}  // namespace pw::log
