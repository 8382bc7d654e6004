// Writes the JSON text of every body the service sends, compact and with the
// same escaping everywhere: safe to embed in HTML, and always valid UTF-8.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace pw::json {

// Appends `text` as a quoted JSON string. Each byte that is not part of a
// valid UTF-8 sequence becomes \ufffd; "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes.
void AppendString(std::string& out, std::string_view text);

// Appends `v` compactly; object members in ascending byte order of their names
// at every level. Integral doubles below 1e21 are written exactly, other
// doubles as the shortest text that reads back the same; NaN and infinities
// as null.
void AppendValue(std::string& out, const boost::json::value& v);

// The text of `v` as AppendValue writes it, with no line end after it.
std::string Write(const boost::json::value& v);

}  // namespace pw::json
