/*
 * Keeps entries in a hash map for lookup and in a binary min-heap ordered by due time, both
 * guarded by mu_. One thread plans a sleep up to the earliest due time, then collects what has
 * expired; stores and hits that may move that time wake it through a flag under sigMu_, which is
 * never held together with mu_. Lookups and stores share getItem, which hides expired entries, so
 * an expired entry can sit in the queue beside a newer one with the same key. Stop makes the
 * thread drain the queue before it ends.
 */
#include "ttlcache/cache.h"

#include <chrono>

namespace quillora::ttlcache {

namespace {
constexpr Duration kIdleWait = std::chrono::hours(1);
}

AnyCache::AnyCache(base::Clock& clock) : clock_(clock), expirationTime_(clock.Now()) {
  // Started in the body because run() uses the locks and the queue at once, so they must be
  // constructed first.
  task_ = std::thread([this] { run(); });
}

AnyCache::~AnyCache() {
  (void)Stop();
  if (task_.joinable()) task_.join();
  // Expiry callbacks started by collect() use this object, so they must end before its members go.
  callbacks_.Wait();
}

// --- entries ---

void AnyCache::touchLocked(Item& it, base::TimePoint now) {
  if (it.ttl > Duration::zero()) it.expireAt = now + it.ttl;
}

bool AnyCache::expiredLocked(const Item& it, base::TimePoint now) const {
  // The comparison is strict: an entry read exactly at its due time still counts as alive.
  return it.ttl > Duration::zero() && it.expireAt < now;
}

// An entry with lifetime 0 takes the cache's default, when there is one.
void AnyCache::applyDefaultTtlLocked(Item& it) {
  // The default is copied into the entry, so a later SetTTL does not change entries that already
  // took one.
  if (ttl_ > Duration::zero() && it.ttl == Duration::zero()) it.ttl = ttl_;
}

AnyCache::ItemPtr AnyCache::getItem(const std::string& key) {
  ItemPtr it;
  Duration ttl;
  base::TimePoint now = clock_.Now();
  {
    std::lock_guard lk(mu_);
    auto f = items_.find(key);
    if (f == items_.end() || expiredLocked(*f->second, now)) return nullptr;
    it = f->second;
    // Passes for an entry with its own lifetime, or with lifetime 0 when a default exists; a
    // negative lifetime is left alone.
    if (it->ttl >= Duration::zero() && (it->ttl > Duration::zero() || ttl_ > Duration::zero())) {
      applyDefaultTtlLocked(*it);
      if (!skipTtlExtension_.load(std::memory_order_relaxed)) touchLocked(*it, now);
      if (it->queueIndex >= 0) fix(static_cast<size_t>(it->queueIndex));
    }
    ttl = it->ttl;
  }
  bool notify;
  {
    std::lock_guard lk(mu_);
    // The expiry task plans to sleep until expirationTime_; an entry due before that needs it to
    // plan again.
    notify = expirationTime_ > now + ttl;
  }
  if (notify) wake();
  return it;
}

void AnyCache::SetWithTTL(const std::string& key, std::any value, Duration ttl) {
  // A live entry is updated in place; an expired one comes back as null, so the store makes a new
  // entry and reports it as new.
  ItemPtr found = getItem(key);
  bool isNew = false;
  std::any told;  // the value for the new-item callback
  // Copied before value is moved into the entry, since the callback runs after the lock is
  // released.
  if (newItemCallback_) told = value;
  base::TimePoint now = clock_.Now();
  {
    std::lock_guard lk(mu_);
    // The entry found may have been collected or removed meanwhile: then
    // this store makes a new one.
    auto f = items_.find(key);
    if (found && (f == items_.end() || f->second != found)) found = nullptr;
    ItemPtr it = found;
    if (it) {
      it->data = std::move(value);
      it->ttl = ttl;
    } else {
      isNew = true;
      it = std::make_shared<Item>();
      it->key = key;
      it->data = std::move(value);
      it->ttl = ttl;
      touchLocked(*it, now);
      // An expired entry of this key stays queued until it is collected.
      items_[key] = it;
    }
    if (it->ttl >= Duration::zero() && (it->ttl > Duration::zero() || ttl_ > Duration::zero())) {
      applyDefaultTtlLocked(*it);
      touchLocked(*it, now);
    }
    if (!isNew && it->queueIndex >= 0) {
      fix(static_cast<size_t>(it->queueIndex));
    } else if (it->queueIndex < 0) {
      push(it);
    }
  }
  if (isNew && newItemCallback_) newItemCallback_(key, told);
  wake();
}

std::optional<std::any> AnyCache::Get(const std::string& key) {
  ItemPtr it = getItem(key);
  if (!it) return std::nullopt;
  // A store may replace data in place, so it is read under the lock; the shared pointer keeps the
  // entry alive if it was removed after getItem.
  std::lock_guard lk(mu_);
  return it->data;
}

bool AnyCache::Remove(const std::string& key) {
  std::lock_guard lk(mu_);
  auto f = items_.find(key);
  if (f == items_.end()) return false;
  ItemPtr it = f->second;
  items_.erase(f);
  if (it->queueIndex >= 0) removeAt(static_cast<size_t>(it->queueIndex));
  return true;
}

size_t AnyCache::Count() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void AnyCache::SetTTL(Duration ttl) {
  {
    std::lock_guard lk(mu_);
    ttl_ = ttl;
  }
  wake();
}

void AnyCache::Purge() {
  std::lock_guard lk(mu_);
  for (auto& it : queue_) it->queueIndex = -1;
  queue_.clear();
  items_.clear();
}

std::vector<std::any> AnyCache::Values() const {
  std::lock_guard lk(mu_);
  std::vector<std::any> out;
  out.reserve(items_.size());
  for (auto& [k, it] : items_) out.push_back(it->data);
  return out;
}

base::Status AnyCache::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return base::Ok();
    stopped_ = true;
  }
  {
    std::lock_guard lk(sigMu_);
    stop_ = true;
  }
  sigCv_.notify_all();
  // Wait for the expiry task's last drain, so that every entry held at the
  // stop gets its callback and what is stored afterwards stays.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  Purge();
  return base::Ok();
}

