/*
 * Turns an opened picture or video into a JPEG thumbnail, or a video into a short clip, and keeps
 * the results in a cache keyed by a hash of the source. A request goes from GetImage or
 * GetVideoFrame through openSource, the hash, a check that the file may be read and the cache
 * lookup; on a miss the source is decoded here or handed to a child program. Sources travel as
 * descriptors, so fdReader::Open must have succeeded before Fd is passed to a child. Threads share
 * the conversion count running_ and the running-code key, which keyMu guards.
 */
#include "httpcache/imagecache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/api/errors.h"
#include "httpcache/diskcache.h"
#include "httpcache/entryfile.h"
#include "httpcache/picture.h"
#include "lib/fs/install.h"
#include "platform/service/command.h"
#include "utils/filekind.h"
#include "utils/hashmemo.h"
#include "utils/memoryfile.h"

namespace quillora::httpcache {
namespace {

using pictorn::image::RGBA;

constexpr auto kChildLimit = std::chrono::seconds(30);
// Most bytes read of a picture file or of a child's output.
constexpr size_t kMaxPictureBytes = size_t{256} << 20;

// The running-code key as two tables whose bytes are combined at start.
constexpr unsigned char kCodeTableA[16] = {0x5b, 0x21, 0xc4, 0x7e, 0x93, 0x0d, 0xe8, 0x36,
                                           0xa1, 0x4f, 0x72, 0xbc, 0x19, 0xd5, 0x60, 0x8a};
constexpr unsigned char kCodeTableB[16] = {0x2e, 0x97, 0x14, 0xf3, 0x68, 0xb0, 0x5c, 0xd9,
                                           0x07, 0xe1, 0x3a, 0x45, 0xcf, 0x8b, 0x26, 0x71};

std::mutex keyMu;
std::string& runningKey() {  // guarded by keyMu
  // Built on the first call and never freed, so the reference stays valid until the process ends.
  // Each byte is the XOR of the two table bytes at the same index. Hold keyMu for as long as the
  // reference is used, since SetRunningCodeKey replaces the string behind it.
  static std::string* k = [] {
    auto* s = new std::string(16, '\0');
    for (int i = 0; i < 16; i++) (*s)[i] = static_cast<char>(kCodeTableA[i] ^ kCodeTableB[i]);
    return s;
  }();
  return *k;
}

// The caller's opened file read and sought through a descriptor of its
// own, opened again through the caller's (which may be an O_PATH one and
// leads to the file itself whatever its name leads to now) at the first
// read, so that a thumbnail hit whose hash is remembered opens nothing.
class fdReader final : public base::ReadSeeker {
 public:
  // `from` is borrowed until Open; st is its status.
  fdReader(int from, const struct stat& st, std::string label) : from_(from), st_(st), label_(std::move(label)) {}
  // Closes the descriptor opened here and never from_, which stays the caller's to close.
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens for reading once; a file that is no longer the one stated
  // (ESTALE) is refused.
  base::Status Open() {
    if (fd_ >= 0) return base::Ok();
    if (from_ < 0) return base::Fail(base::ErrnoError(fmt::format("open {}", label_), EBADF));
    const std::string self = "/proc/self/fd/" + std::to_string(from_);
    // Opening through /proc gives a new file description with its own offset, so reads and seeks
    // here do not move the caller's. It also gives a readable descriptor where from_ is O_PATH,
    // which read() would refuse.
    int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("open {}", label_), errno));
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      const int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError(fmt::format("stat {}", label_), e));
    }
    // Device and inode together identify the file. If the caller had closed from_ and its number
    // now stood for another file, the open above would succeed and this comparison would catch it.
    if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) {
      ::close(fd);
      return base::Fail(base::ErrnoError(fmt::format("open {}", label_), ESTALE));
    }
    fd_ = fd;
    // The borrowing ends here: from now on the caller may close its descriptor. openSourcePath
    // depends on this.
    from_ = -1;
    return base::Ok();
  }
  // Whether the file may be read now, without opening it.
  base::Status Readable() {
    if (fd_ >= 0) return base::Ok();
    // Asks the kernel with the effective user and group, the same identity an open would use, so a
    // cache hit can be checked without an open.
    if (from_ >= 0 && ::faccessat(from_, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return base::Ok();
    return Open();  // the error an open gives, or a kernel without the check
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (auto s = Open(); !s) return base::Fail(s.error());
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that arrives before any data is no failure, so the read is tried again. A result
      // of 0 above means the end of the file.
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
    }
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence whence) override {
    if (auto s = Open(); !s) return base::Fail(s.error());
    off_t r = ::lseek(fd_, off, static_cast<int>(whence));
    if (r < 0) return base::Fail(base::ErrnoError("seek", errno));
    return static_cast<int64_t>(r);
  }
  // The descriptor for reading; -1 before Open and after Close.
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // With both descriptors gone a later Open fails with EBADF, so a closed reader cannot be
    // revived.
    from_ = -1;
  }

 private:
  int from_;
  const struct stat st_;
  const std::string label_;
  int fd_ = -1;
};

