#include "pictorn/ormvale/ormvale.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/task.h"
#include "pictorn/ormvale/libde265/pps.h"

namespace pictorn::ormvale {

using quillora::base::Fail;
using libde265::Decoder;

namespace {

struct LibraryInit {
  LibraryInit() { libde265::Init(); }
} libraryInit;

uint32_t be(std::string_view d, size_t off, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

// What the file gives of an HEVC item: its decoder configuration's
// parameter sets (length-prefixed) and its coded data.
struct codedItem {
  std::string header, data;
};

// The file's part of decoding an item: its type, its "hvcC" and its bytes.
Result<codedItem> readHevcItem(heif::File& f, const heif::Item& it) {
  if (it.Info->ItemType != "hvc1") return Fail(fmt::format("Unsupported item type: {}", it.Info->ItemType));
  auto conf = it.HevcConfig();
  if (!conf) return Fail(std::string("No hvcC"));
  auto data = f.GetItemData(it);
  if (!data) return Fail(data.error());
  return codedItem{conf->AsHeader(), std::move(*data)};
}

Result<image::YCbCr> decodeCoded(Decoder& dec, const codedItem& c) {
  dec.Reset();
  // A broken header shows as a decoding failure.
  (void)dec.Push(c.header);
  return dec.DecodeImage(c.data);
}

// A decoder that copies its planes, on `threads` threads of its own when
// the stream allows more than one.
Result<std::unique_ptr<Decoder>> newDecoder(int threads, std::string_view header) {
  int n = threads > 1 && libde265::ParallelDecodable(header) ? threads : 0;
  return Decoder::NewDecoder({libde265::WithSafeEncoding(true), libde265::WithWorkerThreads(n)});
}

// Bytes to copy from each row: the wanted width, within both planes.
void copyPlane(const std::string& src, int srcStride, int srcRows, std::string& dst, int dstStride, int dstRows,
               int rowBytes, int rows, int dstX, int dstY) {
  for (int k = 0; k < rows && k < srcRows && dstY + k < dstRows; k++) {
    int n = std::min({rowBytes, srcStride, dstStride - dstX});
    if (n <= 0) return;
    std::memcpy(dst.data() + static_cast<size_t>(dstY + k) * dstStride + dstX,
                src.data() + static_cast<size_t>(k) * srcStride, static_cast<size_t>(n));
  }
}

// Copies a tile into its place: row r, column c of tiles of w by h.
// Tiles are taken to share the canvas's subsampling; the copy stays inside
// both pictures' planes even when they do not, and inside the tile's own
// place, so tiles can be copied at the same time.
void placeTile(const image::YCbCr& tile, image::YCbCr& canvas, int r, int c, int w, int h) {
  copyPlane(tile.Y, tile.YStride, tile.Height, canvas.Y, canvas.YStride, canvas.Height, w, h, c * w, r * h);
  int cw = image::YCbCr::ChromaWidth(w, canvas.Sub);
  int ch = image::YCbCr::ChromaHeight(h, canvas.Sub);
  int srcRows = static_cast<int>(tile.Cb.size() / std::max(1, tile.CStride));
  int dstRows = image::YCbCr::ChromaHeight(canvas.Height, canvas.Sub);
  copyPlane(tile.Cb, tile.CStride, srcRows, canvas.Cb, canvas.CStride, dstRows, cw, ch, c * cw, r * ch);
  copyPlane(tile.Cr, tile.CStride, srcRows, canvas.Cr, canvas.CStride, dstRows, cw, ch, c * cw, r * ch);
}

// The tiles of a grid decoded by a small pool. Tiles are handed out in
// row-major order; each worker owns one decoder and holds at most one
// decoded tile, which it copies into its place on the canvas. The first
// tile fixes the tile size and the canvas; a worker done with a later tile
// before then waits for it. The outcome is that of decoding the tiles one
// after the other: the picture, or the failure of the first tile in order
// that fails (tiles after a failure are not started).
class gridDecode {
 public:
  gridDecode(heif::File& f, const gridBox& g, const std::vector<uint32_t>& ids, int threadsPerDecoder)
      : f_(f), g_(g), ids_(ids), stopAt_(ids.size()), threadsPerDecoder_(threadsPerDecoder) {}

  Result<image::YCbCr> Run(int workers) {
    {
      quillora::base::TaskGroup pool;
      for (int i = 1; i < workers; i++) pool.Go([this] { work(); });
      work();
    }  // the pool's tasks are joined here
    if (failure_) return Fail(failure_->second);
    return std::move(canvas_);
  }

 private:
  void work() {
    std::unique_ptr<Decoder> dec;
    for (;;) {
      size_t i;
      codedItem coded;
      {
        // The file model serves one thread at a time.
        std::lock_guard lock(mu_);
        if (next_ >= stopAt_) return;
        i = next_++;
        auto it = f_.ItemByID(ids_[i]);
        if (!it) {
          failLocked(i, it.error());
          continue;
        }
        auto c = readHevcItem(f_, *it);
        if (!c) {
          failLocked(i, c.error());
          continue;
        }
        coded = std::move(*c);
      }
      if (!dec) {
        auto d = newDecoder(threadsPerDecoder_, coded.header);
        if (!d) {
          fail(i, d.error());
          continue;
        }
        dec = std::move(*d);
      }
      auto tile = decodeCoded(*dec, coded);
      coded = codedItem();
      if (!tile) {
        fail(i, tile.error());
        continue;
      }
      place(i, *tile);
    }
  }

  // Puts tile i on the canvas, making the canvas from tile 0. False when
  // the tile fails or is not wanted any more.
  bool place(size_t i, const image::YCbCr& tile) {
    int r = static_cast<int>(i / g_.columns), c = static_cast<int>(i % g_.columns);
    if (i == 0) {
      int w = tile.Width, h = tile.Height;
      if (int64_t{w} * g_.columns * h * g_.rows > kMaxCanvasPixels) {
        fail(0, quillora::base::Error(
                    fmt::format("grid of {}x{} tiles of {}x{} is too large", g_.columns, g_.rows, w, h)));
        return false;
      }
      image::YCbCr canvas = image::YCbCr::New(w * g_.columns, h * g_.rows, tile.Sub);
      placeTile(tile, canvas, 0, 0, w, h);
      std::lock_guard lock(mu_);
      canvas_ = std::move(canvas);
      w_ = w;
      h_ = h;
      canvasReady_ = true;
      ready_.notify_all();
      return true;
    }
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return canvasReady_ || stopAt_ <= i; });
      if (stopAt_ <= i) return false;
      if (tile.Width != w_ || tile.Height != h_) {
        failLocked(i, quillora::base::Error(std::string("Inconsistent tile dimensions")));
        return false;
      }
    }
    // The canvas's planes stay where they are until every worker is done;
    // each tile writes only its own place.
    placeTile(tile, canvas_, r, c, w_, h_);
    return true;
  }

