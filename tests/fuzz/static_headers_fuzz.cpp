// Fuzzes the static file replies on a small tree made at start-up, with a file and a link
// beside it that lead outside the tree. Nothing outside is ever served, a file's segments
// stay within the file, and the declared Content-Length is what the body amounts to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "web/static_files.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void writeFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The tree served, by its real path:
//   root/a.txt  root/empty  root/page.html  root/noext  root/sub/index.html  root/sub/b.bin
//   root/list/c.css  root/fifo  root/escape -> ../outside/secret  root/up -> ..
// and root/../outside/secret, which must never be served.
const std::string& root() {
  static const std::string made = [] {
    char pattern[] = "/tmp/pw-static-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    char* real = ::realpath(pattern, nullptr);
    static std::string base(real);
    std::free(real);
    std::atexit([] { std::filesystem::remove_all(base); });
    const std::string dir = base + "/root";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((base + "/outside").c_str(), 0755);
    ::mkdir((dir + "/sub").c_str(), 0755);
    ::mkdir((dir + "/list").c_str(), 0755);
    writeFile(base + "/outside/secret", "outside the tree\n");
    writeFile(dir + "/a.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
    writeFile(dir + "/empty", "");
    writeFile(dir + "/page.html", "<!doctype html><p>page</p>\n");
    writeFile(dir + "/noext", "%PDF-1.4 sniffed, not named\n");
    writeFile(dir + "/sub/index.html", "<p>index</p>\n");
    writeFile(dir + "/sub/b.bin", std::string(700, '\x01'));
    writeFile(dir + "/list/c.css", "p{}\n");
    ::mkfifo((dir + "/fifo").c_str(), 0644);
    if (::symlink("../outside/secret", (dir + "/escape").c_str()) != 0) std::abort();
    if (::symlink("..", (dir + "/up").c_str()) != 0) std::abort();
    // A date that If-Modified-Since and If-Range can name exactly: 2001-09-09 01:46:40 GMT.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), times, 0);
    return dir;
  }();
  return made;
}

bool isBeneath(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string_view header(const pw::web::StaticReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name) return v;
  }
  return {};
}

}  // namespace

// The input's fields, split at line feeds: method, path, query, If-Modified-Since,
// If-Unmodified-Since, If-None-Match, If-Match, If-Range, Range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 9> fields{};
  for (std::string_view& field : fields) {
    std::size_t end = input.find('\n');
    field = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  pw::web::StaticRequest request;
  request.method = fields[0];
  request.path = fields[1];
  request.rawQuery = fields[2];
  request.ifModifiedSince = fields[3];
  request.ifUnmodifiedSince = fields[4];
  request.ifNoneMatch = fields[5];
  request.ifMatch = fields[6];
  request.ifRange = fields[7];
  request.range = fields[8];

  pw::web::StaticReply reply = pw::web::ServeStatic(root(), request);

  if (reply.file.Valid()) {
    char named[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(reply.file.Get());
    ssize_t length = ::readlink(link.c_str(), named, sizeof named);
    check(length > 0 && isBeneath(std::string_view(named, static_cast<std::size_t>(length)), root()));
    struct stat info {};
    check(::fstat(reply.file.Get(), &info) == 0 && S_ISREG(info.st_mode));
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    for (const auto& segment : reply.segments) {
      check(segment.offset <= fileSize && segment.length <= fileSize - segment.offset);
      check(segment.length > 0 || fileSize == 0);
    }
    check(reply.status == 200 || reply.status == 206);
  } else {
    check(reply.segments.empty());
  }
  if (reply.status == 200 || reply.status == 206) {
    check(reply.file.Valid() || !reply.body.empty());
  }
  if (std::string_view declared = header(reply, "Content-Length"); !declared.empty()) {
    check(declared == std::to_string(reply.BodyLength()));
  }
  if (reply.status == 304) check(reply.BodyLength() == 0);
  return 0;
}
