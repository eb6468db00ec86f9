// Listing records and file adapters of drives over network file systems.
#include "device/netface.h"

#include <algorithm>

#include "lib/fs/filemode.h"
#include "lib/fs/filesystem.h"
#include "utils/filekind.h"
#include "utils/timetext.h"

namespace quillora::device {

namespace api = app::api;

namespace {

// A plain-file status for the HTTP file server.
class httpInfo final : public fs::FileInfo {
 public:
  explicit httpInfo(netfs::NetFileInfoPtr fi) : fi_(std::move(fi)) {}
  int64_t Group() const override { return -1; }
  bool IsDir() const override { return fi_->IsDir(); }
  // Whatever is not a folder counts as a regular file, and links are never reported, even if the
  // mode bits say otherwise.
  bool IsRegular() const override { return !fi_->IsDir(); }
  bool IsSymlink() const override { return false; }
  base::TimePoint ModTime() const override { return fi_->ModTime(); }
  fs::FileMode Mode() const override { return fs::FileMode(fi_->Mode()); }
  std::string Name() const override { return fi_->Name(); }
  int64_t Owner() const override { return -1; }
  int64_t Size() const override { return fi_->Size(); }

 private:
  netfs::NetFileInfoPtr fi_;
};

// Passes reads, seeks and their errors through unchanged; only entries and status are wrapped, as
// httpInfo.
class httpFile final : public api::HttpFile {
 public:
  explicit httpFile(netfs::NetFilePtr f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_->Seek(off, w); }
  base::Status Close() override { return f_->Close(); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int count) override {
    // A count of 0 or less asks for the whole folder and is passed as -1; a positive count is
    // passed as it is.
    auto l = f_->Readdir(count <= 0 ? -1 : count);
    if (!l) return base::Fail(l.error());
    std::vector<api::FileInfoPtr> out;
    for (auto& e : *l) out.push_back(std::make_shared<httpInfo>(e));
    return out;
  }
  base::Result<api::FileInfoPtr> Stat() override {
    auto s = f_->Stat();
    if (!s) return base::Fail(s.error());
    return api::FileInfoPtr(std::make_shared<httpInfo>(*s));
  }

 private:
  netfs::NetFilePtr f_;
};

// length bytes of a file, then the end; closing closes the file.
class limitedFile final : public api::ReadCloser {
 public:
  limitedFile(netfs::NetFilePtr f, int64_t n) : f_(std::move(f)), left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ >= 0) {
      if (left_ == 0) return 0;
      // With 10 bytes left, reads into a 4-byte buffer ask for 4, 4 and 2 bytes, and the next
      // returns 0 without touching the file. The minimum is taken in 64 bits and is at most
      // buf.size(), so the cast loses nothing.
      buf = buf.first(static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size()))));
    }
    auto n = f_->Read(buf);
    // Counts the bytes delivered, not those asked for, so a short read keeps the rest available
    // and a failed one uses up nothing.
    if (n && left_ >= 0) left_ -= static_cast<int64_t>(*n);
    return n;
  }
  base::Status Close() override { return f_->Close(); }

 private:
  netfs::NetFilePtr f_;
  int64_t left_;  // -1: no limit
};

}  // namespace

sdkbase::models::FileBasicEntry NetEntry(const netfs::NetFileInfo& fi, std::string_view root,
                                         std::string_view rest) {
  sdkbase::models::FileBasicEntry e;
  e.FileType = fi.IsDir() ? "dir" : "file";
  e.Mode = fi.Mode();
  e.ModifiedTime = utils::TimeToLocalString(fi.ModTime(), utils::DisplayZone());
  e.ModifiedTick = utils::TimeToString(fi.ModTime());
  e.Name = fi.Name();
  e.Rights = fs::FileMode(fi.Mode()).String();
  e.Size = std::to_string(fi.Size());
  e.IconType = utils::GetFileIcon(e.Name, fi.IsDir());
  e.Readonly = fi.Readonly();
  // The added "/" makes the path absolute; a root that already starts with one yields "//". The
  // loop repeats until no pair is left, since "///" needs two passes.
  e.RootPath = netfs::JoinPath(netfs::JoinPath("/" + std::string(root), std::string(rest)), e.Name);
  while (e.RootPath.find("//") != std::string::npos) e.RootPath.replace(e.RootPath.find("//"), 2, "/");
  return e;
}

api::HttpFilePtr NetHttpFile(netfs::NetFilePtr f) { return std::make_unique<httpFile>(std::move(f)); }

std::unique_ptr<api::ReadCloser> NetLimitedReader(netfs::NetFilePtr f, int64_t n) {
  // Every negative length becomes -1, the mark for no limit. 0 stays a real limit: the reader ends
  // at once but still owns f and closes it.
  return std::make_unique<limitedFile>(std::move(f), n < 0 ? -1 : n);
}

}  // namespace quillora::device
