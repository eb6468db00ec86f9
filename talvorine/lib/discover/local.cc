/*
 * Finds other devices on the LAN through small announcement datagrams and answers lookups from
 * what it has heard. A supervisor runs the beacon, a receiver and a sender as separate tasks. The
 * receiver decodes each datagram, uses its source to turn the announced addresses into dialable
 * ones, and stores them in the cache that Lookup reads. A device that counts as new also raises an
 * event and wakes the sender through a queue; otherwise the sender goes by a timer. The wire
 * format is encoded and decoded by hand, with bounds checked here, since a datagram can come from
 * any host on the network.
 */
#include "talvorine/lib/discover/local.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lib/base/queue.h"
#include "lib/base/quote.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::discover {

namespace {

// Read again at each registration that has no limit of its own, so a change also reaches finders
// that are already running.
std::atomic<size_t> maxLocalDevices{kDefaultMaxLocalDevices};

// --- the Announce wire format

size_t VarintSize(uint64_t v) {
  // Starts at one because zero still takes a byte. For 300 the loop runs once (300 >> 7 is 2),
  // giving 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Writes seven bits a byte, lowest first, with the high bit set on every byte but the last: 300
// gives 0xAC (0x2C plus 0x80), then 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

const base::Error& ErrIntOverflow() {
  static const base::Error e("proto: integer overflow");
  return e;
}
const base::Error& ErrInvalidLength() {
  static const base::Error e("proto: negative length found during unmarshaling");
  return e;
}
const base::Error& ErrUnexpectedEndOfGroup() {
  static const base::Error e("proto: unexpected end of group");
  return e;
}

// Reads a varint at data[i...]; i moves past it.
base::Result<uint64_t> ReadVarint(std::string_view data, size_t& i) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use the shifts 0 to 63, so an eleventh fails here. This comes before the
    // end-of-data check: ten bytes that all ask for more are an overflow even where the data
    // stops.
    if (shift >= 64) return base::Fail(ErrIntOverflow());
    if (i >= data.size()) return base::Fail(base::ErrUnexpectedEOF());
    uint8_t b = static_cast<uint8_t>(data[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// A length-delimited value's bounds after its length at data[i...].
base::Result<std::string_view> ReadBytes(std::string_view data, size_t& i) {
  auto n = ReadVarint(data, i);
  if (!n) return base::Fail(n.error());
  // Lengths from 2^63 up turn negative here. The sum is unsigned because signed overflow is
  // undefined, and is then checked the same way. With i at 2, a length of 5 and 5 bytes of data,
  // post is 7 and the result is an unexpected EOF.
  int64_t len = static_cast<int64_t>(*n);
  if (len < 0) return base::Fail(ErrInvalidLength());
  uint64_t post = static_cast<uint64_t>(i) + static_cast<uint64_t>(len);
  if (static_cast<int64_t>(post) < 0) return base::Fail(ErrInvalidLength());
  if (post > data.size()) return base::Fail(base::ErrUnexpectedEOF());
  std::string_view v = data.substr(i, static_cast<size_t>(len));
  i = static_cast<size_t>(post);
  return v;
}

// The length of the unknown field at the start of data (groups included).
base::Result<size_t> skipField(std::string_view data) {
  // Starts at the field's key, so the result covers key and value. It returns as soon as a field
  // ends with no group open: 3b 40 01 3c opens a group, skips a varint field inside it, closes it
  // and gives 4.
  size_t i = 0;
  int depth = 0;
  while (i < data.size()) {
    auto key = ReadVarint(data, i);
    if (!key) return base::Fail(key.error());
    int wireType = static_cast<int>(*key & 7);
    switch (wireType) {
      case 0: {
        if (auto v = ReadVarint(data, i); !v) return base::Fail(v.error());
        break;
      }
      case 1:
        // May move i past the end of the data. Inside a group the loop then ends in an unexpected
        // EOF; otherwise the caller has to compare the result with its data, as Unmarshal does.
        i += 8;
        break;
      case 2: {
        auto n = ReadVarint(data, i);
        if (!n) return base::Fail(n.error());
        int64_t len = static_cast<int64_t>(*n);
        if (len < 0) return base::Fail(ErrInvalidLength());
        i += static_cast<size_t>(len);
        break;
      }
      case 3:
        depth++;
        break;
      case 4:
        if (depth == 0) return base::Fail(ErrUnexpectedEndOfGroup());
        depth--;
        break;
      case 5:
        i += 4;
        break;
      default:
        return base::Fail(fmt::format("proto: illegal wireType {}", wireType));
    }
    // A huge length added to i can pass the signed range; this catches it before i is used again.
    if (static_cast<int64_t>(i) < 0) return base::Fail(ErrInvalidLength());
    if (depth == 0) return i;
  }
  return base::Fail(base::ErrUnexpectedEOF());
}

// --- addresses

// An IP literal (an IPv6 one may carry a zone); its raw bytes.
std::optional<std::string> IPBytes(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  // IPv4 is tried before a zone is cut off, so a dotted address with a zone is not accepted as an
  // IP.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return std::string(reinterpret_cast<char*>(&a4), 4);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return std::string(reinterpret_cast<char*>(&a6), 16);
  return std::nullopt;
}

bool Unspecified(const std::string& ip) { return ip.find_first_not_of('\0') == std::string::npos; }

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d, so that 12-byte prefix counts as
// IPv4 too.
bool IsIPv4Source(const std::string& host) {
  auto ip = IPBytes(host);
  if (!ip) return false;
  if (ip->size() == 4) return true;
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  return std::memcmp(ip->data(), kMapped, 12) == 0;
}

// A decimal port 0-65535.
std::optional<int> Port(std::string_view p) {
  // At most five digits keep std::stoi within int, and the digits-only check refuses the signs and
  // spaces it would accept.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = std::stoi(std::string(p));
  if (v > 65535) return std::nullopt;
  return v;
}

// The canonical hex dump of data: offset, 16 bytes in hex, the printable
// characters.
std::string HexDump(std::string_view data) {
  std::string out;
  for (size_t off = 0; off < data.size(); off += 16) {
    fmt::format_to(std::back_inserter(out), "{:08x} ", off);
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (off + i < data.size()) {
        uint8_t b = static_cast<uint8_t>(data[off + i]);
        fmt::format_to(std::back_inserter(out), " {:02x}", b);
        chars += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        // As wide as one printed byte, so the text column of a short last row lines up with the
        // rows above.
        out += "   ";
      }
    }
    out += "  |" + chars + "|\n";
  }
  return out;
}

std::string URLStruct(const util::URL& u) {
  return fmt::format("&url.URL{{Scheme:{}, Host:{}, Path:{}, RawQuery:{}}}", base::Quote(u.Scheme),
                     base::Quote(Printable(u.Host)), base::Quote(Printable(u.Path)),
                     base::Quote(Printable(u.RawQuery)));
}

// --- the finder

class localClient final : public FinderService {
 public:
  localClient(const DeviceID& myID, std::string name, AddressListerPtr lister, events::LoggerPtr evLogger,
              beacon::InterfacePtr b, LocalOptions opts)
      : myID_(myID),
        name_(std::move(name)),
        addrList_(std::move(lister)),
        evLogger_(std::move(evLogger)),
        beacon_(std::move(b)),
        clock_(opts.clock ? *opts.clock : base::RealClock()),
        opts_(std::move(opts)) {
    svcutil::Spec spec = svcutil::SpecWithDebugLogger(LogPtr());
    spec.backoff_jitter = svcutil::NoJitter;
    sup_ = std::make_unique<svcutil::Supervisor>("local", spec);
    sup_->Add(beacon_);
    // Both tasks hold a bare this, so the supervisor must not outlive the members they use.
    sup_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return recvAnnouncements(ctx); },
                                 fmt::format("{}/recv", name_)));
    sup_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return sendLocalAnnouncements(ctx); },
                                 fmt::format("{}/sendLocal", name_)));
  }
  // The supervisor goes first, while the beacon, cache and queue its tasks use still exist. It is
  // also declared last, so plain member destruction would keep that order.
  ~localClient() override { sup_.reset(); }

  std::string String() const override { return name_; }
  std::optional<base::Error> Error() override { return beacon_->Error(); }
  std::map<DeviceID, CacheEntry> Cache() override { return cache_.Cache(); }
  base::Status Serve(const base::ContextPtr& ctx) override { return sup_->Serve(ctx); }

  // An unknown or expired device gives an empty list and no error. An entry exactly 90 s old is
  // already left out.
  base::Result<std::vector<std::string>> Lookup(const base::ContextPtr&, const DeviceID& device) override {
    auto [e, ok] = cache_.Get(device);
    if (ok && clock_.Since(e.when) < CacheLifeTime) return e.Addresses;
    return std::vector<std::string>{};
  }

 private:
  base::Status sendLocalAnnouncements(const base::ContextPtr& ctx) {
    // Chosen once per run and repeated in each announcement of that run; receivers take a
    // different value as a restart.
    const int64_t instanceID = opts_.instanceID ? opts_.instanceID() : rand::SecureReader().Int63();
    // The 30-second tick; a tick while the sender is busy is kept for later.
    // The timer may fire (a manual clock's advance on another task) before
    // AfterFunc's result is stored: the callback re-arms it under the lock.
    std::atomic<bool> tickPending{false};
    std::mutex tickMu;
    std::unique_ptr<base::Timer> ticker;  // guarded by tickMu
    std::function<void()> tick = [&] {
      // Set before the wake-up is offered, so a tick that finds the sender busy leaves its mark
      // for the check after the send.
      tickPending = true;
      (void)wake_.TrySend(clock_.Now());
      std::lock_guard lk(tickMu);
      // Null once shutdown has taken the timer out, and then the tick no longer re-arms itself.
      if (ticker) ticker->Reset(BroadcastInterval);
    };
    {
      std::lock_guard lk(tickMu);
      ticker = clock_.AfterFunc(BroadcastInterval, [&] { tick(); });
    }
    std::string pkt;
    base::Status out;
    while (true) {
      pkt.clear();
      // Asked anew each round, so address changes show in the next announcement. The first round
      // runs without waiting for a tick; with no addresses nothing is sent, but the loop goes on.
      std::vector<std::string> addrs = addrList_ ? addrList_->AllAddresses() : std::vector<std::string>{};
      if (!addrs.empty()) {
        pkt.resize(4);
        uint32_t m = htonl(Magic);
        std::memcpy(pkt.data(), &m, 4);
        Announce{myID_, std::move(addrs), instanceID}.MarshalTo(pkt);
        beacon_->Send(pkt);
      }
      // A tick came during this round and its wake-up may have been dropped, so announce again at
      // once instead of waiting up to another 30 s.
      if (tickPending.exchange(false)) continue;
      auto w = wake_.Receive(*ctx);
      if (!w) {
        out = base::Fail(w.error());
        break;
      }
      // The round about to start serves this tick; left set, the flag would cause a second
      // announcement right after it.
      tickPending = false;
    }
    // Stop waits for a running callback, which needs the lock.
    std::unique_ptr<base::Timer> t;
    {
      std::lock_guard lk(tickMu);
      t = std::move(ticker);
    }
    // The callback uses this function's locals by reference, so it must be finished before they go
    // out of scope.
    t->Stop();
    return out;
  }

  base::Status recvAnnouncements(const base::ContextPtr& ctx) {
    // Lives as long as one run of this task. The key is the source with its port.
    std::set<std::string> warned;
    while (true) {
      if (ctx->Done().Closed()) return base::Fail(*ctx->Err());
      auto r = beacon_->Recv();
      if (!r) {
        // The beacon stopped; its context ends too.
        if (ctx->Done().WaitFor(std::chrono::milliseconds(100))) return base::Fail(*ctx->Err());
        continue;
      }
      handle(r->data, r->src.address, warned);
    }
  }

 public:
  // HandleDatagram's warned sources.
  std::set<std::string> fuzzWarned;

  // One datagram from src.
  void handle(std::string_view buf, const std::string& src, std::set<std::string>& warned) {
    if (buf.size() < 4) {
      Log().Debugf("discover: short packet from {}", src);
      return;
    }
    uint32_t magic;
    std::memcpy(&magic, buf.data(), 4);
    magic = ntohl(magic);
    switch (magic) {
      case Magic: {
        Announce pkt;
        if (auto s = pkt.Unmarshal(buf.substr(4)); !s) {
          Log().Debugf("discover: Failed to unmarshal local announcement from {}:\n{}", src, HexDump(buf));
          return;
        }
        Log().Debugf("discover: Received local announcement from {} for {}", src, pkt.ID.String());
        // Broadcasts can come back to their sender; without this the device would register and
        // answer itself.
        if (pkt.ID == myID_) return;
        // Only news is answered. If every announcement were, two devices would keep answering each
        // other without end.
        if (registerDevice(src, pkt)) (void)wake_.TrySend(clock_.Now());
        return;
      }
      case v13Magic:
        if (!warned.contains(src)) {
          Log().Warnf("Incompatible (v0.13) local discovery packet from {} - upgrade that device to connect", src);
          warned.insert(src);
        }
        return;
      default:
        Log().Debugf("discover: Incorrect magic {:x} from {}", magic, src);
    }
  }

  bool registerDevice(const std::string& src, const Announce& device) {
    auto [ce, existsAlready] = cache_.Get(device.ID);
    // Has to be worked out before the entry is overwritten below. With the same instance ID, a
    // device last heard 60 s ago is not new, one last heard 91 s ago is.
    bool isNewDevice = !existsAlready || clock_.Since(ce.when) > CacheLifeTime || ce.instanceID != device.InstanceID;
    Log().Debugln("discover: Registering addresses for", device.ID.String());
    std::vector<std::string> validAddresses = keptAddresses(device.Addresses, src);
    CacheEntry e;
    e.Addresses = validAddresses;
    e.when = clock_.Now();
    e.found = true;
    e.instanceID = device.InstanceID;
    size_t limit = opts_.maxDevices ? opts_.maxDevices : MaxLocalDevices();
    cache_.SetBounded(device.ID, std::move(e), limit, clock_.Now(), CacheLifeTime);
    // Logged after the cache is written, so a subscriber that calls Lookup on the event finds the
    // addresses. The logger may be null.
    if (isNewDevice && evLogger_) {
      auto data = std::make_shared<events::MapData>();
      data->values["device"] = device.ID.String();
      data->values["addrs"] = validAddresses;
      evLogger_->Log(events::DeviceDiscovered, data);
    }
    return isNewDevice;
  }

 private:
  const DeviceID myID_;
  const std::string name_;
  const AddressListerPtr addrList_;
  const events::LoggerPtr evLogger_;
  const beacon::InterfacePtr beacon_;
  // A reference: a clock passed in the options must outlive the finder.
  base::Clock& clock_;
  const LocalOptions opts_;
  // Wakes the sender: a tick, or a discovery that wants an announcement
  // now (dropped unless the sender is idle).
  base::Queue<base::TimePoint> wake_{0};
  cache cache_;
  std::unique_ptr<svcutil::Supervisor> sup_;
};

}  // namespace

