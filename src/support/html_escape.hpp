// Escaping text for HTML and XML: the five characters that could end an element, an
// attribute value or start markup ('&', '<', '>', '"' and '\'') become entities.
#pragma once

#include <string>
#include <string_view>

namespace pw::html {

// What becomes of a NUL byte: left as it is, or replaced by U+FFFD (as the templates' html
// function does, since a browser would drop it or stop there).
enum class Nul { Keep, Replace };

// Appends `text` with "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;" in place of the five.
void AppendEscaped(std::string& out, std::string_view text, Nul nul = Nul::Keep);

std::string EscapedHTML(std::string_view text, Nul nul = Nul::Keep);

}  // namespace pw::html