  void fail(size_t i, quillora::base::Error e) {
    std::lock_guard lock(mu_);
    failLocked(i, std::move(e));
  }
  // Keeps the failure of the first tile in order and starts no tile after it.
  void failLocked(size_t i, quillora::base::Error e) {
    if (i >= stopAt_) return;
    stopAt_ = i;
    failure_.emplace(i, std::move(e));
    ready_.notify_all();
  }

  heif::File& f_;
  const gridBox g_;
  const std::vector<uint32_t>& ids_;
  std::mutex mu_;  // guards f_ and the fields below
  std::condition_variable ready_;  // the canvas is made, or a failure came first
  size_t next_ = 0;                // the next tile to hand out
  size_t stopAt_;                  // no tile at or after it is started
  std::optional<std::pair<size_t, quillora::base::Error>> failure_;
  bool canvasReady_ = false;
  image::YCbCr canvas_;  // planes written outside the lock, each tile its own place
  int w_ = 0, h_ = 0;
  const int threadsPerDecoder_;
};

Result<image::YCbCr> decodeGridWithoutScale(heif::File& f, const heif::Item& grid, uint32_t width, uint32_t height,
                                            int workers) {
  auto data = f.GetItemData(grid);
  if (!data) return Fail(data.error());
  auto g = newGridBox(*data);
  if (!g) return Fail(g.error());
  const auto* dimg = grid.Reference("dimg");
  if (dimg == nullptr) return Fail(std::string("No dimg"));
  if (dimg->ToItemIDs.size() != static_cast<size_t>(g->rows) * g->columns) {
    return Fail(std::string("Tiles number not matched"));
  }
  // Threads left over when there are fewer tiles than workers go to the
  // decoders themselves.
  int pool = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), dimg->ToItemIDs.size()));
  gridDecode d(f, *g, dimg->ToItemIDs, std::max(workers, 1) / pool);
  auto canvas = d.Run(pool);
  if (!canvas) return canvas;
  // The edge tiles reach past the image: cut to the declared size, never
  // beyond the canvas.
  canvas->Width = static_cast<int>(std::min<uint32_t>(width, static_cast<uint32_t>(canvas->Width)));
  canvas->Height = static_cast<int>(std::min<uint32_t>(height, static_cast<uint32_t>(canvas->Height)));
  return canvas;
}

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::atomic<int> workersSetting{kDefaultWorkers};

}  // namespace