// --- the expiry task ---

void AnyCache::wake() {
  {
    std::lock_guard lk(sigMu_);
    wake_ = true;
  }
  sigCv_.notify_all();
}

void AnyCache::run() {
  while (true) {
    base::TimePoint dueAt;  // when this pass's timer is due
    bool due = false;
    {
      std::lock_guard lk(mu_);
      base::TimePoint now = clock_.Now();
      Duration wait;
      if (!queue_.empty()) {
        const Item& head = *queue_.front();
        // less() puts unarmed entries last, so an unarmed head means that nothing queued is armed.
        if (head.expireAt == base::TimePoint{}) {
          wait = kIdleWait;
        } else {
          wait = head.expireAt - now;
          // The head has expired: collect without waiting.
          if (wait < Duration::zero()) due = true;
          // Expiry needs a time strictly past expireAt, so a head due right now gets 1 microsecond
          // more; firing at once could collect nothing.
          if (wait == Duration::zero()) wait = std::chrono::microseconds(1);
        }
      } else {
        wait = ttl_ > Duration::zero() ? ttl_ : kIdleWait;
      }
      // With a head due in 20 s and a default of 10 s, the task looks again after 10 s.
      if (!due && ttl_ > Duration::zero() && ttl_ < wait) wait = ttl_;
      expirationTime_ = now + (due ? Duration::zero() : wait);
      dueAt = expirationTime_;
    }
    enum { kStop, kWake, kFire } what;
    {
      uint64_t pass;
      {
        std::lock_guard lk(sigMu_);
        // The number lets a late timer of an earlier pass see that pass_ has moved on, so it does
        // not fire this one.
        pass = ++pass_;
        fired_ = false;
      }
      std::unique_ptr<base::Timer> timer;
      // Arm for the due time as the clock reads when arming; a clock that
      // jumped meanwhile (a test's manual clock) is read again, so that the
      // timer is never armed late.
      while (!due) {
        base::TimePoint n0 = clock_.Now();
        if (n0 >= dueAt) {
          due = true;
          break;
        }
        timer = clock_.AfterFunc(dueAt - n0, [this, pass] {
          {
            std::lock_guard lk(sigMu_);
            if (pass_ != pass) return;
            fired_ = true;
          }
          sigCv_.notify_all();
        });
        if (clock_.Now() - n0 < std::chrono::milliseconds(1)) break;
        timer.reset();
      }
      std::unique_lock lk(sigMu_);
      // The predicate reads flags, so a wake sent before this wait is not lost. One that arrives
      // together with a firing stays set and cuts the next pass short.
      sigCv_.wait(lk, [&] { return stop_ || fired_ || wake_ || due; });
      if (stop_) {
        what = kStop;
      } else if (fired_ || due) {
        what = kFire;
      } else {
        wake_ = false;
        what = kWake;
      }
      lk.unlock();
      // The lock is released first because the timer's callback takes sigMu_.
      if (timer) timer->Stop();
    }
    if (what == kStop) {
      stopProcedure();
      return;
    }
    if (what == kFire) collect();
  }
}

