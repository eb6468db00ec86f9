/*
 * Picks a content type by trying an ordered list of signatures on the start of the data; the first
 * that matches decides. Each entry pairs a predicate with a type string, and the predicates are
 * HTML tags, masked patterns, plain prefixes and hand-written checks for MP4 and text. The text
 * check has to stay last, since it accepts whatever has no binary control byte and would hide
 * entries placed after it. The list is built on first use and only read from then on.
 */
#include "easyrsync/mimesniff.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quillora::easyrsync {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// A tag of the HTML patterns: after leading white space, the tag in any
// ASCII case and then a space or ">".
bool htmlSig(std::string_view d, std::string_view tag) {
  size_t i = 0;
  while (i < d.size() && isWS(d[i])) i++;
  d.remove_prefix(i);
  // One byte more than the tag is needed, because the terminator must be seen: "<p" at the end of
  // the data does not count as HTML.
  if (d.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); k++) {
    unsigned char c = d[k], t = tag[k];
    // Folds the data byte only where the tag has a capital letter: 0xDF clears bit 0x20, so 'h'
    // (0x68) becomes 'H' (0x48). Bytes such as '<' or the digit in "<H1" must match as they are.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  return isTT(d[tag.size()]);
}

// pattern and mask of equal length; optional leading white space skipped.
bool maskedSig(std::string_view d, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) {
    size_t i = 0;
    while (i < d.size() && isWS(d[i])) i++;
    d.remove_prefix(i);
  }
  if (d.size() < pat.size()) return false;
  // A zero in the mask makes that position match any byte, and the pattern must then hold zero
  // there too, since only the data is masked.
  for (size_t k = 0; k < pat.size(); k++) {
    if ((static_cast<unsigned char>(d[k]) & static_cast<unsigned char>(mask[k])) != static_cast<unsigned char>(pat[k]))
      return false;
  }
  return true;
}

bool exactSig(std::string_view d, std::string_view pat) { return d.starts_with(pat); }

bool mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  // Big-endian size of the first box. Going through uint8_t keeps bytes above 0x7F from being
  // sign-extended; 00 00 00 18 gives 24.
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the data passed in, so a box that runs past the sniffed part is
  // not recognised.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each: the major one at 8, the compatible ones from 16 on. A box of 24 is
  // checked at 8, 16 and 20, and three letters are compared so that mp41 and mp42 both match.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 <= d.size() && d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool textSig(std::string_view d) {
  for (unsigned char c : d) {
    // Tab, line feed, form feed, carriage return and escape pass, and so do bytes from 0x80 up,
    // which keeps UTF-8 text as text. Empty data passes as well.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct sig {
  std::function<bool(std::string_view)> match;
  const char* type;
};

const std::vector<sig>& table() {
  static const std::vector<sig> t = [] {
    std::vector<sig> v;
    for (auto tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv,
                     "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv,
                     "<!--"sv}) {
      v.push_back({[tag](std::string_view d) { return htmlSig(d, tag); }, "text/html; charset=utf-8"});
    }
    // The sv literals carry their length, so patterns with NUL bytes are compared whole; the
    // stored views point at literals that live as long as the program.
    auto exact = [&v](std::string_view pat, const char* type) {
      v.push_back({[pat](std::string_view d) { return exactSig(d, pat); }, type});
    };
    auto masked = [&v](std::string_view mask, std::string_view pat, bool ws, const char* type) {
      v.push_back({[=](std::string_view d) { return maskedSig(d, mask, pat, ws); }, type});
    };
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8");
    exact("%PDF-"sv, "application/pdf");
    exact("%!PS-Adobe-"sv, "application/postscript");
    // Byte order marks.
    exact("\xFE\xFF"sv, "text/plain; charset=utf-16be");
    exact("\xFF\xFE"sv, "text/plain; charset=utf-16le");
    exact("\xEF\xBB\xBF"sv, "text/plain; charset=utf-8");
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon");
    exact("\x00\x00\x02\x00"sv, "image/x-icon");
    exact("BM"sv, "image/bmp");
    exact("GIF87a"sv, "image/gif");
    exact("GIF89a"sv, "image/gif");
    // The four zero mask bytes skip the RIFF size field, which differs from file to file.
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
           "image/webp");
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png");
    exact("\xFF\xD8\xFF"sv, "image/jpeg");
    // Audio and video.
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff");
    exact("ID3"sv, "audio/mpeg");
    exact("OggS\x00"sv, "application/ogg");
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi");
    // The literal is split because a hex escape swallows every hex digit after it, and the A of
    // AVI is one.
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi");
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave");
    v.push_back({mp4Sig, "video/mp4"});
    exact("\x1A\x45\xDF\xA3"sv, "video/webm");
    // Fonts.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           false, "application/vnd.ms-fontobject");
    exact("\x00\x01\x00\x00"sv, "font/ttf");
    exact("OTTO"sv, "font/otf");
    exact("ttcf"sv, "font/collection");
    exact("wOFF"sv, "font/woff");
    exact("wOF2"sv, "font/woff2");
    // Archives.
    exact("\x1F\x8B\x08"sv, "application/x-gzip");
    exact("PK\x03\x04"sv, "application/zip");
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed");
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed");
    exact("\x00\x61\x73\x6D"sv, "application/wasm");
    v.push_back({textSig, "text/plain; charset=utf-8"});
    return v;
  }();
  return t;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen512) data = data.substr(0, kSniffLen512);
  for (const auto& s : table()) {
    if (s.match(data)) return s.type;
  }
  // Only data holding a control byte that the text check refuses gets this far.
  return "application/octet-stream";
}

}  // namespace quillora::easyrsync
