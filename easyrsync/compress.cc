/*
 * Decides whether a file counts as already compressed, by its name, its MIME type or its first
 * bytes. A path is reduced to a lower-case extension and looked up in one fixed set, and a MIME
 * type is looked up in another. When the name does not settle it, the head of the file is run
 * through an ordered table of signatures, and the extension found there goes through the same
 * extension set. The table and both sets are built on first use and only read afterwards, so calls
 * share no changing state.
 */
#include "easyrsync/compress.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace quillora::easyrsync {
namespace {

// The length test comes first, so a head too short for the magic is a mismatch and memcmp never
// reads past its end. "WEBP" at 8, for example, needs at least 12 bytes. An empty magic would
// match any head that reaches off.
bool At(std::string_view h, size_t off, std::string_view magic) {
  return h.size() >= off + magic.size() && std::memcmp(h.data() + off, magic.data(), magic.size()) == 0;
}
// Every alternative is tried at the same offset, and an empty list matches nothing.
bool Any(std::string_view h, size_t off, std::initializer_list<std::string_view> magics) {
  for (auto m : magics) {
    if (At(h, off, m)) return true;
  }
  return false;
}
// An ISO base media file: "ftyp" at 4 and the major brand at 8.
bool Ftyp(std::string_view h, std::initializer_list<std::string_view> brands) {
  // Brands are compared only over their own length: "3gp" also accepts "3gp4" or "3gp5", while
  // "M4V " needs its trailing space as the fourth byte.
  return At(h, 4, "ftyp") && Any(h, 8, brands);
}
// Carries an explicit length for magics that contain a zero byte. Converted from a plain literal,
// a view stops at the first zero: "II*\x00" would shrink to three bytes, and a magic starting with
// zero would become empty and match nearly every head. The count n has to be kept in step with the
// literal by hand.
std::string_view S(const char* p, size_t n) { return {p, n}; }

// Both views point at string literals, which live as long as the program, so they can be handed
// out without copying the text.
struct Entry {
  std::string_view ext;
  std::string_view mime;
  std::function<bool(std::string_view)> match;
};

// Order matters, because SniffType takes the first match. Narrow signatures have to stand before
// the wider ones that also accept them: cr2 before tif, epub before zip, deb before ar. With zip
// first, an EPUB would be reported as a plain zip. Matroska and WebM start with the same four
// bytes and are told apart by the name found within the first 64.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> t = {
      // images
      {"jpg", "image/jpeg", [](auto h) { return At(h, 0, "\xFF\xD8\xFF"); }},
      {"jp2", "image/jp2", [](auto h) { return At(h, 0, S("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12)); }},
      {"png", "image/png", [](auto h) { return At(h, 0, "\x89PNG\r\n\x1A\n"); }},
      {"gif", "image/gif", [](auto h) { return Any(h, 0, {"GIF87a", "GIF89a"}); }},
      {"webp", "image/webp", [](auto h) { return At(h, 0, "RIFF") && At(h, 8, "WEBP"); }},
      {"cr2", "image/x-canon-cr2",
       [](auto h) { return (At(h, 0, S("II*\x00", 4)) || At(h, 0, S("MM\x00*", 4))) && At(h, 8, "CR"); }},
      {"tif", "image/tiff", [](auto h) { return At(h, 0, S("II*\x00", 4)) || At(h, 0, S("MM\x00*", 4)); }},
      {"bmp", "image/bmp", [](auto h) { return At(h, 0, "BM") && h.size() >= 14; }},
      {"jxr", "image/vnd.ms-photo", [](auto h) { return At(h, 0, "II\xBC"); }},
      {"psd", "image/vnd.adobe.photoshop", [](auto h) { return At(h, 0, "8BPS"); }},
      {"ico", "image/vnd.microsoft.icon", [](auto h) { return At(h, 0, S("\x00\x00\x01\x00", 4)); }},
      {"heif", "image/heif",
       [](auto h) { return Ftyp(h, {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"}); }},
      {"dwg", "image/vnd.dwg", [](auto h) { return At(h, 0, "AC10") && h.size() >= 6 && std::isdigit(static_cast<unsigned char>(h[4])); }},
      // video
      {"m4v", "video/x-m4v", [](auto h) { return Ftyp(h, {"M4V "}); }},
      {"3gp", "video/3gpp", [](auto h) { return Ftyp(h, {"3gp"}); }},
      {"mov", "video/quicktime", [](auto h) { return Ftyp(h, {"qt  "}) || At(h, 4, "moov") || At(h, 4, "mdat"); }},
      {"mp4", "video/mp4",
       [](auto h) { return Ftyp(h, {"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "dash", "MSNV", "NDAS", "F4V ", "F4P "}); }},
      {"mkv", "video/x-matroska",
       [](auto h) { return At(h, 0, "\x1A\x45\xDF\xA3") && h.substr(0, 64).find("matroska") != std::string_view::npos; }},
      {"webm", "video/webm",
       [](auto h) { return At(h, 0, "\x1A\x45\xDF\xA3") && h.substr(0, 64).find("webm") != std::string_view::npos; }},
      {"avi", "video/x-msvideo", [](auto h) { return At(h, 0, "RIFF") && At(h, 8, "AVI "); }},
      {"wmv", "video/x-ms-wmv", [](auto h) { return At(h, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
      {"mpg", "video/mpeg", [](auto h) { return At(h, 0, S("\x00\x00\x01\xBA", 4)) || At(h, 0, S("\x00\x00\x01\xB3", 4)); }},
      {"flv", "video/x-flv", [](auto h) { return At(h, 0, "FLV\x01"); }},
      // audio
      {"mid", "audio/midi", [](auto h) { return At(h, 0, "MThd"); }},
      {"mp3", "audio/mpeg", [](auto h) { return At(h, 0, "ID3") || Any(h, 0, {"\xFF\xFB", "\xFF\xF3", "\xFF\xF2"}); }},
      {"m4a", "audio/m4a", [](auto h) { return Ftyp(h, {"M4A "}); }},
      {"ogg", "audio/ogg", [](auto h) { return At(h, 0, "OggS"); }},
      {"flac", "audio/x-flac", [](auto h) { return At(h, 0, "fLaC"); }},
      {"wav", "audio/x-wav", [](auto h) { return At(h, 0, "RIFF") && At(h, 8, "WAVE"); }},
      {"amr", "audio/amr", [](auto h) { return At(h, 0, "#!AMR\n"); }},
      {"aac", "audio/aac", [](auto h) { return Any(h, 0, {"\xFF\xF1", "\xFF\xF9"}); }},
      {"aiff", "audio/x-aiff", [](auto h) { return At(h, 0, "FORM") && At(h, 8, "AIFF"); }},
      // archives and other compressed containers
      {"epub", "application/epub+zip", [](auto h) { return At(h, 0, "PK\x03\x04") && At(h, 30, "mimetypeapplication/epub+zip"); }},
      {"zip", "application/zip",
       [](auto h) { return At(h, 0, "PK") && (At(h, 2, "\x03\x04") || At(h, 2, "\x05\x06") || At(h, 2, "\x07\x08")); }},
      // "ustar" begins at 257; 261 bytes hold its first four letters.
      {"tar", "application/x-tar", [](auto h) { return At(h, 257, "usta"); }},
      {"rar", "application/vnd.rar", [](auto h) { return At(h, 0, "Rar!\x1A\x07"); }},
      {"gz", "application/gzip", [](auto h) { return At(h, 0, "\x1F\x8B\x08"); }},
      {"bz2", "application/x-bzip2", [](auto h) { return At(h, 0, "BZh"); }},
      {"7z", "application/x-7z-compressed", [](auto h) { return At(h, 0, "7z\xBC\xAF\x27\x1C"); }},
      {"xz", "application/x-xz", [](auto h) { return At(h, 0, S("\xFD" "7zXZ\x00", 6)); }},
      {"zst", "application/zstd", [](auto h) { return At(h, 0, "\x28\xB5\x2F\xFD"); }},
      {"pdf", "application/pdf", [](auto h) { return At(h, 0, "%PDF"); }},
      {"exe", "application/vnd.microsoft.portable-executable", [](auto h) { return At(h, 0, "MZ"); }},
      {"swf", "application/x-shockwave-flash", [](auto h) { return Any(h, 0, {"FWS", "CWS", "ZWS"}); }},
      {"rtf", "application/rtf", [](auto h) { return At(h, 0, "{\\rtf"); }},
      {"eot", "application/vnd.ms-fontobject",
       [](auto h) {
         // Two letters at 34 are weak evidence by themselves, so one of three four-byte values at
         // 8 is required as well.
         return At(h, 34, "LP") && (At(h, 8, S("\x00\x00\x01\x00", 4)) || At(h, 8, S("\x01\x00\x02\x00", 4)) ||
                                    At(h, 8, S("\x02\x00\x02\x00", 4)));
       }},
      {"ps", "application/postscript", [](auto h) { return At(h, 0, "%!"); }},
      {"sqlite", "application/vnd.sqlite3", [](auto h) { return At(h, 0, S("SQLite format 3\x00", 16)); }},
      {"nes", "application/x-nintendo-nes-rom", [](auto h) { return At(h, 0, "NES\x1A"); }},
      {"crx", "application/x-google-chrome-extension", [](auto h) { return At(h, 0, "Cr24"); }},
      {"cab", "application/vnd.ms-cab-compressed", [](auto h) { return At(h, 0, "MSCF") || At(h, 0, "ISc("); }},
      {"deb", "application/vnd.debian.binary-package", [](auto h) { return At(h, 0, "!<arch>\ndebian-binary"); }},
      {"ar", "application/x-unix-archive", [](auto h) { return At(h, 0, "!<arch>\n"); }},
      {"z", "application/x-compress", [](auto h) { return Any(h, 0, {"\x1F\xA0", "\x1F\x9D"}); }},
      {"lz", "application/x-lzip", [](auto h) { return At(h, 0, "LZIP"); }},
      {"rpm", "application/x-rpm", [](auto h) { return At(h, 0, "\xED\xAB\xEE\xDB"); }},
      {"elf", "application/x-executable", [](auto h) { return At(h, 0, "\x7F" "ELF"); }},
      {"dcm", "application/dicom", [](auto h) { return At(h, 128, "DICM"); }},
      // The volume descriptor lies at 32,769, far past the bytes sniffed:
      // an image is known by its name only.
      {"iso", "application/x-iso9660-image", [](auto h) { return At(h, 32769, "CD001"); }},
      {"macho", "application/x-mach-binary",
       [](auto h) { return Any(h, 0, {"\xFE\xED\xFA\xCE", "\xCE\xFA\xED\xFE", "\xFE\xED\xFA\xCF", "\xCF\xFA\xED\xFE"}); }},
      // fonts
      {"woff", "application/font-woff", [](auto h) { return At(h, 0, "wOFF"); }},
      {"woff2", "application/font-woff", [](auto h) { return At(h, 0, "wOF2"); }},
      {"ttf", "application/font-sfnt", [](auto h) { return At(h, 0, S("\x00\x01\x00\x00\x00", 5)); }},
      {"otf", "application/font-sfnt", [](auto h) { return At(h, 0, S("OTTO\x00", 5)); }},
  };
  return t;
}

// Holds lower-case extensions without a dot. Each extension in Table() is also present here; a
// type added there but not here would be recognised by SniffType and still not count as
// compressed. The transparent std::less<> lets a string_view be looked up without building a
// string.
const std::set<std::string, std::less<>>& Exts() {
  static const std::set<std::string, std::less<>> s = [] {
    std::set<std::string, std::less<>> out;
    std::string_view list =
        "epub,zip,rar,gz,bz2,7z,xz,pdf,exe,swf,rtf,eot,ps,sqlite,nes,crx,cab,deb,ar,z,lz,rpm,elf,iso,mid,mp3,m4a,ogg,"
        "flac,wav,amr,mp4,m4v,webm,mov,avi,wmv,mpg,flv,jpg,jpeg,gif,webp,cr2,tif,bmp,jxr,psd,ico,woff,woff2,ttf,otf";
    size_t start = 0;
    // For "epub,zip" the first pass takes [0, 4) and sets start to 5; the second finds no comma,
    // uses the size 8 as the end and sets start to 9, which ends the loop. A trailing comma would
    // leave start equal to the size, where substr is still valid and gives an empty item that is
    // skipped.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view e = list.substr(start, comma - start);
      while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
      while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
      if (!e.empty()) out.emplace(e);
      start = comma + 1;
    }
    for (auto e : {"tar", "zst", "dcm", "macho", "aac", "aiff", "mkv", "3gp", "jp2", "png", "heif", "dwg"}) out.emplace(e);
    return out;
  }();
  return s;
}

// Compared whole and case-sensitively, so a type followed by parameters does not match. The set is
// not a mirror of Table(): the font types are absent and count by extension only, while
// application/octet-stream is listed although no signature yields it.
const std::set<std::string, std::less<>>& Mimes() {
  static const std::set<std::string, std::less<>> s = {
      "application/octet-stream", "application/epub+zip", "application/zip", "application/x-tar", "application/vnd.rar",
      "application/gzip", "application/x-bzip2", "application/x-7z-compressed", "application/x-xz", "application/zstd",
      "application/pdf", "application/vnd.microsoft.portable-executable", "application/x-shockwave-flash",
      "application/rtf", "application/postscript", "application/vnd.sqlite3", "application/x-nintendo-nes-rom",
      "application/x-google-chrome-extension", "application/vnd.ms-cab-compressed",
      "application/vnd.debian.binary-package", "application/x-unix-archive", "application/x-compress",
      "application/x-lzip", "application/x-rpm", "application/x-executable", "application/dicom",
      "application/x-iso9660-image", "application/x-mach-binary", "audio/midi", "audio/mpeg", "audio/m4a", "audio/ogg",
      "audio/x-flac", "audio/x-wav", "audio/amr", "audio/aac", "audio/x-aiff", "video/mp4", "video/x-m4v",
      "video/x-matroska", "video/webm", "video/quicktime", "video/x-msvideo", "video/x-ms-wmv", "video/mpeg",
      "video/x-flv", "video/3gpp", "image/jpeg", "image/jp2", "image/png", "image/gif", "image/webp",
      "image/x-canon-cr2", "image/tiff", "image/bmp", "image/vnd.ms-photo", "image/vnd.adobe.photoshop",
      "image/vnd.microsoft.icon", "image/heif", "image/vnd.dwg"};
  return s;
}

}  // namespace

// Gives the first table entry whose signature fits, or nullopt when none does, as for an empty
// head.
std::optional<SniffedType> SniffType(std::string_view head) {
  // Cuts longer input down, so the answer depends on the first kSniffLen bytes however much the
  // caller passes; a shorter head is used as it is.
  head = head.substr(0, kSniffLen);
  for (const auto& e : Table()) {
    if (e.match(head)) return SniffedType{e.ext, e.mime};
  }
  return std::nullopt;
}

// Takes what follows the last dot of the last path component: "/a/B.tar.GZ" gives "gz", ".profile"
// gives "profile", and "x." gives an empty string.
std::string PathExt(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, as in "conf.d/hosts". The npos test on
  // slash is needed because npos is the largest value, and without it every dot in a path with no
  // slash would be rejected.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string_view e = path.substr(dot + 1);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
  std::string out(e);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects the form PathExt returns; "JPG" or ".jpg" is not found.
bool InCompressedExts(std::string_view ext) { return Exts().contains(ext); }
bool InCompressedMimes(std::string_view mime) { return Mimes().contains(mime); }
// Counts distinct entries, since the set drops duplicates.
size_t CompressedExtsCount() { return Exts().size(); }
size_t CompressedMimesCount() { return Mimes().size(); }

// Either one is enough: "a.zip" counts whatever its MIME type, and a path without an extension
// counts when its MIME type is listed. The contents are not consulted.
bool IsCompressFileType(std::string_view path, std::string_view mime) {
  return InCompressedExts(PathExt(path)) || InCompressedMimes(mime);
}

// The name is tried first, so the head matters only when the extension is not listed. A listed
// extension is believed even if the bytes say otherwise.
bool isCompressFile(std::string_view path, std::string_view head) {
  if (InCompressedExts(PathExt(path))) return true;
  // A head shorter than kSniffLen is not sniffed at all, even if its first bytes would fit a
  // signature, so a tiny file with an unlisted extension counts as not compressed.
  if (head.size() < kSniffLen) return false;
  auto t = SniffType(head);
  return t && InCompressedExts(t->ext);
}

}  // namespace quillora::easyrsync
