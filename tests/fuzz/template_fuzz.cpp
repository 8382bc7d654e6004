// Fuzzes the template engine: the input is parsed as one template file, and every name it
// may define that the service or the file itself would run is executed on the page's record
// in both escape modes. Neither parsing nor execution may crash or run out of stack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "page/index_response.hpp"
#include "salesforce/schedule.hpp"
#include "template/template.hpp"

namespace {

constexpr std::string_view kFileName = "fuzz.html";

const pw::page::IndexResponse& pageRecord() {
  static const pw::page::IndexResponse made = [] {
    pw::page::IndexResponse r;
    r.AppName = "Halmerine | Patchs <&>";
    r.Found = true;
    r.ScheduleList.assign(pw::salesforce::ScheduleList.begin(), pw::salesforce::ScheduleList.end());
    r.Account = {"001D000000K0fXOIAZ", "L'\xC3\xA9quipe \"<b>\"", std::string(pw::salesforce::ScheduleList[2])};
    return r;
  }();
  return made;
}

// The names the file may define: every double-quoted text in it is a guess ({{define "x"}},
// {{block "x"}}, {{template "x"}}); a few are enough.
std::vector<std::string> guessedNames(std::string_view text) {
  std::vector<std::string> names = {"base", "teams-message", std::string(kFileName)};
  for (std::size_t open = text.find('"'); open != std::string_view::npos && names.size() < 8;) {
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string name(text.substr(open + 1, close - open - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    open = text.find('"', close + 1);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pw::tmpl::TemplateSet set;
  if (!set.AddFile(kFileName, text)) return 0;
  const pw::page::IndexResponse& page = pageRecord();
  for (const std::string& name : guessedNames(text)) {
    if (!set.Has(name)) continue;
    for (auto mode : {pw::tmpl::Escape::Html, pw::tmpl::Escape::Text}) {
      std::string out;
      (void)set.Execute(name, pw::tmpl::Value(page), out, mode);
      out.clear();
      // "teams-message" is run on the Account itself; the others may be too.
      (void)set.Execute(name, pw::tmpl::Value(page.Account), out, mode);
    }
  }
  return 0;
}
