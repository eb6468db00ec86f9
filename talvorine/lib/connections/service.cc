#include "talvorine/lib/connections/service.h"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "lib/base/json.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/protocol/hello.h"

namespace talvorine::connections {

namespace {

using namespace std::chrono_literals;

// When each device last showed a warning, process-wide and bounded: the
// oldest device is forgotten when the table is full.
struct warningTable {
  std::unique_ptr<sync::Mutex> mu = sync::NewMutex();
  std::map<DeviceID, base::TimePoint> last;  // guarded by mu
  std::deque<DeviceID> order;                // oldest first; guarded by mu
};

warningTable& deviceWarningBuckets() {
  static warningTable* t = new warningTable();
  return *t;
}

// One token every 15 minutes, room for one: the first warning always shows.
constexpr base::Duration kWarningEvery = 15min;

void forgetWarnings(const DeviceID& id) {
  auto& t = deviceWarningBuckets();
  std::lock_guard lk(*t.mu);
  if (t.last.erase(id) == 0) return;
  std::erase(t.order, id);
}

const base::Error& RootCause(const base::Error& e) {
  const base::Error* r = &e;
  while (const base::Error* c = r->Unwrap()) r = c;
  return *r;
}

base::TimePoint WholeSeconds(base::TimePoint t) {
  return base::TimePoint(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()));
}

void CloseConn(internalConn& c) { (void)c.Close(); }

}  // namespace

// Exposed to listeners.cc through this declaration only.
void forgetDeviceWarnings(const DeviceID& id) { forgetWarnings(id); }

std::string ConnectionStatusJSON(const std::map<std::string, ConnectionStatusEntry>& m) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [addr, e] : m) {
    w.Key(addr).BeginObject();
    w.Key("when").Time(e.When);
    w.Key("error");
    if (e.Error) {
      w.String(*e.Error);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string ListenerStatusJSON(const std::map<std::string, ListenerStatusEntry>& m) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [addr, e] : m) {
    w.Key(addr).BeginObject();
    w.Key("error");
    if (e.Error) {
      w.String(*e.Error);
    } else {
      w.Null();
    }
    for (auto [key, list] : {std::pair{"lanAddresses", &e.LANAddresses}, std::pair{"wanAddresses", &e.WANAddresses}}) {
      w.Key(key).BeginArray();
      for (const auto& a : *list) w.String(a);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::unique_ptr<Service> NewService(config::WrapperPtr cfg, const DeviceID& myID, Model& model, TLSConfig tlsCfg,
                                    Finder* discoverer, std::string bepProtocolName, std::string tlsDefaultCommonName,
                                    events::LoggerPtr evLogger, ServiceOptions opts) {
  return std::make_unique<service>(std::move(cfg), myID, model, std::move(tlsCfg), discoverer,
                                   std::move(bepProtocolName), std::move(tlsDefaultCommonName), std::move(evLogger),
                                   std::move(opts));
}

namespace {

nat::ServiceOptions NatOptions(nat::ServiceOptions o, base::Clock& clock) {
  if (!o.clock) o.clock = &clock;
  return o;
}

}  // namespace

service::service(config::WrapperPtr cfg, const DeviceID& myID, Model& model, TLSConfig tlsCfg, Finder* discoverer,
                 std::string bepProtocolName, std::string tlsDefaultCommonName, events::LoggerPtr evLogger,
                 ServiceOptions opts)
    : cfg_(std::move(cfg)),
      myID_(myID),
      model_(model),
      tlsCfg_(std::move(tlsCfg)),
      discoverer_(discoverer),
      bepProtocolName_(std::move(bepProtocolName)),
      tlsDefaultCommonName_(std::move(tlsDefaultCommonName)),
      evLogger_(std::move(evLogger)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      opts_(std::move(opts)),
      dialers_(opts_.dialers ? *opts_.dialers : dialerFactories()),
      listenerTable_(opts_.listeners ? *opts_.listeners : listenerFactories()) {
  supervisor_ = std::make_unique<svcutil::Supervisor>(String(), svcutil::SpecWithInfoLogger(LogPtr()), clock_);
  connectionStatusMut_ = sync::NewRWMutex();
  limiter_ = std::make_unique<limiter>(myID_, cfg_, clock_);
  natService_ = std::make_unique<nat::Service>(myID_, cfg_, NatOptions(opts_.nat, clock_));
  listenersMut_ = sync::NewRWMutex();

  cfg_->Subscribe(this);
  subscribed_ = true;
  config::Configuration raw = cfg_->RawCopy();
  CommitConfiguration(raw, raw);

  supervisor_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return connect(ctx); },
                                      fmt::format("{}/connect", String())));
  supervisor_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return handle(ctx); },
                                      fmt::format("{}/handle", String())));
  supervisor_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return natService_->Serve(ctx); },
                                      natService_->String()));
  svcutil::OnSupervisorDone(*supervisor_, [this] {
    limiter_->Close();
    if (subscribed_.exchange(false)) cfg_->Unsubscribe(this);
  });
}

