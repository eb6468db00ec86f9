#include "lib/objstore/http.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::objstore::detail {

namespace {
void pipe(base::Conn& from, base::Conn& to) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}
}  // namespace

class DialPump {
 public:
  DialPump(DialFunc dial, std::string target) : dial_(std::move(dial)), target_(std::move(target)) {}
  base::Status Start() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) return base::Fail(l.error());
    ln_ = *l;
    tasks_.Go([this] { accept(); });
    return base::Ok();
  }
  ~DialPump() {
    (void)ln_->Close();
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& c : open_) (void)c->Close();
    }
    tasks_.Wait();
  }
  std::string Addr() const { return ln_->ListenAddr().address; }

 private:
  void track(const base::ConnPtr& c) {
    std::lock_guard lk(mu_);
    if (closed_) (void)c->Close();
    open_.push_back(c);
  }
  void accept() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      base::ConnPtr in = *c;
      track(in);
      tasks_.Go([this, in] {
        auto out = dial_(base::Background(), target_);
        if (!out) {
          (void)in->Close();
          return;
        }
        base::ConnPtr o = *out;
        track(o);
        std::thread back([in, o] {
          pipe(*in, *o);
          (void)in->Close();
          (void)o->Close();
        });
        pipe(*o, *in);
        (void)in->Close();
        (void)o->Close();
        back.join();
      });
    }
  }

  DialFunc dial_;
  std::string target_;
  base::ListenerPtr ln_;
  std::mutex mu_;  // guards open_, closed_
  std::vector<base::ConnPtr> open_;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

base::Result<std::shared_ptr<HttpClient>> HttpClient::New(const std::string& dialName, const std::string& target) {
  httpclient::Options o;
  o.roots = RootStore();
  o.no_proxy = true;
  o.max_body = 256 << 20;
  o.connect_timeout = std::chrono::seconds(30);
  o.protocols = "http,https";
  std::shared_ptr<DialPump> pump;
  if (!dialName.empty()) {
    DialFunc dial = DialerFor(dialName);
    if (!dial) return base::Fail("no dialer for connection " + dialName);
    pump = std::make_shared<DialPump>(std::move(dial), target);
    if (auto st = pump->Start(); !st) return base::Fail(st.error());
    o.connect_to = pump->Addr();
  }
  auto c = std::make_shared<HttpClient>(HttpClient{httpclient::Client(o), pump});
  return c;
}

HttpClient::~HttpClient() = default;

void HttpClient::Bind(httpclient::Request& r, const base::ContextPtr& ctx) {
  if (!ctx) return;
  r.cancel = std::shared_ptr<const base::StopSignal>(ctx, &ctx->Done());
  if (auto d = ctx->Deadline()) {
    auto left = *d - base::RealClock().Now();
    r.timeout = std::max<base::Duration>(std::chrono::duration_cast<base::Duration>(left), std::chrono::milliseconds(1));
  }
}

std::string Redact(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return std::string(url);
  size_t hostEnd = url.find('/', s + 3);
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string_view::npos || at < s) return std::string(url);
  return std::string(url.substr(0, s + 3)) + std::string(url.substr(at + 1));
}

}  // namespace quillora::objstore::detail
