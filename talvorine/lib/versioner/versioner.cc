#include "talvorine/lib/versioner/versioner.h"

#include <fmt/format.h>

#include <functional>

#include "lib/base/quote.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner {

logger::Logger& Log() {
  static logger::LoggerPtr l = logger::Default().NewFacility("versioner", "File versioning");
  return *l;
}

namespace {

[[maybe_unused]] logger::Logger& registered_at_start = Log();

// The last element of a slash path and what stands before it ("." when
// nothing does).
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// From the last "." of the element to its end; empty without a ".".
std::string_view extOf(std::string_view element) {
  size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : element.substr(dot);
}

// Adds the operation and the versioning type to every error, keeping it.
class versionerWithErrorContext final : public Versioner {
 public:
  versionerWithErrorContext(VersionerPtr v, std::string vtype) : v_(std::move(v)), vtype_(std::move(vtype)) {}

  base::Status Archive(const std::string& path) override { return wrap("archive", v_->Archive(path)); }
  base::Status Clean(const base::ContextPtr& ctx) override { return wrap("clean", v_->Clean(ctx)); }
  base::Result<VersionMap> GetVersions() override {
    auto r = v_->GetVersions();
    if (!r) return base::Fail(context("get versions", r.error()));
    return r;
  }
  base::Status Restore(const std::string& path, base::TimePoint versionTime) override {
    return wrap("restore", v_->Restore(path, versionTime));
  }

 private:
  base::Error context(std::string_view op, const base::Error& e) const {
    return base::Error(fmt::format("{} versioner: {}: {}", vtype_, op, e.Text()), e);
  }
  base::Status wrap(std::string_view op, base::Status st) const {
    if (!st) return base::Fail(context(op, st.error()));
    return st;
  }

  const VersionerPtr v_;
  const std::string vtype_;
};

using factory = std::function<VersionerPtr(const config::FolderConfiguration&, const Runtime&)>;

VersionerPtr newSimple(const config::FolderConfiguration& cfg, const Runtime& rt) {
  int64_t keep = intParam(cfg, "keep", 5);
  // A negative count would remove more versions than there are.
  if (keep < 0) keep = 5;
  auto v = std::make_shared<simple>(keep, intParam(cfg, "cleanoutDays", 0), cfg.Filesystem(),
                                    versionerFsFromFolderCfg(cfg), cfg.CopyRangeMethod, *rt.clock);
  Log().Debugf("instantiated simple{{keep:{} cleanoutDays:{}}}", keep, intParam(cfg, "cleanoutDays", 0));
  return v;
}

VersionerPtr newTrashcan(const config::FolderConfiguration& cfg, const Runtime& rt) {
  auto v = std::make_shared<trashcan>(cfg.Filesystem(), versionerFsFromFolderCfg(cfg),
                                      intParam(cfg, "cleanoutDays", 0), cfg.CopyRangeMethod, *rt.clock);
  Log().Debugf("instantiated {}", v->String());
  return v;
}

VersionerPtr newStaggered(const config::FolderConfiguration& cfg, const Runtime& rt) {
  auto v = std::make_shared<staggered>(intParam(cfg, "maxAge", 31536000), cfg.Filesystem(),
                                       versionerFsFromFolderCfg(cfg), cfg.CopyRangeMethod, *rt.clock);
  Log().Debugf("instantiated {}", v->String());
  return v;
}

VersionerPtr newExternal(const config::FolderConfiguration& cfg, const Runtime& rt) {
  auto it = cfg.Versioning.Params.find("command");
  std::string command = it == cfg.Versioning.Params.end() ? "" : it->second;
  auto v = std::make_shared<external>(command, cfg.Filesystem(), *rt.clock, rt.stop);
  Log().Debugf("instantiated external{{command:{}}}", base::Quote(command));
  return v;
}

const std::map<std::string, factory, std::less<>>& factories() {
  static const auto* m = new std::map<std::string, factory, std::less<>>{
      {"simple", newSimple},
      {"staggered", newStaggered},
      {"trashcan", newTrashcan},
      {"external", newExternal},
  };
  return *m;
}

}  // namespace

void FileVersion::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("versionTime").Time(VersionTime, base::LocalOffset(VersionTime));
  w.Key("modTime").Time(ModTime, base::LocalOffset(ModTime));
  w.Field("size", Size);
  w.EndObject();
}

base::Result<VersionerPtr> New(const config::FolderConfiguration& cfg, const Runtime& rt) {
  auto it = factories().find(cfg.Versioning.Type);
  if (it == factories().end()) {
    return base::Fail(fmt::format("requested versioning type {} does not exist", base::Quote(cfg.Versioning.Type)));
  }
  return VersionerPtr(std::make_shared<versionerWithErrorContext>(it->second(cfg, rt), cfg.Versioning.Type));
}

const base::Error& ErrRestoreOntoDirectory() {
  static const base::Error e("cannot restore on top of a directory");
  return e;
}
const base::Error& ErrNoSuchVersion() {
  static const base::Error e("version not found");
  return e;
}
const base::Error& ErrRestoreTargetExists() {
  static const base::Error e("file already exists");
  return e;
}
const base::Error& ErrRestoreUnsupported() {
  static const base::Error e("version restoration not supported with the current versioner");
  return e;
}

std::string TagFilename(std::string_view name, std::string_view tag) {
  auto [dir, file] = splitLast(name);
  std::string_view ext = extOf(file);
  std::string element(file.substr(0, file.size() - ext.size()));
  element += '~';
  element += tag;
  element += ext;
  return fs::Join(dir, element);
}

std::string extractTag(std::string_view path) {
  // The greedy ".*" takes the last "~" from which the rest fits.
  for (size_t i = path.rfind('~'); i != std::string_view::npos; i = i == 0 ? std::string_view::npos
                                                                           : path.rfind('~', i - 1)) {
    std::string_view rest = path.substr(i + 1);
    size_t j = rest.find_first_of("~.");
    if (j == 0) continue;
    if (j == std::string_view::npos) return std::string(rest);
    if (rest[j] == '~') continue;
    // The extension after the tag may be a bare "." (a name that ends in
    // one), so that "notes~T." untags to "notes." as tagging made it.
    std::string_view after = rest.substr(j + 1);
    if (after.find('.') == std::string_view::npos) return std::string(rest.substr(0, j));
  }
  return "";
}

std::pair<std::string, std::string> UntagFilename(std::string_view path) {
  std::string tag = extractTag(path);
  if (tag.empty()) return {"", ""};
  // The tag ends the path (nothing follows it, as in notes.old~T): cut it
  // off. Asking whether the path ends with "~" and the tag, rather than
  // whether the extension ends with the tag, keeps an extension that
  // happens to end in the same digits ("log.20240131-235959").
  if (std::string suffix = "~" + tag; path.ends_with(suffix)) {
    return {std::string(path.substr(0, path.size() - suffix.size())), tag};
  }
  std::string_view ext = extOf(splitLast(path).second);
  std::string_view withoutExt = path.substr(0, path.size() - ext.size());
  size_t cut = std::min(withoutExt.size(), tag.size() + 1);
  std::string name(withoutExt.substr(0, withoutExt.size() - cut));
  name += ext;
  return {name, tag};
}

}  // namespace talvorine::versioner