service::~service() {
  limiter_->Close();
  if (subscribed_.exchange(false)) cfg_->Unsubscribe(this);
  // Its tasks use everything below; they end before anything goes.
  supervisor_.reset();
}

base::Status service::Serve(const base::ContextPtr& ctx) { return supervisor_->Serve(ctx); }

std::map<std::string, ConnectionStatusEntry> service::ConnectionStatus() {
  std::shared_lock lk(*connectionStatusMut_);
  return connectionStatus_;
}

void service::setConnectionStatus(const std::string& address, const std::optional<base::Error>& err) {
  if (err && RootCause(*err) == base::ErrCanceled()) return;
  ConnectionStatusEntry e;
  e.When = WholeSeconds(clock_.Now());
  if (err) e.Error = err->Text();
  std::lock_guard lk(*connectionStatusMut_);
  connectionStatus_[address] = std::move(e);
}

void service::warningFor(const DeviceID& id, const std::string& msg) {
  auto& t = deviceWarningBuckets();
  base::TimePoint now = clock_.Now();
  std::lock_guard lk(*t.mu);
  auto it = t.last.find(id);
  if (it == t.last.end()) {
    if (t.order.size() >= kWarningDevices) {
      t.last.erase(t.order.front());
      t.order.pop_front();
    }
    t.order.push_back(id);
    t.last[id] = now;
  } else if (now - it->second >= kWarningEvery) {
    it->second = now;
  } else {
    return;
  }
  Log().Warnln(msg);
}

// The accept loop. Hellos run on up to helloTasks tasks at once, so that a
// silent peer holds up only itself; what follows the hello (the model's
// decision, the weighing against an existing connection, the hand-over)
// runs here, one connection at a time, in the order the hellos finished.
//
// The hello tasks take connections from the queue themselves and stay for
// the next one, so that a connection costs no task start and no hand-over
// on its way to its hello; another is started only when a connection is
// taken and none is left idle.
base::Status service::handle(const base::ContextPtr& ctx) {
  const size_t slotsN = static_cast<size_t>(std::max(1, opts_.helloTasks));
  base::Queue<int> slots(slotsN);
  for (size_t i = 0; i < slotsN; i++) slots.TrySend(0);
  base::Queue<helloDone> done(slotsN);
  base::TaskGroup tasks;

  std::mutex gmu;
  size_t greeters = 1, idle = 1;  // hello tasks started, and those waiting; guarded by gmu
  std::function<void()> greeter = [&] {
    while (true) {
      // A connection is taken only while a slot is free; until then its
      // producer waits at the hand-off. One that reaches `done` keeps its
      // slot until handled.
      if (!slots.Receive(*ctx)) return;
      auto c = conns_.Receive(*ctx);
      if (!c) return;
      bool another = false;
      {
        std::lock_guard lk(gmu);
        --idle;
        if (idle == 0 && greeters < slotsN) {
          ++greeters;
          ++idle;
          another = true;
        }
      }
      if (another) {
        try {
          tasks.Go(greeter);
        } catch (const std::system_error& e) {
          // The ones there are carry on.
          Log().Infof("No task for another hello: {}", e.what());
          std::lock_guard lk(gmu);
          --greeters;
          --idle;
        }
      }
      if (!greet(std::move(*c), ctx, done)) slots.TrySend(0);
      std::lock_guard lk(gmu);
      ++idle;
    }
  };
  tasks.Go(greeter);

  while (true) {
    auto d = done.Receive(*ctx);
    if (!d) break;
    accepted(std::move(*d));
    slots.TrySend(0);
  }
  tasks.Wait();
  while (auto d = done.TryReceive()) CloseConn(d->c);
  return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
}

