#include "talvorine/lib/upgrade/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "talvorine/lib/dialer/http.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/signature/signature.h"
#include "talvorine/lib/upgrade/upgrade.h"

namespace talvorine::upgrade {

// The build's release signing key (generated source).
extern const char kBuiltinSigningKey[];

namespace {

constexpr std::string_view kOS = "darwin";
constexpr std::string_view kArch = "arm64";
constexpr base::Duration kClientTimeout = std::chrono::minutes(30);

logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("upgrade", "Binary upgrades");
  return *l;
}
// Registered with the process, as soon as the package is loaded.
[[maybe_unused]] const bool kFacility = (Log(), true);

// Free at start; taken by an upgrade and given back only when it fails.
std::atomic<bool> permitTaken{false};

std::string_view baseName(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Error errnoError(const std::string& op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool fsyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// One archive being scanned: the program's temporary path and the
// signature once found.
struct scanState {
  std::string dir;
  std::optional<std::string> program;
  std::optional<std::string> sig;
  bool done() const { return program && sig; }
  void dropProgram() {
    if (program) ::unlink(program->c_str());
    program.reset();
  }
};

// Copies at most kMaxBinarySize bytes of the current member into a new
// file "talvorine..." of the folder, mode 0755; its path.
base::Result<std::string> writeBinary(const std::string& dir, archive* a) {
  std::string tmpl = dir + "/talvorineXXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError("create temp", dir, errno));
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(std::move(e));
  };
  int64_t total = 0;
  char buf[64 << 10];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return fail(base::Error(archive_error_string(a) ? archive_error_string(a) : "archive read error"));
    if (n == 0) break;
    const int64_t take = std::min<int64_t>(n, kMaxBinarySize - total);
    for (int64_t off = 0; off < take;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<size_t>(take - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write", tmpl, errno));
      }
      off += w;
    }
    total += take;
    if (total >= kMaxBinarySize) break;
  }
  if (::fchmod(fd, 0755) != 0) return fail(errnoError("chmod", tmpl, errno));
  if (::fsync(fd) != 0) return fail(errnoError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return base::Fail(errnoError("close", tmpl, errno));
  }
  return tmpl;
}

// One member: the signature ("release.sig" at any depth) or the program
// ("talvorine" at the root or one folder below). Only regular files count:
// a link or device node of either name is passed over.
base::Status archiveFileVisitor(scanState& st, archive* a, archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  const std::string path = p ? p : "";
  Log().Debugf("considering file {}", path);
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) return base::Ok();
  const std::string_view name = baseName(path);
  if (name == "release.sig") {
    Log().Debugf("found signature {}", path);
    std::string sig(kMaxSignatureBytes, '\0');
    size_t have = 0;
    while (have < sig.size()) {
      const la_ssize_t n = archive_read_data(a, sig.data() + have, sig.size() - have);
      if (n < 0) return base::Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    sig.resize(have);
    st.sig = std::move(sig);
    return base::Ok();
  }
  if (name == "talvorine" || name == "talvorine.exe") {
    std::string_view dirPart = std::string_view(path).substr(0, path.size() - name.size());
    if (dirPart.ends_with('/')) dirPart.remove_suffix(1);
    if (dirPart.find('/') != std::string_view::npos) return base::Ok();
    Log().Debugf("found upgrade binary {}", path);
    auto tmp = writeBinary(st.dir, a);
    if (!tmp) return base::Fail(tmp.error());
    st.dropProgram();  // a second program replaces the first
    st.program = *tmp;
  }
  return base::Ok();
}

// The members of an archive in memory, at most kMaxArchiveMembers; a member
// over kMaxBinarySize ends the scan.
base::Status scanArchive(scanState& st, std::string_view bytes, bool zip) {
  archive* a = archive_read_new();
  if (a == nullptr) return base::Fail("archive: out of memory");
  if (zip) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  base::Status out = base::Ok();
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    out = base::Fail(archive_error_string(a) ? archive_error_string(a) : "archive: cannot open");
  } else {
    for (int i = 0; i < kMaxArchiveMembers && !st.done(); i++) {
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        out = base::Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
        break;
      }
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > kMaxBinarySize) break;
      if (auto v = archiveFileVisitor(st, a, e); !v) {
        out = v;
        break;
      }
    }
  }
  archive_read_free(a);
  if (!out) st.dropProgram();
  return out;
}

