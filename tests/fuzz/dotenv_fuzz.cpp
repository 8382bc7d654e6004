// Fuzzes the .env parser: any text either gives an error that names its line, or distinct,
// non-empty names whose values, written back single-quoted, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "support/dotenv.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Single quotes keep a value as written, except a quote (which ends it), a final backslash
// (which would make the closing quote part of the value) and a carriage return before a line
// feed (which every line end loses).
bool writableSingleQuoted(std::string_view value) {
  return value.find('\'') == std::string_view::npos && value.find('\r') == std::string_view::npos &&
         !value.ends_with('\\');
}

// A name may hold blanks, so "export X" is a name too; written back, its "export" would be
// taken for the keyword.
bool writableName(std::string_view name) { return !name.starts_with("export") || name.size() == 6; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pw::dotenv::Parse(text);
  if (!parsed) {
    check(parsed.error().text.starts_with("line "));
    return 0;
  }
  std::set<std::string> names;
  std::string written;
  bool writable = true;
  for (const auto& [name, value] : *parsed) {
    check(!name.empty() && names.insert(name).second);
    writable = writable && writableName(name) && writableSingleQuoted(value);
    written += name + "='" + value + "'\n";
  }
  if (writable) {
    auto again = pw::dotenv::Parse(written);
    check(again.has_value() && *again == *parsed);
  }
  return 0;
}