bool service::greet(internalConn c, const base::ContextPtr& ctx, base::Queue<helloDone>& done) {
  // Identify the peer before anything is sent.
  TLSConnectionState st = c.ConnectionState();
  std::optional<DeviceID> remote;
  if (c.ConnType() == connTypeQuilloraClient || c.ConnType() == connTypeQuilloraServer) {
    // The host vouches for the peer by name; without a usable one the
    // connection carries no identity at all.
    if (!st.ServerName.empty()) {
      if (auto id = appext::GetDeviceID(st); id && *id != DeviceID()) remote = *id;
    }
  } else if (st.PeerCertificates.size() == 1) {
    remote = protocol::NewDeviceID(st.PeerCertificates.front());
  }
  if (!remote) {
    CloseConn(c);
    return false;
  }
  if (*remote == myID_) {
    Log().Debugf("Connected to myself ({}) at {}", remote->String(), c.String());
    CloseConn(c);
    return false;
  }

  (void)c.SetDeadline(base::RealClock().Now() + opts_.helloLimit);
  // A stopping service does not wait for a slow peer.
  uint64_t watch = ctx->Done().OnClose([c]() mutable { CloseConn(c); });
  auto hello = protocol::ExchangeHello(c, protocol::HelloMessage(model_.GetHello(*remote)));
  ctx->Done().RemoveOnClose(watch);
  if (!hello) {
    const base::Error& err = hello.error();
    if (err.Is(protocol::ErrOlderProtocol()) || err.Is(protocol::ErrUnknownProtocolVersion())) {
      std::string name = fmt::format("{} ({})", remote->String(), c.RemoteAddr().address);
      warningFor(*remote, fmt::format("Connecting to {}: {}", name, err.Text()));
    } else {
      Log().Infof("Failed to exchange Hello messages with {} at {}: {}", remote->String(), c.String(), err.Text());
    }
    CloseConn(c);
    return false;
  }
  (void)c.SetDeadline(base::TimePoint{});
  internalConn keep = c;
  if (done.Send(helloDone{std::move(c), *remote, std::move(*hello)}, *ctx)) return true;
  CloseConn(keep);
  return false;
}

void service::accepted(helloDone d) {
  internalConn& c = d.c;
  const DeviceID& id = d.remoteID;
  // Weighed, whatever comes of it: the connect loop may dial again.
  struct releaseMark {
    std::shared_ptr<dialMark> m;
    ~releaseMark() {
      if (m) m->Release();
    }
  } weighed{c.mark};
  if (auto s = model_.OnHello(id, c.RemoteAddr(), d.hello); !s) {
    Log().Debugf("Connection from {} at {} ({}) rejected: {}", id.String(), c.RemoteAddr().address, c.Type(),
                 s.error().Text());
    CloseConn(c);
    return;
  }

  // A lower priority number is better; an established connection keeps
  // its place for 10 seconds against an equal one. Two devices dialling
  // each other at once each see the other's connection first: were each to
  // keep its first, each would close the one the other kept, and both
  // would be gone (again at every redial, as the two redial in step). Of
  // two equal ones, both keep the one the device with the smaller ID
  // dialled.
  auto dialledBySmaller = [&](const std::string& type) {
    const bool ours = type.ends_with("-client");
    return ours ? myID_ < id : id < myID_;
  };
  if (auto [existing, ok] = model_.Connection(id); ok && existing) {
    const bool tieWon = existing->Priority() == c.Priority() && dialledBySmaller(c.Type()) &&
                        !dialledBySmaller(existing->Type());
    if (existing->Priority() > c.Priority() || clock_.Now() - existing->Statistics().StartedAt > 10s || tieWon) {
      Log().Debugf("Switching connections {} (existing: {} new: {})", id.String(), existing->String(), c.String());
    } else {
      Log().Infof("Connected to already connected device {} (existing: {} new: {})", id.String(), existing->String(),
                  c.String());
      CloseConn(c);
      return;
    }
  }

  auto [devCfg, exists] = cfg_->Device(id);
  if (!exists) {
    Log().Infof("Device {} removed from config during connection attempt at {}", id.String(), c.String());
    CloseConn(c);
    return;
  }

  auto shared = std::make_shared<internalConn>(c);
  auto lim = limiter_->getLimiters(id, shared, isLAN(c.RemoteAddr()));
  auto passwords = cfg_->FolderPasswords(id);
  protocol::CloseFunc closer = [shared, closed = lim.closed]() {
    closed->Close();
    return shared->Close();
  };
  protocol::ConnectionOptions copts;
  copts.clock = &clock_;
  auto conn = protocol::NewConnection(id, lim.reader, lim.writer, std::move(closer), model_, shared, devCfg.Compression,
                                      passwords, copts);
  // The texts are built only when the line is written: every connection
  // passes here.
  if (Log().DebugEnabled()) Log().Debugf("Established secure connection to {} at {}", id.String(), c.String());
  model_.AddConnection(std::move(conn), d.hello);
}

}  // namespace talvorine::connections
