#include "web/mime_sniff.hpp"

#include <array>
#include <cstdint>

namespace pw::web {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

unsigned char byteAt(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

bool isWhitespaceByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool isTagTerminatingByte(unsigned char c) { return c == ' ' || c == '>'; }

// Bytes that never occur in text; form feed and escape do, so they are not here.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::size_t skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespaceByte(byteAt(data, i))) ++i;
  return i;
}

// Tags whose presence at the start makes a browser render the body as a page; matched
// without regard to case and only when a space or ">" ends the tag.
// The table is laid out by hand.
// clang-format off
constexpr std::array kHtmlOpenings = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,             "<STYLE"sv, "<TITLE"sv, "<B"sv,      "<BODY"sv,   "<BR"sv, "<P"sv,  "<!--"sv,
};
// clang-format on

bool startsWithHtmlOpening(std::string_view data) {
  data.remove_prefix(skipWhitespace(data));
  for (std::string_view opening : kHtmlOpenings) {
    if (data.size() <= opening.size()) continue;  // the terminating byte must follow
    bool same = true;
    for (std::size_t i = 0; i < opening.size() && same; ++i) {
      unsigned char c = byteAt(data, i);
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      same = c == static_cast<unsigned char>(opening[i]);
    }
    if (same && isTagTerminatingByte(byteAt(data, opening.size()))) return true;
  }
  return false;
}

// A byte pattern: each input byte ANDed with the mask byte must equal the pattern byte.
// An empty mask asks for the bytes exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool afterWhitespace;
  std::string_view contentType;
};

// Split literals keep a hexadecimal escape from taking the next letter: laid out by hand.
// clang-format off
constexpr std::array kSignatures = {
    Signature{"<?xml"sv, {}, true, "text/xml; charset=utf-8"sv},
    Signature{"%PDF-"sv, {}, false, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, false, "application/postscript"sv},
    // Byte order marks; the two masked bytes make a mark alone too short to count, as browsers do.
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"sv},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"BM"sv, {}, false, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, false, "image/gif"sv},
    Signature{"GIF89a"sv, {}, false, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
              "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, false, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, false, "image/jpeg"sv},
    // Audio and video with fixed signatures; MP4 and WebM need the box and element checks below.
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
              "audio/aiff"sv},
    Signature{"ID3"sv, {}, false, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, false, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
              "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
              "audio/wave"sv},
    // Fonts. Embedded OpenType is left out: its only mark, "LP" at offset 34, turns up in plain text.
    Signature{"\x00\x01\x00\x00"sv, {}, false, "font/ttf"sv},
    Signature{"OTTO"sv, {}, false, "font/otf"sv},
    Signature{"ttcf"sv, {}, false, "font/collection"sv},
    Signature{"wOFF"sv, {}, false, "font/woff"sv},
    Signature{"wOF2"sv, {}, false, "font/woff2"sv},
    // Archives; RAR 5 changed the byte after the mark, so both generations are listed.
    Signature{"\x1F\x8B\x08"sv, {}, false, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, false, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"sv},
    Signature{"\x00" "asm"sv, {}, false, "application/wasm"sv},
};
// clang-format on

bool matches(const Signature& signature, std::string_view data) {
  if (signature.afterWhitespace) data.remove_prefix(skipWhitespace(data));
  if (data.size() < signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    unsigned char mask = signature.mask.empty() ? 0xFF : byteAt(signature.mask, i);
    if ((byteAt(data, i) & mask) != byteAt(signature.pattern, i)) return false;
  }
  return true;
}

// An ISO media file opens with an "ftyp" box naming its brands; any brand starting
// "mp4" makes it one a browser plays as MP4.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{byteAt(data, 0)} << 24) | (std::uint32_t{byteAt(data, 1)} << 16) |
                          (std::uint32_t{byteAt(data, 2)} << 8) | std::uint32_t{byteAt(data, 3)};
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 hold the major brand's version; compatible brands follow in fours.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The width of an EBML variable-length integer: one more than the leading zero bits of its first byte.
std::size_t vintWidth(unsigned char first) {
  std::size_t width = 1;
  for (unsigned mask = 0x80; width < 8 && (first & mask) == 0; mask >>= 1) ++width;
  return width;
}

// Matroska and WebM share the EBML header; only the DocType element (id 42 82) tells
// them apart, and Matroska files are not WebM to a browser.
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  constexpr std::size_t kHeaderScan = 38;
  for (std::size_t at = 4; at < data.size() && at < kHeaderScan; ++at) {
    if (at + 1 >= data.size() || byteAt(data, at) != 0x42 || byteAt(data, at + 1) != 0x82) continue;
    at += 2;
    if (at >= data.size()) return false;
    at += vintWidth(byteAt(data, at));
    if (at + 4 >= data.size()) return false;
    std::size_t docType = at;
    while (docType < data.size() && data[docType] == '\0') ++docType;  // the DocType may be zero-padded
    if (data.substr(docType, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view firstBytes) {
  std::string_view data = firstBytes.substr(0, kSniffLength);
  if (startsWithHtmlOpening(data)) return kHtml;
  for (const Signature& signature : kSignatures) {
    if (matches(signature, data)) return signature.contentType;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kPlainText;
}

}  // namespace pw::web