// How a converter names the source it is handed as its descriptor 3.
constexpr std::string_view kPassedSource = "/proc/self/fd/3";

struct source {
  std::unique_ptr<fdReader> r;
  struct stat st;
};

// The caller's opened file as a source, opened for reading at its first
// read (callers that hand its descriptor on call Open first). Only a
// regular file is taken (a pipe or a device could block or never end).
base::Result<source> openSource(const api::MediaFile& f) {
  struct stat st;
  // The status taken here goes into the reader as well, where Open compares the file it gets with
  // it. The descriptor in f must stay open until the reader's Open has succeeded.
  if (::fstat(f.fd, &st) != 0) return base::Fail(base::ErrnoError(fmt::format("stat {}", f.path), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", f.path));
  return source{std::make_unique<fdReader>(f.fd, st, std::string(f.path)), st};
}

// A file named by path opened as a source (for callers that hold paths).
base::Result<source> openSourcePath(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("open {}", path), errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  auto s = openSource(api::MediaFile{fd, path});
  if (!s) return base::Fail(s.error());
  if (auto o = s->r->Open(); !o) return base::Fail(o.error());  // before the path descriptor closes
  return s;
}

base::Result<std::string> readAll(fdReader& r, const struct stat& st) {
  // Checked against the stated size before the buffer is allocated, so an oversized file costs no
  // memory.
  if (st.st_size > static_cast<off_t>(kMaxPictureBytes)) {
    return base::Fail(fmt::format("picture file of {} bytes is too large", st.st_size));
  }
  // Hashing may have read through this same reader and left the offset elsewhere, so start again
  // from the beginning. This also opens the file if nothing has yet.
  if (auto p = r.Seek(0, base::Whence::kStart); !p) return base::Fail(p.error());
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t at = 0;
  while (at < data.size()) {
    auto n = r.Read(std::span<char>(data.data() + at, data.size() - at));
    if (!n) return base::Fail(n.error());
    // The file became shorter after it was stated; the resize below cuts the buffer to what was
    // read. Bytes added beyond the stated size are not read.
    if (*n == 0) break;
    at += *n;
  }
  data.resize(at);
  return data;
}

// A file held in memory, as the HTTP file server reads it.
class memHttpFile final : public api::HttpFile {
 public:
  memHttpFile(std::string name, std::string data) : f_(std::move(name), std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence whence) override {
    return f_.Seek(off, static_cast<int>(whence));
  }
  base::Status Close() override { return f_.Close(); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int count) override { return f_.Readdir(count); }
  base::Result<api::FileInfoPtr> Stat() override { return f_.Stat(); }

 private:
  utils::MemoryFile f_;
};

std::string lastElement(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Keys: the hash split after its eighth digit.
std::string splitToPath(std::string_view h) { return fmt::format("{}/{}", h.substr(0, 8), h.substr(8)); }
std::string thumbKey(std::string_view h, int w, int ht) { return fmt::format("{}_{}_{}.jpg", splitToPath(h), w, ht); }
std::string clipKey(std::string_view h) { return splitToPath(h) + "_frame0.mov"; }

// Compares the normalized text of both paths and does not touch the disk. The character after the
// prefix has to be a slash: with dir "/a/cache", "/a/cache/x" is inside, while "/a/cache2/x" has
// '2' there and is not.
bool insideDir(std::string_view path, const std::string& dir) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  std::string d = std::filesystem::path(dir).lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return !d.empty() && (clean == d || (clean.starts_with(d) && clean[d.size()] == '/'));
}

// Runs a converter with the source src handed as its descriptor 3.
base::Result<std::string> runChild(std::vector<std::string> argv, std::map<std::string, std::string> env, int src) {
  platform::service::CommandOptions o;
  o.limit = kChildLimit;
  o.env = std::move(env);
  o.max_output = kMaxPictureBytes;
  // The child opens /proc/self/fd/3 by name and so starts at offset 0, even when this process has
  // already read src to its end.
  o.pass_fd = src;
  auto out = platform::service::RunCommand(argv, o);
  if (!out) return base::Fail(out.error());
  return std::move(out->stdout_text);
}

std::map<std::string, std::string> mediaEnv() { return {{"media_running_mode", "run_ffmpeg"}}; }

// The first two frames of the first video stream copied into a MOV clip,
// written beside the clip and installed whole.
base::Status videoFirstFrame(const std::string& tool, int src, const std::string& clip) {
  // The tool writes to a temporary file, so a failed or killed run leaves no partial clip under
  // the final name.
  auto tmp = fs::PendingFile::CreateBeside(clip, 0600, NewUUID() + ".syn");
  if (!tmp) return base::Fail(tmp.error());
  // The stream is copied without encoding it again. The temporary name ends in ".syn", which tells
  // the tool nothing about the format, so "-f mov" names it; "-y" lets it write over an existing
  // file without asking.
  auto out = runChild({tool, "-i", std::string(kPassedSource), "-map", "0:v:0", "-frames:v", "2", "-c:v", "copy",
                       "-an", "-f", "mov", "-y", tmp->TmpPath()},
                      mediaEnv(), src);
  if (!out) {
    tmp->Discard();
    return base::Fail(out.error());
  }
  // Replacing is needed because imageFromVideoFirstFrame also comes here when an empty clip
  // already stands under the name.
  return tmp->Install(fs::Replace::kYes);
}

base::Result<RGBA> imageFromVideoFrame(const std::string& tool, int src) {
  // The frame comes back on the child's standard output, so no temporary file is needed, and
  // DecodePicture works out its format from the bytes.
  auto out = runChild({tool, "-i", std::string(kPassedSource), "-map", "0:v:0", "-frames:v", "1", "-qscale:v", "5",
                       "-f", "image2pipe", "pipe:"},
                      mediaEnv(), src);
  if (!out) return base::Fail(out.error());
  return DecodePicture(*out);
}

base::Result<RGBA> imageFromVideoFirstFrame(const std::string& tool, int src, const std::string& clip) {
  struct stat st;
  // A clip that is present and not empty is kept, so thumbnails of other sizes run the tool once
  // instead of twice. The clip is made for GetVideoFrame, which looks it up under the same key;
  // the thumbnail's own frame is taken from src. If the clip cannot be made, the thumbnail fails
  // too.
  if (::stat(clip.c_str(), &st) != 0 || st.st_size == 0) {
    if (auto s = videoFirstFrame(tool, src, clip); !s) return base::Fail(s.error());
  }
  return imageFromVideoFrame(tool, src);
}

// The converter's JPEG of the picture opened as src, width by height.
base::Result<RGBA> imageConvert(std::string_view heif, int src, int w, int h, base::Clock& clock) {
  if (heif.empty()) return base::Fail(ErrHeifNotSupported());
  // One conversion per processor already runs: each converter decodes its
  // tiles on one thread.
  auto out = runChild({std::string(heif), "-mode", "mem", "-in", std::string(kPassedSource), "-width",
                       std::to_string(w), "-height", std::to_string(h)},
                      {{"running_code", genHashInput(clock.Now())}, {"PICTORN_THREADS", "1"}}, src);
  if (!out) return base::Fail(out.error());
  return DecodePicture(*out);
}

base::Result<std::string> encode(const RGBA& p) { return pictorn::image::EncodeJPEG(p); }

// The picture of an opened source sized for width by height: decoded here
// when its first bytes name a format we read, else converted by the
// converter, which fills thumbnails itself; a preview is converted whole
// and fitted here.
base::Result<RGBA> loadSource(source& src, std::string_view heif, int w, int h, base::Clock& clock) {
  auto data = readAll(*src.r, src.st);
  if (!data) return base::Fail(data.error());
  if (SniffPicture(*data) != PictureFormat::kUnknown) {
    // Once the format is recognized, a decoding error is final; the converter is not tried as a
    // second way.
    auto p = DecodePicture(*data);
    if (!p) return base::Fail(p.error());
    return SizePicture(std::move(*p), w, h);
  }
  // Frees the file's bytes, up to 256 MiB, before the converter runs and its output is buffered.
  data->clear();
  data->shrink_to_fit();
  const bool preview = w == kPreviewSide && h == kPreviewSide;
  // A preview is asked for as 0 by 0, which gives the whole picture, since filling to 2048 by 2048
  // would crop it. Fd is valid here because readAll has opened the reader.
  auto p = imageConvert(heif, src.r->Fd(), preview ? 0 : w, preview ? 0 : h, clock);
  src.r->Close();
  if (!p) return base::Fail(p.error());
  // A converted thumbnail that already has the asked size is returned as it is, and so is the
  // whole picture when a side is 0. A preview, or a result of another size, goes on to
  // SizePicture.
  if (!preview && (w == 0 || h == 0 || (p->Width == w && p->Height == h))) return p;
  return SizePicture(std::move(*p), w, h);
}

class imageCache final : public api::ImageCache {
 public:
  imageCache(std::string ffmpeg, std::string heif, std::shared_ptr<api::Cache> cache, bool image, bool video,
             ImageCacheOptions o)
      : ffmpegBinary_(std::move(ffmpeg)),
        heifBinary_(std::move(heif)),
        cache_(std::move(cache)),
        maxThread_(o.max_threads > 0 ? o.max_threads : std::max(1u, std::thread::hardware_concurrency())),
        imageEnable_(image),
        videoEnable_(video),
        clock_(o.clock != nullptr ? *o.clock : base::RealClock()) {
    Log().Debugln("ffmpegBinary=", ffmpegBinary_, "heifBinary=", heifBinary_, "image=", imageEnable_,
                  "video=", videoEnable_, "maxThread", maxThread_);
  }

  base::Result<api::HttpFilePtr> GetImage(const api::MediaFile& f, std::string_view feature, int width,
                                          int height) override {
    const std::string icon = utils::GetFileIcon(f.path, false);
    if (icon == "image" && imageEnable_ && utils::CanImageThumbnail(f.path)) return getImage(f, feature, width, height);
    if (icon == "video" && videoEnable_) return getVideo(f, feature, width, height);
    return base::Fail(api::ErrNotSupported());
  }

  base::Result<api::HttpFilePtr> GetVideoFrame(const api::MediaFile& f, std::string_view feature,
                                               std::string_view) override {
    if (ffmpegBinary_.empty() || utils::GetFileIcon(f.path, false) != "video") return base::Fail(api::ErrNotSupported());
    auto src = openSource(f);
    if (!src) return base::Fail(src.error());
    // Refused before any hashing, so that no clip is made from a file that is itself in the cache.
    if (insideDir(f.path, cache_->CacheDir())) return base::Fail(ErrCachePath());
    auto h = utils::MemoFeatureHashFile(*src->r, src->st, feature);
    if (!h) return base::Fail(h.error());
    // Asked before the lookup, because a remembered hash may have been returned without the file
    // being read, and a hit must not serve a caller who may not read the source.
    if (auto ok = src->r->Readable(); !ok) return base::Fail(ok.error());
    const std::string key = clipKey(*h);
    if (auto hit = cache_->Get(key)) return hit;
    // The hash may have come from memory with the reader still unopened, when Fd would be -1, so
    // open before handing it to the tool.
    if (auto o = src->r->Open(); !o) return base::Fail(o.error());
    const std::string clip = cache_->SetForPath(key);
    if (auto s = videoFirstFrame(ffmpegBinary_, src->r->Fd(), clip); !s) return base::Fail(s.error());
    return cache_->Get(key);
  }

 private:
  base::Result<api::HttpFilePtr> getImage(const api::MediaFile& f, std::string_view feature, int w, int h) {
    const std::string_view path = f.path;
    auto src = openSource(f);
    if (!src) return base::Fail(src.error());
    // Stays empty for a source inside the cache folder or a side of 0. Then there is no lookup,
    // and store returns the picture from memory without saving it.
    std::string key;
    if (!insideDir(path, cache_->CacheDir()) && w != 0 && h != 0) {
      auto hash = utils::MemoFeatureHashFile(*src->r, src->st, feature);
      if (!hash) return base::Fail(hash.error());
      // A hit is served only of a file we may still read.
      if (auto ok = src->r->Readable(); !ok) return base::Fail(ok.error());
      key = thumbKey(*hash, w, h);
      if (auto hit = cache_->Get(key)) return hit;
    }
    // Declared before the count is raised, so its destructor gives the slot back on every return
    // below, including the refusal. With a limit of 1, a second request raises the count to 2, is
    // refused at once rather than queued, and lowers it to 1 again. Hits return earlier and take
    // no slot; getVideo does not use the count.
    struct slot {
      std::atomic<int>& n;
      ~slot() { n.fetch_sub(1); }
    } taken{running_};
    if (running_.fetch_add(1) + 1 > maxThread_) return base::Fail(ErrMaxThreadsReach());
    auto pic = loadSource(*src, heifBinary_, w, h, clock_);
    if (!pic) return base::Fail(pic.error());
    return store(key, *pic);
  }

  base::Result<api::HttpFilePtr> getVideo(const api::MediaFile& f, std::string_view feature, int w, int h) {
    if (ffmpegBinary_.empty()) return base::Fail(api::ErrNotSupported());
    auto src = openSource(f);
    if (!src) return base::Fail(src.error());
    if (insideDir(f.path, cache_->CacheDir())) return base::Fail(ErrCachePath());
    auto hash = utils::MemoFeatureHashFile(*src->r, src->st, feature);
    if (!hash) return base::Fail(hash.error());
    if (auto ok = src->r->Readable(); !ok) return base::Fail(ok.error());
    // Unlike getImage, a side of 0 still makes a key here: the frame is then stored unfilled under
    // a name such as "..._0_0.jpg".
    const std::string key = thumbKey(*hash, w, h);
    if (auto hit = cache_->Get(key)) return hit;
    if (auto o = src->r->Open(); !o) return base::Fail(o.error());
    const std::string clip = cache_->SetForPath(clipKey(*hash));
    auto pic = imageFromVideoFirstFrame(ffmpegBinary_, src->r->Fd(), clip);
    if (!pic) return base::Fail(pic.error());
    if (w != 0 && h != 0) {
      auto filled = pictorn::image::Fill(*pic, w, h);
      if (!filled) return base::Fail(filled.error());
      *pic = std::move(*filled);
    }
    return store(key, *pic);
  }

  // The JPEG stored under key and handed back from the entry (whose Close
  // commits it), or from memory when there is no key or no entry.
  base::Result<api::HttpFilePtr> store(const std::string& key, const RGBA& pic) {
    if (!key.empty()) {
      auto wf = cache_->Set(key);
      if (wf) {
        auto jpeg = encode(pic);
        base::Status written = jpeg ? base::Status(base::Ok()) : base::Status(base::Fail(jpeg.error()));
        if (jpeg) {
          if (auto n = (*wf)->Write(*jpeg); !n) written = base::Fail(n.error());
        }
        if (written) {
          // Back to the start, so that the caller reads the JPEG from its first byte rather than
          // from where writing ended.
          if (auto p = (*wf)->Seek(0, base::Whence::kStart); !p) written = base::Fail(p.error());
        }
        if (!written) {
          (*wf)->Discard();
          // A failure after the entry was opened removes it and is returned as an error. Only a
          // failure to open the entry falls through to the copy in memory.
          cache_->Delete(key);
          return base::Fail(written.error());
        }
        return api::HttpFilePtr(std::move(*wf));
      }
      Log().Debugln("set cache failed, err=", wf.error().Text());
    }
    auto jpeg = encode(pic);
    if (!jpeg) return base::Fail(jpeg.error());
    // The name is the part of the key after the slash, such as "89abcdef_300_300.jpg", or "."
    // without a key.
    return api::HttpFilePtr(std::make_unique<memHttpFile>(key.empty() ? "." : lastElement(key), std::move(*jpeg)));
  }

  const std::string ffmpegBinary_, heifBinary_;
  std::shared_ptr<api::Cache> cache_;
  const int maxThread_;
  std::atomic<int> running_{0};
  const bool imageEnable_, videoEnable_;
  base::Clock& clock_;
};

}  // namespace

// Each of these errors is one object made on the first call, which C++ guarantees to be
// thread-safe. Callers compare against it with Is.
const base::Error& ErrMaxThreadsReach() {
  static const base::Error e("max threads reach");
  return e;
}
const base::Error& ErrHeifNotSupported() {
  static const base::Error e("heif not supported");
  return e;
}
const base::Error& ErrCachePath() {
  static const base::Error e("error in cache path");
  return e;
}

std::string findBinaryPath(std::string_view name, std::string_view dir1, std::string_view dir2, bool search) {
  auto exists = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  };
  // An empty dir1 would turn the name into "/name" in the root folder, so it is skipped. Only
  // existence is tested, not the permission to execute.
  if (std::string p = fmt::format("{}/{}", dir1, name); !dir1.empty() && exists(p)) return p;
  if (dir2 != dir1 && !dir2.empty()) {
    if (std::string p = fmt::format("{}/{}", dir2, name); exists(p)) return p;
  }
  if (search) return platform::service::LookPath(name);
  return "";
}