base::Result<std::string> readArchive(std::string_view archiveName, const std::string& dir, std::string_view bytes,
                                      std::string_view pubkey, bool zip) {
  scanState st{dir, std::nullopt, std::nullopt};
  if (auto s = scanArchive(st, bytes, zip); !s) return base::Fail(s.error());
  if (!st.program) return base::Fail("no upgrade found");
  if (!st.sig) {
    st.dropProgram();
    return base::Fail("no signature found");
  }
  if (auto v = verifyUpgrade(archiveName, *st.program, *st.sig, pubkey); !v) return base::Fail(v.error());
  return *st.program;
}

base::Result<std::string> readRelease(const base::ContextPtr& ctx, std::string_view archiveName,
                                      const std::string& dir, const std::string& url, std::string_view pubkey) {
  Log().Debugf("loading {}", base::Quote(url));
  dialer::HTTPRequest req;
  req.url = url;
  req.header.Set("Accept", "application/octet-stream");
  dialer::HTTPOptions opts;
  opts.timeout = kClientTimeout;
  opts.maxBody = kMaxArchiveBytes;
  auto resp = dialer::HTTPDo(ctx, req, opts);
  if (!resp) return base::Fail(resp.error());
  const std::string_view name = baseName(archiveName);
  const size_t dot = name.rfind('.');
  const bool zip = dot != std::string_view::npos && name.substr(dot) == ".zip";
  if (zip) return readZip(archiveName, dir, resp->body, pubkey);
  return readTarGz(archiveName, dir, resp->body, pubkey);
}

base::Status upgradeToURL(const base::ContextPtr& ctx, std::string_view archiveName, const std::string& exe,
                          const std::string& url, std::string_view pubkey) {
  const size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  auto tmp = readRelease(ctx, archiveName, dir, url, pubkey);
  if (!tmp) return base::Fail(tmp.error());
  const std::string old = exe + ".old";
  auto cleanup = [&] { ::unlink(tmp->c_str()); };
  (void)::unlink(old.c_str());  // a leftover of an earlier upgrade, if any
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return base::Fail(errnoError("rename", exe, err));
  }
  if (::rename(tmp->c_str(), exe.c_str()) != 0) {
    const int err = errno;
    if (::rename(old.c_str(), exe.c_str()) != 0) {
      Log().Warnln("Restoring", exe, "from", old, "failed:", std::strerror(errno));
    }
    cleanup();
    return base::Fail(errnoError("rename", *tmp, err));
  }
  // The new program is in place; a folder that will not sync is worth a
  // warning, not an undo.
  if (!fsyncDir(dir)) Log().Warnln("Syncing", dir, "after the upgrade failed:", std::strerror(errno));
  return base::Ok();
}

std::optional<std::string> executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  if (p.ends_with(" (deleted)")) return std::nullopt;
  return p;
}

Asset assetOf(const nlohmann::json& j) {
  Asset a;
  if (auto it = j.find("url"); it != j.end() && it->is_string()) a.URL = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) a.Name = it->get<std::string>();
  if (auto it = j.find("browser_download_url"); it != j.end() && it->is_string())
    a.BrowserURL = it->get<std::string>();
  return a;
}

// One feed element; nothing when a known key has the wrong type.
std::optional<Release> releaseOf(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Release r;
  auto str = [&](const char* k, std::string& into) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!str("tag_name", r.Tag) || !str("html_url", r.HTMLURL)) return std::nullopt;
  if (auto it = j.find("prerelease"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.Prerelease = it->get<bool>();
  }
  if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (!a.is_object()) return std::nullopt;
      r.Assets.push_back(assetOf(a));
    }
  }
  return r;
}

}  // namespace

std::string_view SigningKey() { return kBuiltinSigningKey; }

std::vector<std::string> releaseNames(std::string_view tag) {
  return {fmt::format("talvorine-macos-{}-{}.", kArch, tag), fmt::format("talvorine-macosx-{}-{}.", kArch, tag)};
}