Result<gridBox> newGridBox(std::string_view d) {
  if (d.size() < 8) return Fail(std::string("invalid data"));
  bool wide = d[1] & 1;
  if (wide && d.size() < 12) return Fail(std::string("invalid data"));
  gridBox g;
  g.rows = static_cast<uint8_t>(d[2]) + 1;
  g.columns = static_cast<uint8_t>(d[3]) + 1;
  int n = wide ? 4 : 2;
  g.width = be(d, 4, n);
  g.height = be(d, 4 + n, n);
  return g;
}

void SetWorkers(int n) { workersSetting.store(n); }

int Workers() {
  int cores = processors();
  int n = workersSetting.load();
  return n <= 0 ? cores : std::min(n, cores);
}

Result<image::YCbCr> DecodeAndScale(heif::ReaderAt& ra, int scale) { return DecodeAndScale(ra, scale, Workers()); }

Result<image::YCbCr> DecodeAndScale(heif::ReaderAt& ra, int scale, int workers) {
  if (scale != 1) return Fail(fmt::format("unsupported scale {}", scale));
  heif::File f(&ra);
  auto it = f.PrimaryItem();
  if (!it) return Fail(it.error());
  auto ext = it->SpatialExtents();
  if (!ext) return Fail(std::string("No dimension"));
  if (!it->Info) return Fail(std::string("No item info"));
  // Refused before any decoding; the decoded size is checked again below.
  auto tooLarge = [](int64_t w, int64_t h) {
    return Fail(fmt::format("image of {}x{} is too large", w, h));
  };
  if (int64_t{ext->first} * ext->second > kMaxCanvasPixels) return tooLarge(ext->first, ext->second);
  const std::string& type = it->Info->ItemType;
  if (type == "grid") return decodeGridWithoutScale(f, *it, ext->first, ext->second, workers);
  if (type != "hvc1") return Fail(std::string("No grid"));
  auto coded = readHevcItem(f, *it);
  if (!coded) return Fail(coded.error());
  // The decoder is freed with its owner on every path.
  auto dec = newDecoder(workers, coded->header);
  if (!dec) return Fail(dec.error());
  auto p = decodeCoded(**dec, *coded);
  if (p && int64_t{p->Width} * p->Height > kMaxCanvasPixels) return tooLarge(p->Width, p->Height);
  return p;
}

Result<image::YCbCr> Decode(heif::ReaderAt& ra) { return DecodeAndScale(ra, 1); }

Result<Config> DecodeConfig(heif::ReaderAt& ra) {
  heif::File f(&ra);
  auto it = f.PrimaryItem();
  if (!it) return Fail(it.error());
  auto ext = it->SpatialExtents();
  if (!ext) return Fail(std::string("No dimension"));
  return Config{static_cast<int>(ext->first), static_cast<int>(ext->second)};
}

Result<std::string> ExtractExif(heif::ReaderAt& ra) {
  heif::File f(&ra);
  return f.EXIF();
}

Result<std::unique_ptr<heif::ReaderAt>> asReaderAt(heif::bmff::Stream& s) {
  auto all = heif::bmff::ReadAllLimited(s, int64_t{1} << 31);
  if (!all) return Fail(all.error());
  return std::unique_ptr<heif::ReaderAt>(new heif::StringReaderAt(std::move(*all)));
}

}  // namespace pictorn::ormvale