std::pair<std::string, std::string> FindBinary(std::string_view dir1, std::string_view dir2) {
  std::string media = findBinaryPath("quillora-media", dir1, dir2, false);
  // Each name is looked for in all its places before the next name is tried, so an ffmpeg on the
  // search path wins over a remux in dir1.
  if (media.empty()) media = findBinaryPath("ffmpeg", dir1, dir2, true);
  if (media.empty()) media = findBinaryPath("remux", dir1, dir2, true);
  return {media, findBinaryPath("Pictorn", dir1, dir2, true)};
}

void SetRunningCodeKey(std::string_view key) {
  std::lock_guard l(keyMu);
  runningKey() = std::string(key);
}

std::string genHashInput(base::TimePoint now) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Dropping the low 16 bits keeps the text the same for 65536 seconds, about 18 hours: 1769472000
  // through 1769537535 both give "27000", and the next second gives "27001".
  const std::string text = std::to_string(secs >> 16);
  std::string key;
  {
    std::lock_guard l(keyMu);
    // Copied under the lock so that the HMAC runs without it, while another thread may be setting
    // a new key.
    key = runningKey();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &n);
  // SHA-1 gives 20 bytes, of which the first 16 are printed as two digits each, making 32
  // characters.
  return fmt::format("{:02x}", fmt::join(md, md + 16, ""));
}

