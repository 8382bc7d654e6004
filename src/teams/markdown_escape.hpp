// Texts from Salesforce or a visitor as a Workflows card's Markdown shows them: literally, with
// no emphasis, link, heading, list or quote made of their characters.
#pragma once

#include <string>
#include <string_view>

namespace pw::teams {

// Puts a backslash before each character that Teams' Markdown would read as markup: always
// before \ ` * _ [ ] ( ) # < > ~ | { }, before & when it could open an entity, and at the start
// of a line (after at most three spaces) before - + = and before the . of a number ("1.").
// Other characters keep their bytes, so a name without markup reads unchanged.
std::string EscapeMarkdown(std::string_view text);

// A text whose lines are Markdown, as a card shows it: each line break becomes a paragraph
// break, since Markdown joins lines that follow each other into one paragraph.
std::string MarkdownLines(std::string_view text);

}  // namespace pw::teams
