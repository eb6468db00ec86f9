/*
 * Records the installer's durable steps in the order they arrive and judges that order afterwards.
 * The constructor registers a callback that appends to a list under a mutex, and the destructor
 * replaces it with an empty one because the callback holds a pointer to the recorder. The fault
 * check replays a copy of the list, so the mutex is not held while it works.
 */
#include "tests/durable/recorder.h"

#include <set>

namespace quillora::tests::durable {
namespace {

// Faults compares this result as plain text with the path of a folder sync: "/r/a/x" gives "/r/a",
// "/x" gives "/" and "x" gives ".".
std::string dirOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

const char* name(fs::DurableStep s) {
  switch (s) {
    case fs::DurableStep::kSyncFile: return "sync file";
    case fs::DurableStep::kRename: return "rename";
    case fs::DurableStep::kSyncDir: return "sync folder";
    case fs::DurableStep::kRemoveSource: return "remove source";
    case fs::DurableStep::kConfirm: return "confirm";
  }
  return "?";
}

}  // namespace

Recorder::Recorder() {
  fs::SetDurableObserver([this](fs::DurableStep step, std::string_view path, std::string_view to) {
    std::lock_guard lk(mu_);
    steps_.push_back(Step{step, std::string(path), std::string(to)});
  });
}

Recorder::~Recorder() { fs::SetDurableObserver({}); }

std::vector<Step> Recorder::Steps() const {
  std::lock_guard lk(mu_);
  return steps_;
}

size_t Recorder::Count(fs::DurableStep step) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& s : steps_) n += s.step == step;
  return n;
}

std::vector<std::string> Recorder::Faults() const {
  const auto steps = Steps();
  std::vector<std::string> out;
  std::set<std::string> synced;         // files and folders synced so far
  std::vector<std::string> needFolder;  // folders a rename still waits on
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.step) {
      case fs::DurableStep::kSyncFile:
      case fs::DurableStep::kSyncDir:
        synced.insert(s.path);
        // One sync settles all earlier renames into that folder, so every equal entry goes; a
        // later rename adds a new one.
        std::erase(needFolder, s.path);
        break;
      case fs::DurableStep::kRename:
        // A moved entry (not a temporary one) carries its content with it;
        // only published temporaries must have been synced.
        if (s.path.ends_with(".syn") && !synced.contains(s.path)) {
          out.push_back("rename of " + s.path + " to " + s.to + " before its sync");
        }
        needFolder.push_back(dirOf(s.to));
        break;
      case fs::DurableStep::kRemoveSource:
      case fs::DurableStep::kConfirm:
        for (const auto& d : needFolder) {
          out.push_back(std::string(name(s.step)) + " of " + s.path + " before the sync of folder " + d);
        }
        // Each waiting rename is reported once, here, and not again by a later step or the final
        // loop.
        needFolder.clear();
        break;
    }
  }
  for (const auto& d : needFolder) out.push_back("folder " + d + " never synced after a rename");
  return out;
}

}  // namespace quillora::tests::durable
