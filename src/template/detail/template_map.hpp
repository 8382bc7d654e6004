// What the engine's parts share of the public header: the escaping mode and the map of a set's
// templates by name, so that the executor needs nothing of the set itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pw::tmpl {

enum class Escape { Html, Text };  // Html: every inserted value is escaped; Text: inserted raw

namespace detail {
struct Template;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using TemplateMap = std::unordered_map<std::string, std::shared_ptr<const Template>, StringHash, std::equal_to<>>;
}  // namespace detail

}  // namespace pw::tmpl