void SetMaxLocalDevices(size_t n) { maxLocalDevices = std::max<size_t>(n, 1); }
size_t MaxLocalDevices() { return maxLocalDevices; }

void HandleDatagram(FinderService& local, std::string_view data, const std::string& src) {
  // The cast throws std::bad_cast for a finder of another type. Sources already warned about are
  // remembered across calls, apart from the receiver task's own set.
  auto& l = dynamic_cast<localClient&>(local);
  l.handle(data, src, l.fuzzWarned);
}

// Must match what MarshalTo writes. Two addresses of 19 and 13 bytes and instance ID 300 give 34 +
// 21 + 15 + 3 = 73.
size_t Announce::ProtoSize() const {
  size_t n = 2 + DeviceID::kLen;
  for (const auto& a : Addresses) n += 1 + VarintSize(a.size()) + a.size();
  if (InstanceID != 0) n += 1 + VarintSize(static_cast<uint64_t>(InstanceID));
  return n;
}

void Announce::MarshalTo(std::string& out) const {
  out.reserve(out.size() + ProtoSize());
  // Each key is the field number times 8 plus the wire type: 0x0A is field 1 and 0x12 field 2,
  // both length-delimited, and 0x18 is field 3 as a varint.
  out += '\x0A';
  out += static_cast<char>(DeviceID::kLen);
  out.append(ID.View());
  for (const auto& a : Addresses) {
    out += '\x12';
    AppendVarint(out, a.size());
    out.append(a);
  }
  // Zero is left out, and the decoder's default gives it back. A negative value is written as its
  // unsigned 64-bit form, which takes ten bytes.
  if (InstanceID != 0) {
    out += '\x18';
    AppendVarint(out, static_cast<uint64_t>(InstanceID));
  }
}

