// Fuzzes the .env parser: any text either parses into distinct, non-empty names or gives an
// error that names its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "support/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pw::dotenv::Parse(text);
  if (!parsed) {
    if (!parsed.error().text.starts_with("line ")) std::abort();
    return 0;
  }
  std::set<std::string> names;
  for (const auto& [name, value] : *parsed) {
    if (name.empty() || !names.insert(name).second) std::abort();
  }
  return 0;
}