std::vector<Release> parseReleases(std::string_view body) {
  std::vector<Release> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    if (!j.is_null()) Log().Infoln("Fetching release information:", "invalid JSON array");
    return out;
  }
  for (const auto& e : j) {
    auto r = releaseOf(e);
    if (!r) {
      Log().Infoln("Fetching release information:", "unexpected value in release");
      break;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

std::string FeedUserAgent(std::string_view version) {
  // The compiler stands for the runtime the program was built with.
  return fmt::format("talvorine {} (g++ {} darwin-arm64)", version, __VERSION__);
}

std::vector<Release> FetchLatestReleases(const base::ContextPtr& ctx, const std::string& url,
                                         std::string_view current) {
  dialer::HTTPRequest req;
  req.url = url;
  req.header.Set("User-Agent", FeedUserAgent(current));
  dialer::HTTPOptions opts;
  opts.timeout = kClientTimeout;
  opts.maxBody = kMaxFeedBytes;
  auto resp = dialer::HTTPDo(ctx, req, opts);
  if (!resp) {
    Log().Infoln("Couldn't fetch release information:", resp.error().Text());
    return {};
  }
  if (resp->status >= 300) {
    Log().Infoln("API call returned HTTP error:", resp->StatusText());
    return {};
  }
  return parseReleases(resp->body);
}

base::Result<Release> SelectLatestRelease(std::vector<Release> rels, std::string_view current, bool upgradeToPre) {
  if (rels.empty()) return base::Fail("no version to select");
  // Oldest first.
  std::stable_sort(rels.begin(), rels.end(),
                   [](const Release& a, const Release& b) { return CompareVersions(a.Tag, b.Tag) < Equal; });
  std::optional<Release> selected;
  for (const auto& r : rels) {
    if (CompareVersions(r.Tag, current) == MajorNewer && selected &&
        CompareVersions(selected->Tag, current) == Newer) {
      break;  // a minor upgrade before a major one
    }
    if (r.Prerelease && !upgradeToPre) {
      Log().Debugln("skipping pre-release", r.Tag);
      continue;
    }
    const auto names = releaseNames(r.Tag);
    for (const auto& a : r.Assets) {
      const std::string_view n = baseName(a.Name);
      if (std::any_of(names.begin(), names.end(), [&](const std::string& p) { return n.starts_with(p); })) {
        Log().Debugln("selected", r.Tag);
        selected = r;
        break;
      }
    }
  }
  if (!selected) return base::Fail("couldn't find a release to download");
  return *selected;
}

base::Result<Release> LatestRelease(const base::ContextPtr& ctx, const std::string& url, std::string_view current,
                                    bool upgradeToPre) {
  return SelectLatestRelease(FetchLatestReleases(ctx, url, current), current, upgradeToPre);
}

base::Status To(const base::ContextPtr& ctx, const Release& rel, const Target& target) {
  bool expected = false;
  if (!permitTaken.compare_exchange_strong(expected, true)) return base::Fail("upgrade already in progress");
  auto giveBack = [](base::Status st) {
    if (!st) permitTaken.store(false);
    return st;
  };
  std::string exe = target.executable;
  if (exe.empty()) {
    auto p = executablePath();
    if (!p) return giveBack(base::Fail("cannot find executable path"));
    exe = *p;
  }
  const std::string_view key = target.pubkey.empty() ? SigningKey() : std::string_view(target.pubkey);
  const auto names = releaseNames(rel.Tag);
  for (const auto& a : rel.Assets) {
    const std::string_view n = baseName(a.Name);
    Log().Debugln("considering release", n);
    if (std::any_of(names.begin(), names.end(), [&](const std::string& p) { return n.starts_with(p); })) {
      return giveBack(upgradeToURL(ctx, n, exe, a.URL, key));
    }
  }
  return giveBack(base::Fail("couldn't find a release to download"));
}

base::Result<std::string> readTarGz(std::string_view archiveName, const std::string& dir, std::string_view bytes,
                                    std::string_view pubkey) {
  return readArchive(archiveName, dir, bytes, pubkey, false);
}

base::Result<std::string> readZip(std::string_view archiveName, const std::string& dir, std::string_view bytes,
                                  std::string_view pubkey) {
  return readArchive(archiveName, dir, bytes, pubkey, true);
}

base::Status verifyUpgrade(std::string_view archiveName, const std::string& program, const std::string& sig,
                           std::string_view pubkey) {
  Log().Debugf("checking signature\n{}", sig);
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::unlink(program.c_str());
    return base::Fail(errnoError("open", program, err));
  }
  // The signed message: the archive name, a line feed, the program.
  std::string head = std::string(baseName(archiveName)) + "\n";
  size_t headOff = 0;
  auto st = signature::Verify(pubkey, sig, [&](char* buf, size_t n) -> base::Result<size_t> {
    if (headOff < head.size()) {
      const size_t k = std::min(n, head.size() - headOff);
      std::memcpy(buf, head.data() + headOff, k);
      headOff += k;
      return k;
    }
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Fail(errnoError("read", program, errno));
    }
  });
  ::close(fd);
  if (!st) {
    ::unlink(program.c_str());
    return st;
  }
  return base::Ok();
}

}  // namespace talvorine::upgrade
