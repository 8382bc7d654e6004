// Fuzzes content sniffing: the answer is always one of the types we label bodies with, and
// nothing past the first kSniffLength bytes is read (those bytes are poisoned for ASan) or
// changes it.
#include <sanitizer/asan_interface.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "web/mime_sniff.hpp"

namespace {

using namespace std::string_view_literals;

constexpr std::array kKnownTypes = {
    "text/html; charset=utf-8"sv,
    "text/xml; charset=utf-8"sv,
    "application/pdf"sv,
    "application/postscript"sv,
    "text/plain; charset=utf-16be"sv,
    "text/plain; charset=utf-16le"sv,
    "text/plain; charset=utf-8"sv,
    "image/x-icon"sv,
    "image/bmp"sv,
    "image/gif"sv,
    "image/webp"sv,
    "image/png"sv,
    "image/jpeg"sv,
    "audio/aiff"sv,
    "audio/mpeg"sv,
    "application/ogg"sv,
    "audio/midi"sv,
    "video/avi"sv,
    "audio/wave"sv,
    "video/mp4"sv,
    "video/webm"sv,
    "font/ttf"sv,
    "font/otf"sv,
    "font/collection"sv,
    "font/woff"sv,
    "font/woff2"sv,
    "application/x-gzip"sv,
    "application/zip"sv,
    "application/x-rar-compressed"sv,
    "application/wasm"sv,
    "application/octet-stream"sv,
};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own, so that the bytes beyond the sniffed ones can be made unreadable.
  auto copy = std::make_unique<char[]>(size + 1);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::size_t sniffed = size < pw::web::kSniffLength ? size : pw::web::kSniffLength;
  ASAN_POISON_MEMORY_REGION(copy.get() + sniffed, size + 1 - sniffed);
  std::string_view type = pw::web::SniffContentType(std::string_view(copy.get(), size));
  ASAN_UNPOISON_MEMORY_REGION(copy.get() + sniffed, size + 1 - sniffed);

  bool known = false;
  for (std::string_view candidate : kKnownTypes) known = known || candidate == type;
  check(known);
  // Static text, never a view into the body.
  check(type.data() < copy.get() || type.data() > copy.get() + size);
  check(pw::web::SniffContentType(std::string_view(copy.get(), sniffed)) == type);
  return 0;
}
