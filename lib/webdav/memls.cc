// Locks kept in memory, ended by their expiry on the injected clock.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>

#include "lib/webdav/webdav.h"

namespace quillora::webdav {

const base::Error& ErrLocked() {
  static const base::Error e("locked");
  return e;
}
const base::Error& ErrNoSuchLock() {
  static const base::Error e("no such lock");
  return e;
}
const base::Error& ErrForbidden() {
  static const base::Error e("forbidden");
  return e;
}

namespace {

// Whether name is root or lies below it.
bool Within(std::string_view name, std::string_view root) {
  if (root == "/") return true;
  if (name.size() < root.size() || name.substr(0, root.size()) != root) return false;
  // The next character must be a slash, so "/ab" is not within "/a".
  return name.size() == root.size() || name[root.size()] == '/';
}

// Whether a lock on root reaches name.
bool Covers(const LockDetails& d, std::string_view name) {
  // A zero-depth lock reaches its root alone; any other lock reaches the whole tree below it.
  return d.zero_depth ? name == d.root : Within(name, d.root);
}

// Builds a random version 4 UUID behind the "opaquelocktoken:" scheme. Each 32-bit draw fills four
// bytes, and the mutex serialises use of the shared random device.
std::string NewToken() {
  static std::mutex mu;
  static std::random_device rd;
  unsigned char b[16];
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < 16; i += 4) {
      uint32_t v = rd();
      for (int j = 0; j < 4; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant
  std::string s = "opaquelocktoken:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Every public method holds mu_ for its whole run. Those that report or change individual locks
// drop expired ones first, so an expired lock neither blocks a new one nor can be refreshed. The
// clock is held by reference and must outlive this object.
class MemLS final : public LockSystem {
 public:
  explicit MemLS(base::Clock& clock) : clock_(clock) {}

  base::Result<ActiveLock> Create(const LockDetails& d) override {
    std::lock_guard lk(mu_);
    collect();
    for (const auto& [tok, l] : locks_) {
      // Two trees overlap when either lock reaches the other's root.
      bool overlap = Covers(l.details, d.root) || Covers(d, l.details.root);
      // Overlapping locks can coexist only when both are shared. An exclusive lock on "/a/b"
      // therefore blocks a full-depth lock on "/a", but not a zero-depth one, since neither then
      // reaches the other's root.
      if (overlap && (!d.shared || !l.details.shared)) return base::Fail(ErrLocked());
    }
    ActiveLock l{NewToken(), d, std::nullopt};
    // A duration of zero or less leaves expiry unset, and such a lock stays until it is unlocked
    // or its tree is removed.
    if (d.duration > base::Duration::zero()) l.expiry = clock_.Now() + d.duration;
    locks_[l.token] = l;
    return l;
  }

  base::Result<ActiveLock> Refresh(const std::string& token, base::Duration duration) override {
    std::lock_guard lk(mu_);
    collect();
    auto it = locks_.find(token);
    if (it == locks_.end()) return base::Fail(ErrNoSuchLock());
    it->second.details.duration = duration;
    // Clearing the old expiry first lets a refresh with zero duration turn a timed lock into one
    // that does not expire.
    it->second.expiry.reset();
    if (duration > base::Duration::zero()) it->second.expiry = clock_.Now() + duration;
    return it->second;
  }

  base::Status Unlock(const std::string& token, const std::string& name) override {
    std::lock_guard lk(mu_);
    collect();
    auto it = locks_.find(token);
    if (it == locks_.end()) return base::Fail(ErrNoSuchLock());
    // Any name the lock reaches will do, not just its root. On a mismatch the lock is kept.
    if (!Covers(it->second.details, name)) return base::Fail(ErrForbidden());
    locks_.erase(it);
    return base::Ok();
  }

  std::vector<ActiveLock> Locks(const std::string& name, bool subtree) override {
    std::lock_guard lk(mu_);
    collect();
    std::vector<ActiveLock> out;
    for (const auto& [tok, l] : locks_) {
      // Covers finds locks on name itself or reaching it from above; the subtree test adds those
      // rooted further down, as a caller acting on a whole tree needs.
      if (Covers(l.details, name) || (subtree && Within(l.details.root, name))) out.push_back(l);
    }
    return out;
  }

  void RemoveTree(const std::string& name) override {
    // Goes by the lock's root, so a lock on a parent that merely reaches name survives.
    std::lock_guard lk(mu_);
    std::erase_if(locks_, [&](const auto& kv) { return Within(kv.second.details.root, name); });
  }

 private:
  // Drops the expired locks; mu_ held.
  void collect() {
    auto now = clock_.Now();
    // A lock ends at the exact instant of its expiry: one taken at 100 s for 10 s is gone at 110
    // s.
    std::erase_if(locks_, [&](const auto& kv) { return kv.second.expiry && *kv.second.expiry <= now; });
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, ActiveLock> locks_;  // by token; guarded by mu_
};

}  // namespace

LockSystemPtr NewMemLS(base::Clock& clock) { return std::make_shared<MemLS>(clock); }

}  // namespace quillora::webdav
