// The tree of files the static file tests serve, and what they read from a reply.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/static_files.hpp"

namespace pw::web::test {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::time_t kModified = 1699260577;
inline constexpr const char* kModifiedText = "Mon, 06 Nov 2023 08:49:37 GMT";
inline constexpr const char* kText = "text/plain; charset=utf-8";
inline constexpr const char* kHtml = "text/html; charset=utf-8";

// The bytes a server would send for the reply: body, then each segment read from the file, then the trailer.
inline std::string bodyOf(const StaticReply& reply) {
  std::string out = reply.body;
  for (const StaticReply::Segment& segment : reply.segments) {
    out += segment.prefix;
    std::string bytes(segment.length, '\0');
    const ssize_t got = ::pread(reply.file.Get(), bytes.data(), bytes.size(), static_cast<off_t>(segment.offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size())) << "segment at " << segment.offset;
    out += bytes;
  }
  return out + reply.trailer;
}

inline std::string headerOf(const StaticReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

inline Headers errorHeaders(std::size_t length) {
  return {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", std::to_string(length)}};
}

// How long a client may use a file before it asks again.
inline constexpr const char* kFileCaching = "max-age=3600, must-revalidate";

inline Headers fileHeaders(const char* type, std::size_t length) {
  return {{"Last-Modified", kModifiedText},
          {"Cache-Control", kFileCaching},
          {"Accept-Ranges", "bytes"},
          {"Content-Type", type},
          {"Content-Length", std::to_string(length)}};
}

inline Headers redirectHeaders(const char* location) { return {{"Location", location}, {"Content-Length", "0"}}; }

// A tree with a public root and, beside it, files the root must never reach.
class static_files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "static_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "public";
    write(base_ / "outside.txt", "secret\n");
    std::filesystem::create_directories(base_ / "outside-dir");
    write(base_ / "outside-dir" / "x.txt", "secret\n");

    std::filesystem::create_directories(root_ / "docs" / "sub");
    std::filesystem::create_directories(root_ / "site");
    std::filesystem::create_directories(root_ / "odd name");
    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "digits.txt", "0123456789");
    write(root_ / "empty.txt", "");
    write(root_ / "page", "<!DOCTYPE html><title>x</title>");
    write(root_ / "blob", "\x01\x02\x03 binary"s);
    write(root_ / "picture", "GIF89a\x01\x00\x01\x00"s);
    write(root_ / "LOGO.PNG", "not really a picture");
    write(root_ / "app.Mjs", "export {};");
    write(root_ / "epoch.txt", "old\n");
    write(root_ / "locked.txt", "locked\n");
    write(root_ / "site" / "index.html", "<p>site</p>");
    for (const char* name : {"a.css", "b c.txt", "c:d.txt", "it's.txt", "x<y&z\".txt"})
      write(root_ / "docs" / name, "");
    // Hidden: never listed, never served.
    for (const char* name : {".env", "a.css~", "a.css.bak", ".a.css.swp", "a.css.orig"}) {
      write(root_ / "docs" / name, "x");
    }
    std::filesystem::create_directories(root_ / ".git");
    write(root_ / ".git" / "config", "x");
    write(root_ / ".env", "SECRET=1\n");
    std::filesystem::create_symlink(".env", root_ / "settings.txt");
    std::filesystem::create_symlink("hello.txt", root_ / "alias.txt");
    std::filesystem::create_symlink("../outside.txt", root_ / "escape.txt");
    std::filesystem::create_symlink(base_ / "outside-dir", root_ / "escape-dir");
    std::filesystem::create_symlink("loop", root_ / "loop");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((root_ / "locked.txt").c_str(), 0), 0);

    for (const char* name : {"hello.txt", "empty.txt", "page", "blob", "picture", "LOGO.PNG", "app.Mjs", "locked.txt",
                             "site/index.html", "docs", "site", "."}) {
      setModified(root_ / name, kModified, 0);
    }
    setModified(root_ / "digits.txt", kModified, 500'000'000);  // half a second past: dates count whole seconds
    setModified(root_ / "epoch.txt", 0, 0);
  }

  void TearDown() override { std::filesystem::remove_all(base_); }

  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  static void setModified(const std::filesystem::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  StaticReply serve(const StaticRequest& request) const { return ServeStatic(root_.string(), request); }

  StaticReply get(std::string_view path) const { return serve({.method = "GET", .path = path}); }

  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace pw::web::test
