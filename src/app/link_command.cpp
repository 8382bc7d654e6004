#include "app/link_command.hpp"

#include <cstdint>
#include <optional>

#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "page/link_signature.hpp"
#include "support/ascii.hpp"
#include "support/dotenv.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"
#include "support/utf8.hpp"

namespace pw::app {
namespace {

// A line read from a file written on Windows ends in a carriage return.
std::string_view trimmed(std::string_view line) {
  line = ascii::TrimBlanks(line);
  while (line.ends_with('\r')) line = ascii::TrimBlanks(line.substr(0, line.size() - 1));
  return line;
}

// A control character (C0, DEL, C1) or a blank, the no-break and other Unicode spaces included:
// a link made of such an id would not be the one a customer sees or types.
bool controlOrBlank(std::int32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool holdsControlOrBlank(std::string_view id) {
  for (std::size_t at = 0; at < id.size();) {
    utf8::Decoded decoded = utf8::Decode(id, at);
    if (decoded.codePoint >= 0 && controlOrBlank(decoded.codePoint)) return true;
    at += decoded.length;
  }
  return false;
}

// Why `id` makes no link, if it does not.
std::optional<std::string_view> refusal(std::string_view id) {
  if (holdsControlOrBlank(id)) return "holds a control character or a blank";
  if (page::AcceptedFlow("GET", id) == page::Flow::None) return "is no account id (15 to 18 characters)";
  return std::nullopt;
}

}  // namespace

int RunLink(const std::vector<std::string>& ids, std::istream& in, std::ostream& out, std::ostream& errors) {
  // A missing .env is no error here: the environment may hold everything.
  [[maybe_unused]] Result<void> loaded = dotenv::Load(".env");
  const LinkSettings settings = ReadLinkSettings();
  const page::LinkSigner& signer = *settings.linkSigner;
  int status = 0;
  // `where` locates the id for the operator: "argument 2", "line 7".
  auto print = [&](std::string_view id, const std::string& where) {
    if (auto why = refusal(id)) {
      errors << "patchwindow link: " << where << ": '" << log::Escaped(id) << "' " << *why << '\n';
      status = 1;
      return;
    }
    out << id << '\t' << settings.publicURL << '/' << url::PercentEncode(id) << '?' << page::kLinkSignatureParameter
        << '=' << signer.Sign(id) << '\n';
  };
  if (!ids.empty()) {
    for (std::size_t i = 0; i < ids.size(); ++i) print(ids[i], "argument " + std::to_string(i + 1));
  } else {
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (std::string_view id = trimmed(line); !id.empty()) print(id, "line " + std::to_string(number));
    }
  }
  out.flush();
  return status;
}

}  // namespace pw::app
