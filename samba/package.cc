/*
 * Reads the version files of the server package, picking one architecture's fields from the
 * descriptor or comparing the installed version with a minimum, and turns bad input into an error
 * result.
 */
#include "samba/package.h"

#include <nlohmann/json.hpp>

#include "lib/base/jsonrec_read.h"
#include "utils/semver.h"

namespace quillora::samba {
namespace {

struct InstalledVerFile {
  std::string ver;
  static constexpr auto JsonFields() { return std::tuple(base::JsonField("ver", &InstalledVerFile::ver)); }
};

}  // namespace

base::Result<PackageDescriptor> ParsePackageDescriptor(std::string_view text, std::string_view arch) {
  PackageDescriptor d;
  // The library throws on bad syntax, a missing key and a value that is not text, so one catch
  // covers them all.
  try {
    auto j = nlohmann::json::parse(text);
    d.version = j.at("ver_" + std::string(arch)).get<std::string>();
    d.hash = j.at("hash_" + std::string(arch)).get<std::string>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("version.json: ") + e.what());
  }
  return d;
}

base::Status CheckInstalledVersion(std::string_view ver_json, std::string_view min_version) {
  auto ver = base::FromJson<InstalledVerFile>(ver_json);
  if (!ver) return base::Fail(ver.error());
  auto have = utils::ParseSemVersion(ver->ver);
  if (!have) return base::Fail(have.error());
  auto least = utils::ParseSemVersion(min_version);
  if (!least) return base::Fail(least.error());
  // An equal version compares as 0 and passes: 1.0.2 satisfies a minimum of 1.0.2.
  if (utils::CompareSemVersion(*have, *least) < 0) return base::Fail("need upgrade");
  return base::Ok();
}

}  // namespace quillora::samba
