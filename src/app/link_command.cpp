#include "app/link_command.hpp"

#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "page/link_signature.hpp"
#include "support/dotenv.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"

namespace pw::app {
namespace {

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

int RunLink(const std::vector<std::string>& ids, std::istream& in, std::ostream& out, std::ostream& errors) {
  // A missing .env is no error here: the environment may hold everything.
  [[maybe_unused]] Result<void> loaded = dotenv::Load(".env");
  const LinkSettings settings = ReadLinkSettings();
  const page::LinkSigner& signer = *settings.linkSigner;
  int status = 0;
  auto print = [&](std::string_view id) {
    if (page::AcceptedFlow("GET", id) == page::Flow::None) {
      errors << "patchwindow link: '" << log::Escaped(id) << "' is no account id (15 to 18 characters)\n";
      status = 1;
      return;
    }
    out << id << '\t' << settings.publicURL << '/' << url::PercentEncode(id) << '?' << page::kLinkSignatureParameter
        << '=' << signer.Sign(id) << '\n';
  };
  if (!ids.empty()) {
    for (const std::string& id : ids) print(id);
  } else {
    for (std::string line; std::getline(in, line);) {
      if (std::string_view id = trimmed(line); !id.empty()) print(id);
    }
  }
  out.flush();
  return status;
}

}  // namespace pw::app
