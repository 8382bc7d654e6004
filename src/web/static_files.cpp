#include "web/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <variant>

#include "support/http_date.hpp"
#include "web/mime_sniff.hpp"

namespace pw::web {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) noexcept {
  // A failed close of a descriptor we only read from loses nothing worth reporting.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::uint64_t StaticReply::BodyLength() const {
  std::uint64_t total = body.size() + trailer.size();
  for (const Segment& segment : segments) total += segment.prefix.size() + segment.length;
  return total;
}

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndexPage = "index.html";
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// More ranges than this in one request are no reader's need, only a way to multiply the reply.
constexpr std::size_t kMaxRanges = 16;

// ---- Small text helpers

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trimOptionalWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A run of decimal digits; values too large for 64 bits stick at the maximum, which for a
// byte position means "past any file".
std::optional<std::uint64_t> parseCount(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kNoLimit - digit) / 10 ? kNoLimit : value * 10 + digit;
  }
  return value;
}

// ---- HTTP dates (seconds since the epoch, UTC)

// Reading one is http::ParseHttpDate's job.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string formatHttpDate(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[utc.tm_wday],
                             utc.tm_mday, kMonthNames[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                             utc.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

// Whole seconds, as HTTP dates carry them. A file stamped with the epoch (as some
// reproducible builds do) has no real modification time worth promising to caches.
std::optional<std::int64_t> modificationTimeOf(const struct stat& info) {
  if (info.st_mtim.tv_sec <= 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// ---- Replies

void addContentLength(StaticReply& reply) {
  reply.headers.emplace_back("Content-Length", std::to_string(reply.BodyLength()));
}

StaticReply textReply(unsigned status, std::string_view line) {
  StaticReply reply;
  reply.status = status;
  reply.body.assign(line).push_back('\n');
  reply.headers.emplace_back("Content-Type", kPlainText);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  addContentLength(reply);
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
  addContentLength(reply);
  return reply;
}

// ---- Names in links

std::string escapePathSegment(std::string_view name) {
  // Unreserved characters and the delimiters that mean nothing special inside one segment;
  // "&" and "'" are escaped too so that the link reads the same inside an HTML attribute.
  constexpr std::string_view kKept = "-._~!$()*+,;=:@";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      escaped.push_back(c);
    } else {
      escaped.append({'%', kHex[byte >> 4], kHex[byte & 0x0F]});
    }
  }
  return escaped;
}

// A link to a sibling by name; "./" keeps a name such as "mailto:x" from reading as a scheme.
std::string relativeReference(std::string_view name) {
  std::string escaped = escapePathSegment(name);
  return name.find(':') == std::string_view::npos ? escaped : "./" + escaped;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped.append("&amp;"); break;
      case '<': escaped.append("&lt;"); break;
      case '>': escaped.append("&gt;"); break;
      case '"': escaped.append("&#34;"); break;
      case '\'': escaped.append("&#39;"); break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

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

// ---- Conditional requests

enum class Precondition { Proceed, NotModified, Failed };

// True for "*" alone or within a list: we make no entity tags, so nothing else can match.
bool matchesAnyRepresentation(std::string_view field) {
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    if (trimOptionalWhitespace(field.substr(start, end - start)) == "*") return true;
    start = end + 1;
  }
  return false;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Precondition evaluatePreconditions(const StaticRequest& request, std::optional<std::int64_t> modified) {
  if (!request.ifMatch.empty()) {
    if (!matchesAnyRepresentation(request.ifMatch)) return Precondition::Failed;
  } else if (!request.ifUnmodifiedSince.empty() && modified) {
    auto since = http::ParseHttpDate(request.ifUnmodifiedSince);
    if (since && *modified > *since) return Precondition::Failed;
  }
  if (!request.ifNoneMatch.empty()) {
    if (matchesAnyRepresentation(request.ifNoneMatch)) {
      return isGetOrHead(request.method) ? Precondition::NotModified : Precondition::Failed;
    }
  } else if (!request.ifModifiedSince.empty() && modified && isGetOrHead(request.method)) {
    auto since = http::ParseHttpDate(request.ifModifiedSince);
    if (since && *modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

StaticReply preconditionReply(Precondition outcome, std::optional<std::int64_t> modified) {
  StaticReply reply;
  if (modified) reply.headers.emplace_back("Last-Modified", formatHttpDate(*modified));
  if (outcome == Precondition::NotModified) {
    reply.status = 304;  // no body, so neither its type nor its length
  } else {
    reply.status = 412;
    addContentLength(reply);
  }
  return reply;
}

// ---- Range requests

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

struct RangeAsk {
  enum class Kind { WholeFile, Ranges, Unsatisfiable, Malformed };
  Kind kind = Kind::WholeFile;
  std::vector<ByteRange> ranges;
};

RangeAsk parseRange(std::string_view field, std::uint64_t size) {
  using Kind = RangeAsk::Kind;
  field = trimOptionalWhitespace(field);
  const std::size_t equals = field.find('=');
  if (equals == std::string_view::npos || equals == 0) return {Kind::Malformed, {}};
  // Units we do not know are to be ignored, not refused.
  if (!equalsIgnoringCase(field.substr(0, equals), "bytes")) return {Kind::WholeFile, {}};
  RangeAsk ask{Kind::Ranges, {}};
  std::size_t elements = 0;
  const std::string_view list = field.substr(equals + 1);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view element = trimOptionalWhitespace(list.substr(start, end - start));
    start = end + 1;
    if (element.empty()) continue;  // lists may hold empty elements
    if (++elements > kMaxRanges) return {Kind::WholeFile, {}};
    const std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return {Kind::Malformed, {}};
    const std::string_view firstText = trimOptionalWhitespace(element.substr(0, dash));
    const std::string_view lastText = trimOptionalWhitespace(element.substr(dash + 1));
    if (firstText.empty()) {
      auto suffix = parseCount(lastText);
      if (!suffix) return {Kind::Malformed, {}};
      if (*suffix == 0 || size == 0) continue;  // asks for no bytes at all
      const std::uint64_t length = std::min(*suffix, size);
      ask.ranges.push_back({size - length, length});
      continue;
    }
    auto first = parseCount(firstText);
    auto last = lastText.empty() ? std::optional(kNoLimit) : parseCount(lastText);
    if (!first || !last || *last < *first) return {Kind::Malformed, {}};
    if (*first >= size) continue;  // starts past the end: this one cannot be met
    ask.ranges.push_back({*first, std::min(*last, size - 1) - *first + 1});
  }
  if (elements == 0) return {Kind::Malformed, {}};
  if (ask.ranges.empty()) return {Kind::Unsatisfiable, {}};
  // Overlapping ranges would make us send some bytes more than once, and a reply larger than
  // the file; the whole file is the cheaper honest answer.
  std::vector<ByteRange> sorted = ask.ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first < sorted[i - 1].first + sorted[i - 1].length) return {Kind::WholeFile, {}};
  }
  return ask;
}

// An If-Range date must equal Last-Modified exactly; entity tags never match, having made none.
bool ifRangeHolds(std::string_view field, std::optional<std::int64_t> modified) {
  field = trimOptionalWhitespace(field);
  if (field.starts_with('"') || field.starts_with("W/")) return false;
  auto date = http::ParseHttpDate(field);
  return date && modified && *date == *modified;
}

RangeAsk rangeAskOf(const StaticRequest& request, std::optional<std::int64_t> modified, std::uint64_t size) {
  if (request.range.empty() || !isGetOrHead(request.method)) return {};
  if (!request.ifRange.empty() && !ifRangeHolds(request.ifRange, modified)) return {};
  RangeAsk ask = parseRange(request.range, size);
  // Clients that send a Range with every request should still get an empty file.
  if (ask.kind == RangeAsk::Kind::Unsatisfiable && size == 0) return {};
  return ask;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    for (int digit = 0; digit < 16; ++digit, bits >>= 4) boundary.push_back(kHex[bits & 0x0F]);
  }
  return boundary;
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
    if (equalsIgnoringCase(extension, known)) return type;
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
  if (auto outcome = evaluatePreconditions(request, modified); outcome != Precondition::Proceed) {
    return preconditionReply(outcome, modified);
  }
  const RangeAsk ask = rangeAskOf(request, modified, size);
  if (ask.kind == RangeAsk::Kind::Unsatisfiable || ask.kind == RangeAsk::Kind::Malformed) {
    StaticReply reply = textReply(416, "416 Range Not Satisfiable");
    reply.headers.insert(reply.headers.end() - 1, {"Content-Range", "bytes */" + std::to_string(size)});
    return reply;
  }
  const auto type = contentTypeOf(name, file.fd.Get());
  if (!type) return refusalReply(500);

  StaticReply reply;
  reply.file = std::move(file.fd);
  if (modified) reply.headers.emplace_back("Last-Modified", formatHttpDate(*modified));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  if (ask.kind == RangeAsk::Kind::WholeFile) {
    reply.headers.emplace_back("Content-Type", *type);
    reply.segments.push_back({"", 0, size});
  } else if (ask.ranges.size() == 1) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Type", *type);
    reply.headers.emplace_back("Content-Range", contentRange(ask.ranges.front(), size));
    reply.segments.push_back({"", ask.ranges.front().first, ask.ranges.front().length});
  } else {
    reply.status = 206;
    const std::string boundary = randomBoundary();
    reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (const ByteRange& range : ask.ranges) {
      std::string prefix = reply.segments.empty() ? "" : "\r\n";
      prefix.append("--").append(boundary).append("\r\n");
      prefix.append("Content-Type: ").append(*type).append("\r\n");
      prefix.append("Content-Range: ").append(contentRange(range, size)).append("\r\n\r\n");
      reply.segments.push_back({std::move(prefix), range.first, range.length});
    }
    reply.trailer = "\r\n--" + boundary + "--\r\n";
  }
  addContentLength(reply);
  return reply;
}

