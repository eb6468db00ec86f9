/*
 * Picks an archive or compression format from a file name and packs files with the picked format.
 * Lookup walks one ordered list of pairs: a shared checker object that only answers whether the
 * name fits, and a maker that builds a fresh format with its defaults set. Archive runs that
 * lookup on the destination name, then needs the result to be an Archiver as well before it hands
 * over the sources.
 */
#include "archiver/byextension.h"

#include <functional>

#include <fmt/format.h>

#include "archiver/compress.h"
#include "archiver/rar.h"
#include "archiver/tar.h"
#include "archiver/zip.h"

namespace quillora::archiver {

using base::Fail;
using base::Result;
using base::Status;

namespace {

using Maker = std::function<std::unique_ptr<Format>()>;

template <typename T>
std::unique_ptr<Format> NewCompressedTar() {
  auto t = std::make_unique<T>();
  t->Tar->MkdirAll = true;
  return t;
}

// The extension-check list, in order; Brotli has no maker.
const std::vector<std::pair<std::shared_ptr<Format>, Maker>>& Matchers() {
  // Built on first use and shared by later calls; C++ runs this initialization once even with
  // several threads. Compressed tars stand before the single-file compressors because the first
  // match wins: the check in archiver/compress.cc looks at the last extension alone, so "a.tar.gz"
  // would pass it for ".gz".
  static const auto list = [] {
    std::vector<std::pair<std::shared_ptr<Format>, Maker>> l;
    l.emplace_back(std::make_shared<TarBrotli>(), &NewCompressedTar<TarBrotli>);
    l.emplace_back(std::make_shared<TarBz2>(), &NewCompressedTar<TarBz2>);
    l.emplace_back(std::make_shared<TarGz>(), &NewCompressedTar<TarGz>);
    l.emplace_back(std::make_shared<TarLz4>(), &NewCompressedTar<TarLz4>);
    l.emplace_back(std::make_shared<TarSz>(), &NewCompressedTar<TarSz>);
    l.emplace_back(std::make_shared<TarXz>(), &NewCompressedTar<TarXz>);
    l.emplace_back(std::make_shared<TarZstd>(), &NewCompressedTar<TarZstd>);
    l.emplace_back(std::make_shared<Rar>(), [] {
      auto r = std::make_unique<Rar>();
      r->MkdirAll = true;
      return std::unique_ptr<Format>(std::move(r));
    });
    l.emplace_back(std::make_shared<Tar>(), [] {
      auto t = std::make_unique<Tar>();
      t->MkdirAll = true;
      return std::unique_ptr<Format>(std::move(t));
    });
    l.emplace_back(std::make_shared<Zip>(), [] {
      auto z = std::make_unique<Zip>();
      z->CompressionLevel = -1;
      z->MkdirAll = true;
      z->SelectiveCompression = true;
      return std::unique_ptr<Format>(std::move(z));
    });
    l.emplace_back(std::make_shared<Brotli>(), nullptr);
    l.emplace_back(std::make_shared<Gz>(), [] { return std::unique_ptr<Format>(std::make_unique<Gz>()); });
    l.emplace_back(std::make_shared<Bz2>(), [] { return std::unique_ptr<Format>(std::make_unique<Bz2>()); });
    l.emplace_back(std::make_shared<Lz4>(), [] { return std::unique_ptr<Format>(std::make_unique<Lz4>()); });
    l.emplace_back(std::make_shared<Snappy>(), [] { return std::unique_ptr<Format>(std::make_unique<Snappy>()); });
    l.emplace_back(std::make_shared<Xz>(), [] { return std::unique_ptr<Format>(std::make_unique<Xz>()); });
    l.emplace_back(std::make_shared<Zstd>(), [] { return std::unique_ptr<Format>(std::make_unique<Zstd>()); });
    return l;
  }();
  return list;
}

}  // namespace

Result<std::unique_ptr<Format>> ByExtension(const std::string& filename) {
  for (const auto& [checker, make] : Matchers()) {
    if (checker->CheckExt(filename)) {
      // An empty maker ends the search instead of letting later entries try, so the caller gets
      // the same error as for an unknown name.
      if (!make) break;
      return make();
    }
  }
  return Fail(fmt::format("format unrecognized by filename: {}", filename));
}

Status Archive(const std::vector<std::string>& sources, const std::string& destination) {
  auto f = ByExtension(destination);
  if (!f) return Fail(f.error());
  // f keeps ownership; a is a borrowed view of the same object, and null when the format does not
  // also implement Archiver.
  auto* a = dynamic_cast<Archiver*>(f->get());
  if (a == nullptr) {
    return Fail(fmt::format("format specified by destination filename is not an archive format: {} ({})", destination, (*f)->TypeName()));
  }
  return a->Archive(sources, destination);
}

}  // namespace quillora::archiver
