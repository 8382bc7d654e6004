// The `link` command: the signed link of each account id, for an operator's mailing.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace pw::app {

// Prints "ID<TAB>URL" for each id of `ids`, or when there are none, for each line of `in` (its
// surrounding blanks and a final carriage return left out, blank lines skipped). Reads .env and
// the environment as the service does; needs LINK_SECRET (or LINK_SECRET_FILE) and PUBLIC_URL,
// whose absence ends the process with status 1. An id that holds a control character or a blank,
// or is not 15 to 18 characters long, is refused on `errors` with its argument or line number,
// escaped, and the others are printed. Gives 0, or 1 when an id was refused.
int RunLink(const std::vector<std::string>& ids, std::istream& in, std::ostream& out, std::ostream& errors);

}  // namespace pw::app
