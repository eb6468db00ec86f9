/*
 * Packs and extracts archives by file name: the extension is checked against a fixed list, the
 * archiver library supplies a format object for the name, and a cast finds out whether that object
 * can do the job. Both ways of extracting share one routine that sets the options for the format,
 * runs the extraction step it was handed and then turns skipped entries into an error.
 */
#include "utils/archive.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "archiver/byextension.h"
#include "archiver/compress.h"
#include "archiver/rar.h"
#include "archiver/tar.h"
#include "archiver/zip.h"

namespace quillora::utils {
namespace {

constexpr std::string_view kNotSupported = "not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported";

// Entries are lower case with their dot, the form LowerExt returns, so lookups must go through it.
const std::set<std::string>& Packable() {
  static const std::set<std::string> s = {".zip", ".tar", ".gz", ".tgz", ".bz2", ".tbz2", ".xz", ".txz", ".lz4", ".tlz4", ".sz"};
  return s;
}

std::string LowerExt(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/a.b/file" gives "". Only the last dot counts, so "x.tar.GZ" gives ".gz".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string ext(dot == std::string_view::npos ? "" : base.substr(dot));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // a non-ASCII name can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

base::Status Archive(const std::vector<std::string>& sources, const std::string& target) {
  if (Packable().count(LowerExt(target)) == 0) return base::Fail(std::string(kNotSupported));
  return archiver::Archive(sources, target);
}

base::Status ArchiveAt(const std::vector<archiver::Place>& sources, const archiver::Place& target) {
  if (Packable().count(LowerExt(target.path)) == 0) return base::Fail(std::string(kNotSupported));
  auto f = archiver::ByExtension(target.path);
  if (!f) return base::Fail(f.error());
  // A name can pass the extension test and still map to a format that is no Archiver; the cast
  // gives null then. The format object stays owned by f, so a is good only while f lives.
  auto* a = dynamic_cast<archiver::Archiver*>(f->get());
  if (a == nullptr) {
    return base::Fail(fmt::format("format specified by destination filename is not an archive format: {} ({})",
                                  target.path, (*f)->TypeName()));
  }
  return a->ArchiveAt(sources, target);
}

namespace {

// Extraction with the application's settings; extract runs it with the
// format's extractor.
base::Status unarchiveWith(const std::string& source, const std::string& charset_in, bool implicitTopFolder,
                           bool overwrite, const std::function<base::Status(archiver::Unarchiver&)>& extract) {
  std::string ext = LowerExt(source);
  // rar is let through here but not in the two packing functions, so it can be read and not
  // written.
  if (Packable().count(ext) == 0 && ext != ".rar") return base::Fail(std::string(kNotSupported));
  auto f = archiver::ByExtension(source);
  if (!f) return base::Fail(f.error());
  std::string charset = charset_in == "utf8" ? "" : charset_in;
  // This variable does not get in the way of fmt::format below, since a name before :: is looked
  // up only among namespaces and types.
  archiver::Format* fmt = f->get();
  if (auto* z = dynamic_cast<archiver::Zip*>(fmt)) {
    z->CompressionLevel = -1;
    z->OverwriteExisting = overwrite;
    z->MkdirAll = false;
    z->ImplicitTopLevelFolder = implicitTopFolder;
    // With this set a failed entry does not end the run, which is why SkippedEntries must be
    // looked at after the extraction.
    z->ContinueOnError = true;
    z->FilenameEncoding = charset;
  } else if (auto* r = dynamic_cast<archiver::Rar*>(fmt)) {
    r->OverwriteExisting = overwrite;
    r->MkdirAll = false;
    r->ImplicitTopLevelFolder = implicitTopFolder;
    r->ContinueOnError = true;
    // getenv returns null for an unset variable, and a std::string must not be assigned from null,
    // so an empty password takes its place.
    const char* pw = std::getenv("ARCHIVE_PASSWORD");
    r->Password = pw != nullptr ? pw : "";
  } else if (auto* t = dynamic_cast<archiver::Tar*>(fmt)) {
    t->OverwriteExisting = overwrite;
    t->MkdirAll = false;
    t->ImplicitTopLevelFolder = implicitTopFolder;
    t->ContinueOnError = true;
  } else if (auto* ct = dynamic_cast<archiver::CompressedTar*>(fmt)) {
    // A compressed tar leaves the entries to an inner Tar, so the extraction options go on that
    // one. The old Tar is closed before the new one replaces it.
    auto tar = std::make_shared<archiver::Tar>();
    tar->OverwriteExisting = overwrite;
    tar->MkdirAll = false;
    tar->ImplicitTopLevelFolder = implicitTopFolder;
    tar->ContinueOnError = true;
    ct->Tar->Close();
    ct->Tar = tar;
    if (auto* gz = dynamic_cast<archiver::TarGz*>(ct)) gz->CompressionLevel = -1;
    if (auto* bz = dynamic_cast<archiver::TarBz2*>(ct)) bz->CompressionLevel = -1;
    if (auto* lz = dynamic_cast<archiver::TarLz4*>(ct)) lz->CompressionLevel = -1;
    if (auto* br = dynamic_cast<archiver::TarBrotli*>(ct)) br->Quality = -1;
  } else {
    if (auto* gz = dynamic_cast<archiver::Gz*>(fmt)) gz->CompressionLevel = -1;
    if (auto* bz = dynamic_cast<archiver::Bz2*>(fmt)) bz->CompressionLevel = -1;
    if (auto* lz = dynamic_cast<archiver::Lz4*>(fmt)) lz->CompressionLevel = -1;
    if (auto* br = dynamic_cast<archiver::Brotli*>(fmt)) br->Quality = -1;
  }
  auto* u = dynamic_cast<archiver::Unarchiver*>(fmt);
  if (u == nullptr) {
    return base::Fail(fmt::format("format specified by source filename is not an archive format: {} ({})", source, fmt->TypeName()));
  }
  // An outright failure is returned as it is, before skipped entries are counted.
  if (auto s = extract(*u); !s) return s;
  // Entries the archive layer went past must not read as a success.
  const archiver::Skipped& skipped = u->SkippedEntries();
  // first is read only when the count is above zero. One skipped entry reads "1 entry not
  // extracted: " and then its error, which is also handed on as an object.
  if (skipped.count > 0) {
    return base::Fail(base::Error(fmt::format("{} {} not extracted: {}", skipped.count,
                                              skipped.count == 1 ? "entry" : "entries", skipped.first->Text()),
                                  *skipped.first));
  }
  return base::Ok();
}

}  // namespace

base::Status unarchiveHasTopFolder(const std::string& source, const std::string& destination, const std::string& charset,
                                   bool implicitTopFolder, bool overwrite) {
  return unarchiveWith(source, charset, implicitTopFolder, overwrite,
                       [&](archiver::Unarchiver& u) { return u.Unarchive(source, destination); });
}

base::Status unarchiveHasTopFolderAt(int source, const std::string& source_label, archiver::Destination& destination,
                                     const std::string& charset, bool implicitTopFolder, bool overwrite) {
  // The label alone picks the format, so one without a known extension is refused even if the
  // opened source is a good archive.
  return unarchiveWith(source_label, charset, implicitTopFolder, overwrite,
                       [&](archiver::Unarchiver& u) { return u.UnarchiveAt(source, source_label, destination); });
}

}  // namespace quillora::utils
