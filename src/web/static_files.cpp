#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "support/ascii.hpp"
#include "support/http_date.hpp"
#include "web/byte_ranges.hpp"
#include "web/conditional.hpp"
#include "web/directory_listing.hpp"
#include "web/mime_sniff.hpp"

namespace pw::web {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndexPage = "index.html";
// A page's style sheet and script are used again for an hour without a request, then asked for
// again with their date, which a 304 answers: an update of the deployment shows within the hour.
constexpr std::string_view kFileCaching = "max-age=3600, must-revalidate";

// Whole seconds, as HTTP dates carry them. A file stamped with the epoch (as some
// reproducible builds do) has no real modification time worth promising to caches.
std::optional<std::int64_t> modificationTimeOf(const struct stat& info) {
  if (info.st_mtim.tv_sec <= 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// ---- Replies

StaticReply textReply(unsigned status, std::string_view line) {
  StaticReply reply;
  reply.status = status;
  reply.body.assign(line).push_back('\n');
  reply.headers.emplace_back("Content-Type", kPlainText);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  AddContentLength(reply);
  return reply;
}

StaticReply refusalReply(unsigned status) {
  switch (status) {
    case 403: return textReply(403, "403 Forbidden");
    case 404: return textReply(404, "404 page not found");
    default: return textReply(500, "500 Internal Server Error");
  }
}

StaticReply redirectReply(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  StaticReply reply;
  reply.status = 301;
  reply.headers.emplace_back("Location", std::move(location));
  AddContentLength(reply);
  return reply;
}

// ---- Names never published

// Names an operator never means to publish: dotfiles such as ".env" or ".git", and the
// leftovers of editors and of hand edits.
bool isHiddenName(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (std::string_view suffix : {"~", ".bak", ".swp", ".orig"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

bool hasHiddenSegment(std::string_view path) {
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && isHiddenName(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// ---- Finding files beneath the root

struct Opened {
  UniqueFd fd;
  struct stat info {};
};

// The file opened, or the status that refuses it.
using OpenOutcome = std::variant<Opened, unsigned>;

unsigned statusForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return 404;
    case EACCES:
    case EPERM: return 403;
    default: return 500;
  }
}

bool isBeneath(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::optional<std::string> realPathOf(const std::string& path, int& error) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    error = errno;
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// `relative` starts with "/" and has no final "/" (unless it is the root itself).
OpenOutcome openBeneath(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (relative != "/") path.append(relative);
  int error = 0;
  auto real = realPathOf(path, error);
  if (!real) return statusForErrno(error);
  if (!isBeneath(*real, root)) return 404u;
  // A link with a plain name must not publish a hidden file either.
  if (hasHiddenSegment(std::string_view(*real).substr(root == "/" ? 0 : root.size()))) return 404u;
  // Non-blocking, so that a FIFO someone left in the tree cannot stall the open.
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return statusForErrno(errno);
  Opened opened{UniqueFd(fd)};
  // A link swapped in between resolving and opening must not lead outside either; what the
  // descriptor really names settles it. Without /proc the check above has to do.
  char named[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), named, sizeof named);
  if (length >= 0 && !isBeneath(std::string_view(named, static_cast<std::size_t>(length)), root)) return 404u;
  if (::fstat(fd, &opened.info) != 0) return statusForErrno(errno);
  if (S_ISREG(opened.info.st_mode)) {
    // The server may read the file in ways where the flag would matter; it was only for the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return opened;
}

std::string_view lastSegment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasDotDotSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- Files and directories

std::string_view contentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kTypes) {
    if (ascii::EqualsIgnoringCase(extension, known)) return type;
  }
  return {};
}

std::optional<std::string_view> contentTypeOf(std::string_view name, int fd) {
  if (auto type = contentTypeByExtension(name); !type.empty()) return type;
  char head[kSniffLength];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return SniffContentType(std::string_view(head, got));
}

StaticReply serveFile(Opened file, std::string_view name, const StaticRequest& request) {
  const auto modified = modificationTimeOf(file.info);
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  if (auto outcome = EvaluatePreconditions(request, modified); outcome != Precondition::Proceed) {
    StaticReply reply = PreconditionReply(outcome, modified);
    // A 304 renews the cache's copy for as long again.
    if (reply.status == 304) reply.headers.emplace_back("Cache-Control", kFileCaching);
    return reply;
  }
  const RangeAsk ask = RangeAskOf(request, modified, size);
  if (ask.kind == RangeAsk::Kind::Unsatisfiable || ask.kind == RangeAsk::Kind::Malformed) {
    StaticReply reply = textReply(416, "416 Range Not Satisfiable");
    reply.headers.insert(reply.headers.end() - 1, {"Content-Range", "bytes */" + std::to_string(size)});
    return reply;
  }
  const auto type = contentTypeOf(name, file.fd.Get());
  if (!type) return refusalReply(500);

  StaticReply reply;
  reply.file = std::move(file.fd);
  if (modified) reply.headers.emplace_back("Last-Modified", FormatHttpDate(*modified));
  reply.headers.emplace_back("Cache-Control", kFileCaching);
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  if (ask.kind == RangeAsk::Kind::WholeFile) {
    reply.headers.emplace_back("Content-Type", *type);
    reply.segments.push_back({"", 0, size});
  } else if (ask.ranges.size() == 1) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Type", *type);
    reply.headers.emplace_back("Content-Range", ContentRange(ask.ranges.front(), size));
    reply.segments.push_back({"", ask.ranges.front().first, ask.ranges.front().length});
  } else {
    reply.status = 206;
    const std::string boundary = RandomBoundary();
    reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (const ByteRange& range : ask.ranges) {
      std::string prefix = reply.segments.empty() ? "" : "\r\n";
      prefix.append("--").append(boundary).append("\r\n");
      prefix.append("Content-Type: ").append(*type).append("\r\n");
      prefix.append("Content-Range: ").append(ContentRange(range, size)).append("\r\n\r\n");
      reply.segments.push_back({std::move(prefix), range.first, range.length});
    }
    reply.trailer = "\r\n--" + boundary + "--\r\n";
  }
  AddContentLength(reply);
  return reply;
}

StaticReply serveListing(Opened directory, const StaticRequest& request) {
  const auto modified = modificationTimeOf(directory.info);
  if (auto outcome = EvaluatePreconditions(request, modified); outcome != Precondition::Proceed) {
    return PreconditionReply(outcome, modified);
  }
  auto entries = ReadDirectory(directory.fd.Get(), isHiddenName);
  if (!entries) return refusalReply(500);
  StaticReply reply;
  reply.body = ListingPage(*entries);
  if (modified) reply.headers.emplace_back("Last-Modified", FormatHttpDate(*modified));
  reply.headers.emplace_back("Content-Type", kHtml);
  AddContentLength(reply);
  return reply;
}

}  // namespace

StaticReply ServeStatic(const std::string& rootDir, const StaticRequest& request) {
  const std::string path = request.path.starts_with('/') ? std::string(request.path) : "/" + std::string(request.path);
  if (path.find('\0') != std::string::npos || hasDotDotSegment(path) || hasHiddenSegment(path)) {
    return refusalReply(404);
  }
  if (path.ends_with("/index.html")) return redirectReply("./", request.rawQuery);

  int error = 0;
  const auto root = realPathOf(rootDir, error);
  if (!root) return refusalReply(statusForErrno(error));

  const bool namedAsDirectory = path.back() == '/';
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);

  OpenOutcome target = openBeneath(*root, name);
  if (const unsigned* refusal = std::get_if<unsigned>(&target)) return refusalReply(*refusal);
  Opened& opened = std::get<Opened>(target);

  if (S_ISDIR(opened.info.st_mode)) {
    if (!namedAsDirectory) return redirectReply(RelativeReference(lastSegment(name)) + "/", request.rawQuery);
    const std::string indexName = (name == "/" ? std::string() : std::string(name)) + "/" + std::string(kIndexPage);
    OpenOutcome index = openBeneath(*root, indexName);
    if (Opened* page = std::get_if<Opened>(&index); page && S_ISREG(page->info.st_mode)) {
      return serveFile(std::move(*page), kIndexPage, request);
    }
    return serveListing(std::move(opened), request);
  }
  if (namedAsDirectory) return redirectReply("../" + EscapePathSegment(lastSegment(name)), request.rawQuery);
  // Devices, sockets and FIFOs are no files to send.
  if (!S_ISREG(opened.info.st_mode)) return refusalReply(403);
  return serveFile(std::move(opened), lastSegment(name), request);
}

}  // namespace pw::web