base::Result<RGBA> SizePicture(RGBA p, int w, int h) {
  if (w <= 0 || h <= 0) return p;
  if (w == kPreviewSide && h == kPreviewSide) {
    // The factor 1.0 keeps small pictures from growing, and the smaller side ratio makes both
    // sides fit. For 4000 by 3000 the ratios are 0.512 and about 0.683, so 0.512 gives 2048 by
    // 1536.
    const double scale = std::min({1.0, static_cast<double>(w) / p.Width, static_cast<double>(h) / p.Height});
    if (scale >= 1.0) return p;
    // Clamping keeps very thin pictures from losing a side: 20000 by 1 has a scale of 0.1024, so
    // its height rounds to 0 and is raised to 1.
    const int64_t fw = std::clamp<int64_t>(std::llround(p.Width * scale), 1, w);
    const int64_t fh = std::clamp<int64_t>(std::llround(p.Height * scale), 1, h);
    return pictorn::image::Fill(p, fw, fh);
  }
  return pictorn::image::Fill(p, w, h);
}

base::Result<RGBA> LoadPicture(std::string_view heif, std::string_view path, int width, int height,
                               base::Clock& clock) {
  auto src = openSourcePath(path);
  if (!src) return base::Fail(src.error());
  return loadSource(*src, heif, width, height, clock);
}

