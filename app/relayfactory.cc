/*
 * Moves large files through an object bucket in sealed chunks and cleans up afterwards. One side
 * makes an offer whose path prefix carries both the object names and the sealing key; both sides
 * split it again to build a sender or a receiver over the same kind of storage. Uploads pass
 * through a wrapper that hands each stored key to a single clean-up task. Background tasks look
 * for a better edge address and switch the endpoint to it. Closing sets a flag under the mutex,
 * then joins the clean-up task and those background tasks.
 */
#include "app/relayfactory.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

#include "app/appbase.h"
#include "app/log.h"
#include "app/relaydownloader.h"
#include "chunkrelay/r2/r2.h"
#include "chunkrelay/range_transfer/range_transfer.h"
#include "chunkrelay/range_transfer/seal.h"
#include "lib/findcfips/findcfips.h"

namespace quillora::app {

using namespace std::chrono_literals;

namespace {

// A peer's offer of an edge address is not taken within this long of the
// last switch.
constexpr base::Duration kAddressSettle = 300s;
// Written as 32 hex digits in the prefix; splitRelayOffer insists on exactly that length.
constexpr size_t kNameRandomBytes = 16;

std::string relayHex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Unsigned, since a negative char would index before the table. Byte 0xaf gives "af".
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Lower case only, as relayHex writes it, and exactly n digits.
bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// The digits are only checked, never converted, so 20 of them cannot overflow anything here.
bool isDecimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Needs text that passed isHex: std::stoi throws on a pair that does not begin with a hex digit,
// and an odd last digit would be dropped.
std::string unhex(std::string_view h) {
  std::string out(h.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// The bytes of an IPv4 or IPv6 address text; empty when it is neither.
std::string ipBytes(const std::string& ip) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

}  // namespace

base::Result<std::pair<std::string, std::string>> splitRelayOffer(const std::string& pathPrefix) {
  static const base::Error bad("invalid relay offer");
  // The first '#' splits; a second one would land in the key and fail isHex.
  auto hash = pathPrefix.find('#');
  if (hash == std::string::npos) return base::Fail(bad);
  std::string prefix = pathPrefix.substr(0, hash);
  std::string key = pathPrefix.substr(hash + 1);
  if (!isHex(key, 2 * chunkrelay::range_transfer::kKeySize)) return base::Fail(bad);
  // <day>/<device>/<relay id>-<32 hex>: three plain elements.
  auto a = prefix.find('/');
  // Keeps npos as it is: npos + 1 wraps to 0 and would start the search from the front.
  auto b = a == std::string::npos ? a : prefix.find('/', a + 1);
  if (b == std::string::npos || prefix.find('/', b + 1) != std::string::npos) return base::Fail(bad);
  // Views into prefix, so they must not be used once prefix is moved into the result. For
  // "20000/PC1/7-..." a is 5 and b is 9, which makes dev the three characters from 6.
  std::string_view day(prefix.data(), a), dev(prefix.data() + a + 1, b - a - 1), last(prefix.data() + b + 1);
  if (!isDecimal(day) || dev.empty() || dev == "." || dev == ".." || dev.find_first_of("\\#?%") != std::string_view::npos) {
    return base::Fail(bad);
  }
  // Only digits may stand before the first dash, and a further dash fails isHex.
  auto dash = last.find('-');
  if (dash == std::string_view::npos || !isDecimal(last.substr(0, dash)) ||
      !isHex(last.substr(dash + 1), 2 * kNameRandomBytes)) {
    return base::Fail(bad);
  }
  return std::pair(std::move(prefix), unhex(key));
}

// --- storageAutoDelete

base::Status storageAutoDelete::UploadFile(const base::ContextPtr& ctx, const std::string& key, base::Reader& body) {
  // A failed upload is not queued for clean-up.
  if (auto s = inner_->UploadFile(ctx, key, body); !s) return s;
  // Waits while the task is behind; a stopped task leaves the key alone.
  if (mailbox_.Send(item(afterHour{key, clock_.Now()}))) pending_.fetch_add(1);
  return base::Ok();
}

void storageAutoDelete::RemoveLater(const std::string& key) { (void)mailbox_.Send(item(now{key})); }

size_t storageAutoDelete::Pending() { return pending_.load(); }

void storageAutoDelete::Start(const base::ContextPtr& ctx) {
  std::lock_guard g(mu_);
  if (started_) return;
  // Set under the lock, so a second Start cannot run a second task with a map of its own.
  started_ = true;
  tasks_.Go([this, ctx] { run(ctx); });
}

void storageAutoDelete::Stop() {
  // Closing must come first: it ends the task's wait with an error other than a timeout, and only
  // then can Wait return without ctx being cancelled. Keys still waiting for their hour are
  // forgotten with the task.
  mailbox_.Close();
  tasks_.Wait();
}

void storageAutoDelete::run(const base::ContextPtr& ctx) {
  // Touched by this task alone, hence no lock; other threads see only the pending_ count.
  std::map<std::string, base::TimePoint> paths;
  base::TimePoint nextTick = clock_.Now() + kRelayObjectLife;
  while (!ctx->Done().Closed()) {
    const base::TimePoint t = clock_.Now();
    if (t >= nextTick) {
      // The hourly tick, checked before any message so that a busy mailbox
      // never skips one.
      nextTick += kRelayObjectLife;
      // With ticks at 1h, 2h and 3h, an object uploaded at 1h+1s stays at 2h (limit 1h) and goes
      // at 3h (limit 2h).
      const base::TimePoint limit = t - kRelayObjectLife;
      for (auto it = paths.begin(); it != paths.end();) {
        if (it->second < limit) {
          (void)inner_->RemoveFile(it->first);  // a failed removal is left to the bucket's own expiry
          it = paths.erase(it);
          pending_.fetch_sub(1);
        } else {
          ++it;
        }
      }
      // Reads the clock again, as the removals may have taken time.
      continue;
    }
    // The wait is always positive here, because t < nextTick, and ends at the tick at the latest.
    auto got = mailbox_.ReceiveFor(nextTick - t, clock_);
    if (!got) {
      if (!got.error().Is(base::ErrTimeout())) return;  // closed: Stop
      continue;
    }
    if (auto* a = std::get_if<afterHour>(&*got)) {
      // A key uploaded again starts its hour anew.
      paths[a->key] = a->uploaded;
    } else if (auto* n = std::get_if<now>(&*got)) {
      (void)inner_->RemoveFile(n->key);  // an object left behind goes at its hour
      // RemoveLater accepts keys that were never uploaded here; counting those down would take
      // pending_ below zero.
      if (paths.erase(n->key) > 0) pending_.fetch_sub(1);
    }
  }
}

// --- r2RelayFactory

base::Result<std::shared_ptr<r2RelayFactory>> r2RelayFactory::New(std::string device_id, const RelayBucketSettings& s,
                                                                  std::string cache_dir, base::Clock& clock,
                                                                  base::Clock* cleanup_clock) {
  if (!s.Complete()) return base::Fail("relay bucket settings missing");
  chunkrelay::r2::Options o;
  if (!s.endpoint_domain.empty()) o.endpointDomain = s.endpoint_domain;
  o.port = s.port;
  // The client and the factory keep only a pointer or reference, so the clock must outlive them.
  o.clock = &clock;
  if (!s.roots_pem.empty()) {
    o.roots = tlsconn::CertPool::New();
    if (auto st = o.roots->AppendPEM(s.roots_pem); !st) return base::Fail(st.error());
  }
  auto b = chunkrelay::r2::NewR2StorageV1(s.bucket, s.account, s.key_id, s.secret, o);
  if (!b) return base::Fail(b.error());
  std::shared_ptr<chunkrelay::r2::R2StorageV1> bucket(std::move(*b));
  if (!s.pin_ip.empty()) bucket->ReplaceEndpointIP(s.pin_ip, 0s);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<r2RelayFactory>(
      new r2RelayFactory(std::move(device_id), s, std::move(cache_dir), clock, std::move(bucket),
                         cleanup_clock ? *cleanup_clock : clock));
}

// The parameter bucket is moved from by the time storage_ is built, so storage_ takes the member
// bucket_, which is declared, and so initialised, before it.
r2RelayFactory::r2RelayFactory(std::string device_id, RelayBucketSettings s, std::string cache_dir,
                               base::Clock& clock, std::shared_ptr<chunkrelay::r2::R2StorageV1> bucket,
                               base::Clock& cleanup_clock)
    : deviceID_(std::move(device_id)),
      settings_(std::move(s)),
      cacheDir_(std::move(cache_dir)),
      clock_(clock),
      bucket_(std::move(bucket)),
      storage_(std::make_shared<storageAutoDelete>(bucket_, cleanup_clock)) {
  // A random start: offers of one device never repeat a relay number,
  // across restarts too (the name's random part makes sure of it anyway).
  std::string r = chunkrelay::range_transfer::NewRelayKey();
  uint32_t v = 0;
  // Bytes 01 02 03 04 give 0x01020304; the first number handed out is one more.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(r[i]);
  relayID_.store(v);
}

r2RelayFactory::~r2RelayFactory() { (void)Close(); }

base::Status r2RelayFactory::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    // From here on, new calls of AddNewIP and check return early. The lock is let go before the
    // waits, since a probe takes mu_ to finish and would otherwise deadlock with Wait.
    closed_ = true;
  }
  storage_->Stop();
  tasks_.Wait();
  return base::Ok();
}

// Empty until a probe has succeeded; an address from the cache or from the other side does not
// count.
std::string r2RelayFactory::GetOneIP() {
  std::lock_guard g(mu_);
  return usingIP_;
}

base::Result<easyrsync::RsyncRelayReq> r2RelayFactory::CreateRelayReq() {
  easyrsync::RsyncRelayReq req;
  req.RelayIP = GetOneIP();
  req.RelayID = NextRelayID();
  req.Tick = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Carries the bucket's name, which CreateReceiver compares with its own.
  req.Account = settings_.bucket;
  // Drawn apart from the sealing key below: the name is visible in the bucket and must reveal
  // nothing of the key.
  std::string name = relayHex(chunkrelay::range_transfer::NewRelayKey().substr(0, kNameRandomBytes));
  // The day is whole days since the epoch: tick 86399 gives 0, 86400 gives 1. Any change of this
  // form must be made in splitRelayOffer too.
  req.PathPrefix = std::to_string(req.Tick / 86400) + "/" + deviceID_ + "/" + std::to_string(req.RelayID) + "-" +
                   name + "#" + relayHex(chunkrelay::range_transfer::NewRelayKey());
  return req;
}

// Takes over file, so a refused offer has to close it here. The sender gets storage_, not bucket_,
// so that its uploads are queued for removal.
base::Result<std::unique_ptr<easyrsync::RelaySender>> r2RelayFactory::CreateSender(
    fs::FilePtr file, const easyrsync::RsyncRelayReq& offer, int64_t size) {
  auto split = splitRelayOffer(offer.PathPrefix);
  if (!split) {
    (void)file->Close();
    return base::Fail(split.error());
  }
  return std::unique_ptr<easyrsync::RelaySender>(std::make_unique<chunkrelay::range_transfer::Sender>(
      std::move(file), storage_, split->first, size, clock_, split->second));
}

// syn stays the caller's and is not closed when the offer is refused.
base::Result<std::unique_ptr<easyrsync::RelayReceiver>> r2RelayFactory::CreateReceiver(
    fs::File& syn, const easyrsync::RsyncRelayReq& offer, int64_t size) {
  if (offer.Account != settings_.bucket) return base::Fail("invalid account");
  auto split = splitRelayOffer(offer.PathPrefix);
  if (!split) return base::Fail(split.error());
  return std::unique_ptr<easyrsync::RelayReceiver>(std::make_unique<chunkrelay::range_transfer::Receiver>(
      syn, storage_, split->first, size, clock_, split->second));
}

void r2RelayFactory::AddNewIP(const std::string& ip) {
  MeasureDial dial;
  {
    std::lock_guard g(mu_);
    // Once this side has probed successfully, its own result outranks offers.
    if (haveTest_ || closed_) return;
    dial = measureDial_;
  }
  auto [current, changed] = storage_->EndpointIP();
  if (ip.empty() || ip == current) return;
  // An unset time means no switch yet, so the first offer need not wait. Four minutes after a
  // switch an offer is dropped, after six it is measured.
  if (changed != base::TimePoint{} && clock_.Now() - changed < kAddressSettle) return;
  std::string bytes = ipBytes(ip);
  if (bytes.empty()) return;
  // Dialling happens in a task so that the caller is not held up; an address that does not answer
  // changes nothing.
  tasks_.Go([this, ip, bytes, dial = std::move(dial)] {
    auto [ok, mean] = chunkrelay::r2::Tcping(bytes, dial);
    if (ok) storage_->ChangeEndpointIP(ip, mean);
  });
}

void r2RelayFactory::check() {
  Probe probe;
  {
    std::lock_guard g(mu_);
    Log().Debugln("setting up cfip, checking=", checking_);
    // haveTest_ is not looked at, so a later check measures again even after a success.
    if (checking_ || closed_ || (!settings_.probe_edges && !probe_)) return;
    checking_ = true;
    probe = probe_;
  }
  tasks_.Go([this, probe = std::move(probe)] {
    // The cached address serves while the probe runs, but is not offered to the other side.
    if (auto cached = findcfips::FindExists(cacheDir_); cached && !cached->empty()) {
      storage_->ChangeEndpointIP(cached->front(), 0s);
    }
    auto find = [&]() -> base::Result<std::vector<std::string>> {
      if (probe) return probe();
      chunkrelay::r2::Options o;
      if (!settings_.endpoint_domain.empty()) o.endpointDomain = settings_.endpoint_domain;
      o.port = settings_.port;
      chunkrelay::r2::Downloader tester(settings_.bucket, settings_.account, settings_.key_id, settings_.secret, o);
      return findcfips::FindIPs(cacheDir_, false, &tester);
    };
    auto ips = find();
    Log().Debugln("cfip resolver, ips=", ips ? ips->size() : 0, "err=", ips ? "<nil>" : ips.error().Text());
    // Switched before usingIP_ is set, so the endpoint has been told of an address before GetOneIP
    // reports it.
    if (ips && !ips->empty()) storage_->ChangeEndpointIP(ips->front(), 0s);
    std::lock_guard g(mu_);
    // Cleared after a failure too, or no later check could probe. The earlier address and
    // haveTest_ then stay as they were.
    checking_ = false;
    if (ips && !ips->empty()) {
      haveTest_ = true;
      usingIP_ = ips->front();
    }
  });
}

}  // namespace quillora::app

