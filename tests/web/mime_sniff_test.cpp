#include "web/mime_sniff.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace pw::web {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  const char* name;
  std::string body;
  std::string_view expected;
};

void PrintTo(const SniffCase& row, std::ostream* out) { *out << row.name; }

class sniff_content_type : public testing::TestWithParam<SniffCase> {};

TEST_P(sniff_content_type, names_the_type_of_the_first_bytes) {
  EXPECT_EQ(SniffContentType(GetParam().body), GetParam().expected);
}

// A WebM header as encoders write it: EBML version fields, then DocType (42 82) of width 0x84.
const std::string kWebmHeader =
    "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84"
    "webm\x42\x87\x81\x04"s;

INSTANTIATE_TEST_SUITE_P(
    table, sniff_content_type,
    testing::Values(
        SniffCase{"empty", "", kText}, SniffCase{"doctype_after_white_space", " \t\r\n\x0c<!DOCTYPE HTML>", kHtml},
        SniffCase{"doctype_lower_case_then_space", "<!doctype html lang=en", kHtml},
        SniffCase{"doctype_of_xhtml_is_not_html", "<!DOCTYPE HTMLX>", kText},
        SniffCase{"html_tag_without_terminator", "<htmlx>", kText},
        SniffCase{"html_tag_at_the_very_end", "<html", kText},  // the terminator is missing, not implied
        SniffCase{"paragraph", "<p>hello</p>", kHtml}, SniffCase{"heading_mixed_case", "<H1 class=x>", kHtml},
        SniffCase{"comment", "<!-- note -->", kHtml}, SniffCase{"comment_without_terminator", "<!--x-->", kText},
        SniffCase{"unknown_tag", "<section>", kText},
        SniffCase{"xml_after_white_space", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"pdf_after_white_space_is_text", " %PDF-1.7", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
        SniffCase{"utf8_bom", "\xEF\xBB\xBFhello", kText},
        SniffCase{"utf16be_bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16le_bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        SniffCase{"gif87", "GIF87a\x01\x00"s, "image/gif"}, SniffCase{"gif89", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        SniffCase{"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        SniffCase{"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"avi",
                  "RIFF\x24\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"aiff",
                  "FORM\x00\x00\x00\x10"
                  "AIFFCOMM"s,
                  "audio/aiff"},
        SniffCase{"mp3_with_id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
        SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"mp4_major_brand",
                  "\x00\x00\x00\x14"
                  "ftypmp42\x00\x00\x00\x00isom"s,
                  "video/mp4"},
        // The major brand is not MP4 but a compatible brand is.
        SniffCase{"mp4_compatible_brand",
                  "\x00\x00\x00\x1C"
                  "ftypisom\x00\x00\x02\x00isomiso2mp41"s,
                  "video/mp4"},
        // The box claims more bytes than were given, so the brands cannot be trusted.
        SniffCase{"mp4_box_longer_than_input",
                  "\x00\x00\x00\x40"
                  "ftypmp42\x00\x00\x00\x00"s,
                  kBinary},
        SniffCase{"webm", kWebmHeader, "video/webm"},
        SniffCase{"matroska_is_not_webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87\x81\x04"s,
                  kBinary},
        SniffCase{"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"truetype", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
        SniffCase{"opentype", "OTTO\x00\x0B"s, "font/otf"},
        SniffCase{"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"},
        SniffCase{"plain_text", "hello, world\n", kText},
        SniffCase{"escape_and_form_feed_are_text", "\x1B[1mbold\x0c", kText},
        SniffCase{"nul_byte",
                  "abc\x00"
                  "def"s,
                  kBinary},
        SniffCase{"vertical_tab", "abc\x0b", kBinary}, SniffCase{"unit_separator", "abc\x1f", kBinary},
        // Only the first 512 bytes count: a NUL after them does not make the body binary.
        SniffCase{"binary_byte_past_the_sniffed_prefix", std::string(512, 'a') + '\0', kText},
        SniffCase{"binary_byte_at_the_last_sniffed_position", std::string(511, 'a') + '\0', kBinary}),
    [](const testing::TestParamInfo<SniffCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pw::web
