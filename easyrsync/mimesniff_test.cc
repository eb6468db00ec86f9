/*
 * Feeds short hand-made samples to the content type detection and compares the type it returns. A
 * table covers the signatures along with near misses that must fall through to text or binary, and
 * a second test pins where the data is cut off.
 */
#include "easyrsync/mimesniff.h"

#include <gtest/gtest.h>

namespace quillora::easyrsync {
namespace {

using namespace std::string_literals;

// The near misses matter as much as the hits: "<bodyx>" and "<p" lack the space or ">" after the
// tag, and "<?XML" has the wrong case, so all three end as plain text.
TEST(DetectContentType, StandardSignatures) {
  // Samples with NUL bytes need the s suffix, which keeps the full length; built from a plain
  // literal, the string would end at the first NUL.
  struct Case {
    // In the MP4 rows 0x18 is 24, the exact sample length. The "compatible brand" row matches only
    // at offset 20, while the heic row finds no mp4 brand and its NUL bytes rule out text.
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"html doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"html lower case and space", "  \n<html lang=en>", "text/html; charset=utf-8"},
      {"html comment", "<!-- c -->", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<bodyx>", "text/plain; charset=utf-8"},
      {"tag at the end", "<p", "text/plain; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFFz"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEz"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x10\x00"s, "image/bmp"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a\x01"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"aiff", "FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00" "avc1mp41"s, "video/mp4"},
      {"ftyp without mp4", "\x00\x00\x00\x14" "ftypheic\x00\x00\x00\x00mif1"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"otf", "OTTO\x00"s, "font/otf"},
      {"ttc", "ttcf\x00"s, "font/collection"},
      {"woff", "wOFF\x00"s, "font/woff"},
      {"woff2", "wOF2\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"text", "just words\r\n\tand tabs", "text/plain; charset=utf-8"},
      {"escape is text", "\x1B[0m"s, "text/plain; charset=utf-8"},
  };
  // The row's name is printed on failure, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentType, OnlyThe512FirstBytes) {
  std::string text(512, 'a');
  // The control byte is number 513, just past the cut, so only letters are judged.
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  // Here it is number 512, the last byte still read, and makes the data binary.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace quillora::easyrsync
