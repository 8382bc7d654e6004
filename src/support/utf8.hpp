// UTF-8 both ways: a code point written as its bytes, and the code point a valid sequence
// encodes. Text from outside is not trusted to be valid; both sides say what they do with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pw::utf8 {

// Appends the code point's one to four bytes. Anything that is no Unicode scalar value (a
// negative number, a surrogate, a value above U+10FFFF) is written as U+FFFD.
void Append(std::string& out, std::int64_t codePoint);

struct Decoded {
  std::int32_t codePoint;  // -1 when the bytes at the position begin no valid sequence
  std::size_t length;      // bytes read: 1 for an invalid byte, so that a loop steps over it
};

// The sequence that starts at text[at] (at < text.size()). Overlong forms, surrogates, code
// points above U+10FFFF, stray continuation bytes and sequences cut short are invalid.
Decoded Decode(std::string_view text, std::size_t at);

}  // namespace pw::utf8
