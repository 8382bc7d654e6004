// Directory listings of static files: the entries of a directory and the page that links them,
// and the relative links by which a page names its siblings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::web {

struct DirectoryEntry {
  std::string name;
  bool directory = false;  // a directory itself, not a link to one
};

// The entries of the open directory `directoryFd` in byte order of their names, leaving out
// those `hidden` picks; none when the directory cannot be read.
std::optional<std::vector<DirectoryEntry>> ReadDirectory(int directoryFd, bool (*hidden)(std::string_view name));

// The HTML page that lists `entries`: one link per line, directories with a final "/".
std::string ListingPage(const std::vector<DirectoryEntry>& entries);

// `name` as one segment of a URL path, safe inside an HTML attribute as well.
std::string EscapePathSegment(std::string_view name);

// A link to a sibling by name; "./" keeps a name such as "mailto:x" from reading as a scheme.
std::string RelativeReference(std::string_view name);

}  // namespace pw::web