namespace quillora::app {

void AppBase::setupRelayFactory() {
  RelayBucketSettings s = opts_.relay;
  if (!s.Complete()) {
    // The program's settings come from its environment.
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    // The bucket keeps its configured name when the variable is unset, while the three values
    // below are replaced even by empty ones.
    if (auto b = env("QUILLORA_RELAY_BUCKET"); !b.empty()) s.bucket = b;
    s.account = env("QUILLORA_RELAY_ACCOUNT");
    s.key_id = env("QUILLORA_RELAY_KEY_ID");
    s.secret = env("QUILLORA_RELAY_SECRET");
  }
  if (!s.Complete()) return;
  auto f = r2RelayFactory::New(opts_.device_id, s, opts_.cache_dir, clock_, opts_.relay_clock);
  Log().Debugln("createRelayFactory err=", f ? "<nil>" : f.error().Text());
  // A failure is only logged; the app goes on without a relay.
  if (!f) return;
  relay_ = std::move(*f);
  relay_->Start(ctx_.first);
  // The download service keeps its chunk files in the cache folder; an
  // instance without one has no relayed downloads.
  if (opts_.cache_dir.empty()) return;
  // Holds a reference to *relay_ and shares its storage, so relay_ must outlive it.
  relay_downloader_ =
      std::make_unique<r2RelayDownloader>(*this, *relay_, relay_->StoragePtr(), opts_.cache_dir + "/cdnpool", clock_);
  relay_downloader_->Start(ctx_.first);
}

}  // namespace quillora::app