void AnyCache::collect() {
  std::unique_lock lk(mu_);
  base::TimePoint now = clock_.Now();
  size_t i = 0;
  while (i < queue_.size() && expiredLocked(*queue_[i], now)) {
    ItemPtr it = queue_[i];
    if (!checkExpireCallback_ || checkExpireCallback_(it->key, it->data)) {
      removeAt(i);
      auto f = items_.find(it->key);
      // The map may already hold a newer entry under this key; only the entry being collected may
      // be erased.
      if (f != items_.end() && f->second == it) items_.erase(f);
      if (expireCallback_) {
        callbacks_.Go([this, it] { expireCallback_(it->key, it->data); });
      }
      if (queue_.empty()) break;
    } else {
      touchLocked(*it, now);
      fix(i);
      ++i;
    }
  }
}

void AnyCache::stopProcedure() {
  std::unique_lock lk(mu_);
  while (!queue_.empty()) {
    ItemPtr it = removeAt(0);
    auto f = items_.find(it->key);
    if (f != items_.end() && f->second == it) items_.erase(f);
    if (expireCallback_) {
      // The callback may call the cache, so the lock is released around it; the loop then tests
      // the queue afresh.
      lk.unlock();
      expireCallback_(it->key, it->data);
      lk.lock();
    }
  }
}

// --- the expiry queue ---

bool AnyCache::less(const Item& a, const Item& b) const {
  // A zero time would otherwise compare as the earliest.
  if (a.expireAt == base::TimePoint{}) return false;
  if (b.expireAt == base::TimePoint{}) return true;
  return a.expireAt < b.expireAt;
}

void AnyCache::swapAt(size_t i, size_t j) {
  std::swap(queue_[i], queue_[j]);
  queue_[i]->queueIndex = static_cast<int>(i);
  queue_[j]->queueIndex = static_cast<int>(j);
}

void AnyCache::up(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!less(*queue_[i], *queue_[p])) break;
    swapAt(i, p);
    i = p;
  }
}

bool AnyCache::down(size_t i0) {
  size_t i = i0, n = queue_.size();
  while (true) {
    // The children of i sit at 2i+1 and 2i+2, so those of 1 are 3 and 4; the earlier one is the
    // candidate to move up.
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t j = l;
    if (l + 1 < n && less(*queue_[l + 1], *queue_[l])) j = l + 1;
    if (!less(*queue_[j], *queue_[i])) break;
    swapAt(i, j);
    i = j;
  }
  return i > i0;
}

void AnyCache::push(const ItemPtr& it) {
  it->queueIndex = static_cast<int>(queue_.size());
  queue_.push_back(it);
  up(queue_.size() - 1);
}

void AnyCache::fix(size_t i) {
  if (!down(i)) up(i);
}

AnyCache::ItemPtr AnyCache::removeAt(size_t i) {
  size_t last = queue_.size() - 1;
  if (i != last) {
    // With six entries, removing index 3 moves the one from index 5 there; it comes from another
    // branch, so it may have to go up as well as down.
    swapAt(i, last);
  }
  ItemPtr it = queue_.back();
  queue_.pop_back();
  it->queueIndex = -1;
  if (i != last) fix(i);
  return it;
}

}  // namespace quillora::ttlcache