struct Entry {
  std::string name;
  bool directory = false;
};

std::optional<std::vector<Entry>> entriesOf(int directoryFd) {
  const int own = ::dup(directoryFd);  // closedir closes what fdopendir was given
  if (own < 0) return std::nullopt;
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(own));
  if (!directory) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (isHiddenName(name)) continue;  // "." and ".." among them
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {  // some file systems leave the type to a stat
      struct stat info {};
      isDirectory = ::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
  if (errno != 0) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

StaticReply serveListing(Opened directory, const StaticRequest& request) {
  const auto modified = modificationTimeOf(directory.info);
  if (auto outcome = evaluatePreconditions(request, modified); outcome != Precondition::Proceed) {
    return preconditionReply(outcome, modified);
  }
  auto entries = entriesOf(directory.fd.Get());
  if (!entries) return refusalReply(500);
  StaticReply reply;
  reply.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& entry : *entries) {
    const std::string suffix = entry.directory ? "/" : "";
    reply.body.append("<a href=\"").append(relativeReference(entry.name)).append(suffix).append("\">");
    reply.body.append(escapeHtml(entry.name)).append(suffix).append("</a>\n");
  }
  reply.body.append("</pre>\n");
  if (modified) reply.headers.emplace_back("Last-Modified", formatHttpDate(*modified));
  reply.headers.emplace_back("Content-Type", kHtml);
  addContentLength(reply);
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
    if (!namedAsDirectory) return redirectReply(relativeReference(lastSegment(name)) + "/", request.rawQuery);
    const std::string indexName = (name == "/" ? std::string() : std::string(name)) + "/" + std::string(kIndexPage);
    OpenOutcome index = openBeneath(*root, indexName);
    if (Opened* page = std::get_if<Opened>(&index); page && S_ISREG(page->info.st_mode)) {
      return serveFile(std::move(*page), kIndexPage, request);
    }
    return serveListing(std::move(opened), request);
  }
  if (namedAsDirectory) return redirectReply("../" + escapePathSegment(lastSegment(name)), request.rawQuery);
  // Devices, sockets and FIFOs are no files to send.
  if (!S_ISREG(opened.info.st_mode)) return refusalReply(403);
  return serveFile(std::move(opened), lastSegment(name), request);
}

}  // namespace pw::web