std::string Announce::Marshal() const {
  std::string out;
  MarshalTo(out);
  return out;
}

base::Status Announce::Unmarshal(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    // Kept so that an unknown field can be skipped from its key, which skipField reads again.
    size_t pre = i;
    auto key = ReadVarint(data, i);
    if (!key) return base::Fail(key.error());
    int32_t fieldNum = static_cast<int32_t>(*key >> 3);
    int wireType = static_cast<int>(*key & 7);
    if (wireType == 4) return base::Fail("proto: Announce: wiretype end group for non-group");
    if (fieldNum <= 0) return base::Fail(fmt::format("proto: Announce: illegal tag {} (wire type {})", fieldNum, wireType));
    switch (fieldNum) {
      case 1: {
        if (wireType != 2) return base::Fail(fmt::format("proto: wrong wireType = {} for field ID", wireType));
        auto v = ReadBytes(data, i);
        if (!v) return base::Fail(v.error());
        // A longer value is cut to its first kLen bytes; only a shorter one fails. If the field
        // repeats, the last ID wins.
        if (v->size() < DeviceID::kLen) return base::Fail(base::Quote(*v) + ": not enough data");
        auto id = protocol::DeviceIDFromBytes(v->substr(0, DeviceID::kLen));
        if (!id) return base::Fail(id.error());
        ID = *id;
        break;
      }
      case 2: {
        if (wireType != 2) return base::Fail(fmt::format("proto: wrong wireType = {} for field Addresses", wireType));
        auto v = ReadBytes(data, i);
        if (!v) return base::Fail(v.error());
        Addresses.emplace_back(*v);
        break;
      }
      case 3: {
        if (wireType != 0) return base::Fail(fmt::format("proto: wrong wireType = {} for field InstanceID", wireType));
        auto v = ReadVarint(data, i);
        if (!v) return base::Fail(v.error());
        InstanceID = static_cast<int64_t>(*v);
        break;
      }
      default: {
        i = pre;
        auto skippy = skipField(data.substr(i));
        if (!skippy) return base::Fail(skippy.error());
        if (static_cast<int64_t>(*skippy) < 0) return base::Fail(ErrInvalidLength());
        // skipField steps over fixed-width values without looking at the end: 21 01 gives 9 for
        // two bytes of data and fails here.
        if (i + *skippy > data.size()) return base::Fail(base::ErrUnexpectedEOF());
        i += *skippy;
      }
    }
  }
  return base::Ok();
}

