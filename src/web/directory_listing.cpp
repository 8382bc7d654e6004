#include "web/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/html_escape.hpp"
#include "support/percent_encoding.hpp"

namespace pw::web {
namespace {}  // namespace

std::string EscapePathSegment(std::string_view name) {
  // Unreserved characters and the delimiters that mean nothing special inside one segment;
  // "&" and "'" are escaped too so that the link reads the same inside an HTML attribute.
  return url::PercentEncode(name, "!$()*+,;=:@");
}

// The escaping leaves ":" as it is, so "a:b" becomes "./a:b", while "ab" stays "ab".
std::string RelativeReference(std::string_view name) {
  std::string escaped = EscapePathSegment(name);
  return name.find(':') == std::string_view::npos ? escaped : "./" + escaped;
}

std::optional<std::vector<DirectoryEntry>> ReadDirectory(int directoryFd, bool (*hidden)(std::string_view name)) {
  // The caller keeps its own descriptor open. The copy shares its read position, so `directoryFd`
  // should stand at the directory's start.
  const int own = ::dup(directoryFd);  // closedir closes what fdopendir was given
  if (own < 0) return std::nullopt;
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(own));
  // A failed fdopendir does not take over the descriptor, so it is closed by hand here.
  if (!directory) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset each time because calls made in the loop body may have set it.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || hidden(name)) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // The stat does not follow links, so a link to a directory counts as a plain entry, as it does
    // with DT_LNK. An entry whose stat fails is still listed, as no directory.
    if (entry->d_type == DT_UNKNOWN) {  // some file systems leave the type to a stat
      struct stat info {};
      isDirectory =
          ::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
  // An error midway discards the entries read so far rather than passing off a partial list as
  // whole.
  if (errno != 0) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

std::string ListingPage(const std::vector<DirectoryEntry>& entries) {
  // A valid document (a title, a language), as every page the service renders.
  std::string page =
      "<!doctype html>\n<html lang=\"fr\">\n<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<title>Fichiers</title>\n<pre>\n";
  for (const DirectoryEntry& entry : entries) {
    const std::string suffix = entry.directory ? "/" : "";
    page.append("<a href=\"").append(RelativeReference(entry.name)).append(suffix).append("\">");
    page.append(html::EscapedHTML(entry.name)).append(suffix).append("</a>\n");
  }
  page.append("</pre>\n");
  return page;
}

}  // namespace pw::web