std::shared_ptr<api::ImageCache> NewImageCache(std::string ffmpeg, std::string heif,
                                               std::shared_ptr<api::Cache> cache, bool image_enable,
                                               bool video_enable, ImageCacheOptions opts) {
  return std::make_shared<imageCache>(std::move(ffmpeg), std::move(heif), std::move(cache), image_enable,
                                      video_enable, opts);
}

base::Result<api::HttpFilePtr> VideoFrameToImage(std::string_view tool, std::string_view video, int width,
                                                 int height) {
  auto src = openSourcePath(video);
  if (!src) return base::Fail(src.error());
  // Goes straight to the frame, with no cache lookup and no clip left behind, so each call runs
  // the tool once.
  auto pic = imageFromVideoFrame(std::string(tool), src->r->Fd());
  if (!pic) return base::Fail(pic.error());
  if (width != 0 && height != 0) {
    auto filled = pictorn::image::Fill(*pic, width, height);
    if (!filled) return base::Fail(filled.error());
    *pic = std::move(*filled);
  }
  auto jpeg = encode(*pic);
  if (!jpeg) return base::Fail(jpeg.error());
  return api::HttpFilePtr(std::make_unique<memHttpFile>(lastElement(video), std::move(*jpeg)));
}

}  // namespace quillora::httpcache