std::vector<std::string> keptAddresses(const std::vector<std::string>& announced, const std::string& src) {
  std::vector<std::string> valid;
  for (const auto& addr : announced) {
    auto u = util::ParseURL(addr);
    if (!u) {
      Log().Debugf("discover: Failed to parse address {}: {}", Printable(addr), Printable(u.error().Text()));
      continue;
    }
    auto hp = base::SplitHostPort(u->Host);
    if (!hp) {
      Log().Debugf("discover: Failed to split address {}: {}", Printable(addr), Printable(hp.error().Text()));
      continue;
    }
    auto port = Port(hp->second);
    if (!port) {
      Log().Debugf("discover: Bad port in address {}", Printable(addr));
      continue;
    }
    // Datagrams are unauthenticated: names are never looked up here; the
    // dial resolves them.
    std::optional<std::string> ip;
    // An empty host leaves ip unset and so takes the same path as an unspecified address.
    if (!hp->first.empty()) {
      ip = IPBytes(hp->first);
      if (!ip) {
        Log().Debugf("discover: Accepted address {} verbatim", Printable(addr));
        valid.push_back(addr);
        continue;
      }
    }
    if (!ip || Unspecified(*ip)) {
      auto shp = base::SplitHostPort(src);
      if (!shp || !IPBytes(shp->first)) {
        Log().Debugf("discover: Failed to parse source address {}", Printable(src));
        continue;
      }
      bool srcV4 = IsIPv4Source(shp->first);
      // A scheme bound to one IP version can't be used with a source host of the other; plain tcp
      // takes either.
      if (u->Scheme == "tcp4" && !srcV4) {
        Log().Debugf("discover: Ignoring IPv4 address {} from IPv6 source {}", Printable(addr), src);
        continue;
      }
      if (u->Scheme == "tcp6" && srcV4) {
        Log().Debugf("discover: Ignoring IPv6 address {} from IPv4 source {}", Printable(addr), src);
        continue;
      }
      u->Host = base::JoinHostPort(shp->first, std::to_string(*port));
      Log().Debugf("discover: Reconstructed URL is {}", URLStruct(*u));
      std::string rewritten = u->String();
      Log().Debugf("discover: Replaced address {} in {} to get {}", Printable(hp->first), Printable(addr),
                   Printable(rewritten));
      valid.push_back(std::move(rewritten));
    } else {
      Log().Debugf("discover: Accepted address {} verbatim", Printable(addr));
      valid.push_back(addr);
    }
  }
  return valid;
}

base::Result<FinderServicePtr> NewLocal(const DeviceID& myID, const std::string& address, AddressListerPtr lister,
                                        events::LoggerPtr evLogger, LocalOptions opts) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  std::string name;
  beacon::InterfacePtr b;
  if (!hp->first.empty()) {
    name = "IPv6 local";
    b = opts.newBeacon ? opts.newBeacon(true, address, 0) : beacon::NewMulticast(address);
  } else {
    name = "IPv4 local";
    // Only the broadcast beacon needs the port as a number; the multicast one gets the whole
    // address.
    auto port = Port(hp->second);
    if (!port) return base::Fail(fmt::format("invalid port {}", base::Quote(hp->second)));
    b = opts.newBeacon ? opts.newBeacon(false, address, *port) : beacon::NewBroadcast(*port);
  }
  return std::make_shared<localClient>(myID, std::move(name), std::move(lister), std::move(evLogger), std::move(b),
                                       std::move(opts));
}

}  // namespace talvorine::discover
