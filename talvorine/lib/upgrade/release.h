// Releases: the feed of published releases, the choice of the newest one
// for this platform, the download of its archive, the check of the
// enclosed program against a detached signature and the replacement of the
// running executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace talvorine::upgrade {

namespace base = quillora::base;

struct Asset {
  std::string URL;         // "url": the address downloaded
  std::string Name;        // "name": its last path element is matched
  std::string BrowserURL;  // "browser_download_url"
};

struct Release {
  std::string Tag;  // "tag_name"
  bool Prerelease = false;
  std::vector<Asset> Assets;
  std::string HTMLURL;  // "html_url"
};

inline constexpr size_t kMaxFeedBytes = 10 << 20;
inline constexpr size_t kMaxArchiveBytes = 64 << 20;
inline constexpr int kMaxArchiveMembers = 100;
inline constexpr int64_t kMaxBinarySize = 64 << 20;
inline constexpr size_t kMaxSignatureBytes = 10240;

// The built-in release signing key (PEM, a P-521 public key).
std::string_view SigningKey();

// What the feed request names as its client: "talvorine <version>
// (<compiler> <os>-<arch>)".
std::string FeedUserAgent(std::string_view version);

// The releases of the feed, empty on any failure (logged).
std::vector<Release> FetchLatestReleases(const base::ContextPtr& ctx, const std::string& url,
                                         std::string_view current);
// The feed's JSON array; what the decoder produced when it fails (logged).
std::vector<Release> parseReleases(std::string_view body);

// The newest release with an archive for this platform, a minor upgrade
// taken before a major one; "no version to select",
// "couldn't find a release to download".
base::Result<Release> SelectLatestRelease(std::vector<Release> rels, std::string_view current, bool upgradeToPre);
base::Result<Release> LatestRelease(const base::ContextPtr& ctx, const std::string& url, std::string_view current,
                                    bool upgradeToPre);

// The archive names a tag's release may have for this platform begin with.
std::vector<std::string> releaseNames(std::string_view tag);

// What an upgrade checks and replaces; the built-in key and the running
// executable unless a test says otherwise.
struct Target {
  std::string pubkey;
  std::string executable;
};

// Replaces the executable with the release's program; at most one upgrade
// per process ("upgrade already in progress"), none after a successful one.
base::Status To(const base::ContextPtr& ctx, const Release& rel, const Target& target = {});

// The scans of a downloaded archive: the program ("talvorine" at the root or
// one folder below) goes to a temporary file in dir, then is checked
// against "release.sig" over archiveName; returns the temporary path.
base::Result<std::string> readTarGz(std::string_view archiveName, const std::string& dir, std::string_view bytes,
                                    std::string_view pubkey);
base::Result<std::string> readZip(std::string_view archiveName, const std::string& dir, std::string_view bytes,
                                  std::string_view pubkey);
// Checks the program file against the signature over archiveName + "\n" +
// program; a failed check removes the program.
base::Status verifyUpgrade(std::string_view archiveName, const std::string& program, const std::string& sig,
                           std::string_view pubkey);

}  // namespace talvorine::upgrade
