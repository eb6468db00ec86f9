#include "sdkbase/sanssl/bindata.h"

#include <algorithm>

#include "archiver/codec.h"
#include "lib/base/conn.h"
#include "lib/base/io.h"
#include "lib/base/quote.h"

namespace quillora::sdkbase::sanssl {
namespace {

std::string Canonical(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

const internal::EmbeddedAsset* Find(const std::string& name) {
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) {
    if (name == internal::kEmbedded[i].name) return &internal::kEmbedded[i];
  }
  return nullptr;
}

}  // namespace

namespace internal {

base::Result<LoadedAsset> Load(const EmbeddedAsset& a) {
  auto fail = [&](const base::Error& e) { return base::Fail("read " + base::Quote(a.name) + ": " + e.Text()); };
  base::StringReader in(std::string(reinterpret_cast<const char*>(a.gz), a.gz_size));
  auto dec = archiver::NewDecompressor(archiver::Codec::kGzip, in);
  if (!dec) return fail(dec.error());
  auto bytes = base::ReadAll(**dec);
  if (!bytes) return fail(bytes.error());
  AssetFileInfo info(a.name, static_cast<int64_t>(bytes->size()), a.mode,
                     base::TimePoint(std::chrono::seconds(a.mod_time)));
  return LoadedAsset{std::move(*bytes), std::move(info)};
}

}  // namespace internal

base::Result<std::string> Asset(std::string_view name) {
  std::string n = Canonical(name);
  const auto* a = Find(n);
  if (!a) return base::Fail("Asset " + n + " not found");
  auto l = internal::Load(*a);
  if (!l) return base::Fail("Asset " + n + " can't read by error: " + l.error().Text());
  return std::move(l->bytes);
}

base::Result<AssetFileInfo> AssetInfo(std::string_view name) {
  std::string n = Canonical(name);
  const auto* a = Find(n);
  if (!a) return base::Fail("AssetInfo " + n + " not found");
  auto l = internal::Load(*a);
  if (!l) return base::Fail("AssetInfo " + n + " can't read by error: " + l.error().Text());
  return std::move(l->info);
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) out.emplace_back(internal::kEmbedded[i].name);
  return out;
}

base::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  std::string n = Canonical(name);
  while (!n.empty() && n.back() == '/') n.pop_back();
  std::vector<std::string> out;
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) {
    std::string_view full = internal::kEmbedded[i].name;
    std::string_view rest;
    if (n.empty()) {
      rest = full;
    } else if (full.size() > n.size() && full.starts_with(n) && full[n.size()] == '/') {
      rest = full.substr(n.size() + 1);
    } else {
      continue;
    }
    std::string child(rest.substr(0, rest.find('/')));
    if (std::find(out.begin(), out.end(), child) == out.end()) out.push_back(std::move(child));
  }
  // A name that is an asset itself, or nothing, is no directory.
  if (out.empty() || Find(n)) return base::Fail("Asset " + n + " not found");
  return out;
}

}  // namespace quillora::sdkbase::sanssl
