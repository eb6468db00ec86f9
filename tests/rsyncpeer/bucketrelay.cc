/*
 * Wraps the application's relay factory so that the byte counts its transfers report also reach
 * this node's totals and its event hook, and sets up a throwaway S3 bucket for tests to relay
 * through. Each sender or receiver comes back inside a thin wrapper that swaps the job's counter
 * for a counting one when the transfer starts. A bucket's settings pass between processes as a
 * JSON file. The test bucket has to start its server before it can write that file, because the
 * port is known only then.
 */
#include "tests/rsyncpeer/bucketrelay.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/relayfactory.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/base/clock.h"
#include "lib/tlsconn/testing_util.h"
#include "utils/randstring.h"

namespace quillora::tests::rsyncpeer {

namespace r2 = chunkrelay::r2;

namespace {

// The three parts join into the virtual host name relay.acct.r2.test, which serves as the server's
// host and as the name on its certificate.
constexpr char kBucket[] = "relay";
constexpr char kAccount[] = "acct";
constexpr char kDomain[] = "r2.test";

// Passes every byte on to the job's counter and to the node's count.
class countedSender final : public easyrsync::RelaySender {
 public:
  // The wrap function is not used here. It runs on each SendFile call, around the counter that
  // call was given.
  countedSender(std::unique_ptr<easyrsync::RelaySender> inner, std::function<easyrsync::ByteCounter(easyrsync::ByteCounter)> wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
  base::Status Close() override { return inner_->Close(); }
  int64_t DoneOffset(bool check) override { return inner_->DoneOffset(check); }
  base::Status SendFile(const base::ContextPtr& ctx, int64_t start, easyrsync::ByteCounter counter) override {
    return inner_->SendFile(ctx, start, wrap_(std::move(counter)));
  }

 private:
  std::unique_ptr<easyrsync::RelaySender> inner_;
  std::function<easyrsync::ByteCounter(easyrsync::ByteCounter)> wrap_;
};

class countedReceiver final : public easyrsync::RelayReceiver {
 public:
  countedReceiver(std::unique_ptr<easyrsync::RelayReceiver> inner,
                  std::function<easyrsync::ByteCounter(easyrsync::ByteCounter)> wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
  base::Status Close() override { return inner_->Close(); }
  std::pair<int64_t, int64_t> DoneOffset() override { return inner_->DoneOffset(); }
  base::Status ReceiveFile(const base::ContextPtr& ctx, int64_t start, easyrsync::ByteCounter counter) override {
    return inner_->ReceiveFile(ctx, start, wrap_(std::move(counter)));
  }

 private:
  std::unique_ptr<easyrsync::RelayReceiver> inner_;
  std::function<easyrsync::ByteCounter(easyrsync::ByteCounter)> wrap_;
};

}  // namespace

base::Result<app::RelayBucketSettings> ReadBucketSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("relay settings: cannot read " + path);
  // With exceptions turned off, malformed JSON comes back as a discarded value, so it ends in the
  // same error as a file holding an array or a number.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("relay settings: " + path + " holds no JSON object");
  app::RelayBucketSettings s;
  // A missing bucket or port keeps the default from the settings type. The other fields fall back
  // to an empty string, and Complete then decides whether enough is there.
  s.bucket = j.value("bucket", s.bucket);
  s.account = j.value("account", "");
  s.key_id = j.value("keyId", "");
  s.secret = j.value("secret", "");
  s.endpoint_domain = j.value("domain", "");
  s.port = j.value("port", s.port);
  s.roots_pem = j.value("rootsPem", "");
  s.pin_ip = j.value("pin", "");
  s.probe_edges = false;
  if (!s.Complete()) return base::Fail("relay settings: " + path + " lacks the account, key id or secret");
  return s;
}

base::Status WriteBucketSettings(const std::string& path, const app::RelayBucketSettings& s) {
  const nlohmann::json j = {{"bucket", s.bucket}, {"account", s.account},     {"keyId", s.key_id},
                            {"secret", s.secret}, {"domain", s.endpoint_domain}, {"port", s.port},
                            {"rootsPem", s.roots_pem}, {"pin", s.pin_ip}};
  const std::string text = j.dump();
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the secret
  // is not written through one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("relay settings: " + path + ": " + std::strerror(errno));
  // A short write counts as a failure and is not continued. The descriptor is closed either way,
  // and an error from close also fails the call.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0) ok = false;
  if (!ok) return base::Fail("relay settings: cannot write " + path);
  return base::Ok();
}

// --- BucketRelay

base::Result<std::shared_ptr<BucketRelay>> BucketRelay::New(const std::string& deviceId,
                                                            const app::RelayBucketSettings& s,
                                                            const base::ContextPtr& ctx,
                                                            std::function<void(int64_t)> events) {
  // Works on a copy so that edge probes are off whatever the caller set. The empty cache folder
  // below depends on that.
  app::RelayBucketSettings settings = s;
  settings.probe_edges = false;
  // No cache folder: without edge probes nothing is kept there.
  auto f = app::r2RelayFactory::New(deviceId, settings, "", base::RealClock());
  if (!f) return base::Fail(f.error());
  (*f)->Start(ctx);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<BucketRelay>(new BucketRelay(std::move(*f), std::move(events)));
}

BucketRelay::~BucketRelay() { (void)inner_->Close(); }

// Builds the counter handed to the inner transfer. A report of 4096 with up set adds 4096 to up_,
// then calls the job's counter, then events_, so both totals are current when the hook runs.
// Either callback may be empty. The function holds a bare pointer to this relay, so no transfer
// may report bytes after the relay is destroyed.
easyrsync::ByteCounter BucketRelay::counted(easyrsync::ByteCounter c, bool up) {
  return [this, c = std::move(c), up](int64_t n) {
    (up ? up_ : down_).fetch_add(n);
    if (c) c(n);
    if (events_) events_(n);
  };
}

base::Result<std::unique_ptr<easyrsync::RelaySender>> BucketRelay::CreateSender(fs::FilePtr file,
                                                                               const easyrsync::RsyncRelayReq& offer,
                                                                               int64_t size) {
  auto s = inner_->CreateSender(std::move(file), offer, size);
  // A failure from the inner factory goes back as it is. Only a real sender gets wrapped.
  if (!s) return s;
  return std::unique_ptr<easyrsync::RelaySender>(
      std::make_unique<countedSender>(std::move(*s), [this](easyrsync::ByteCounter c) { return counted(std::move(c), true); }));
}

base::Result<std::unique_ptr<easyrsync::RelayReceiver>> BucketRelay::CreateReceiver(
    fs::File& syn, const easyrsync::RsyncRelayReq& offer, int64_t size) {
  auto r = inner_->CreateReceiver(syn, offer, size);
  if (!r) return r;
  return std::unique_ptr<easyrsync::RelayReceiver>(std::make_unique<countedReceiver>(
      std::move(*r), [this](easyrsync::ByteCounter c) { return counted(std::move(c), false); }));
}

// --- TestBucket

base::Result<std::unique_ptr<TestBucket>> TestBucket::New(TestBucketOptions o) {
  // From here on an early return destroys the half-built bucket, and its destructor cleans up.
  // dir_ is set only once mkdtemp has succeeded, so a failure there leaves no path to remove.
  std::unique_ptr<TestBucket> b(new TestBucket());
  // Filling in a direct call means that opts_.run can be called without a check, here and in Stop.
  if (!o.run) o.run = [](const std::function<void()>& f) { f(); };
  b->opts_ = std::move(o);
  std::string t = "/tmp/rsyncpeer-bucket-XXXXXX";
  if (!::mkdtemp(t.data())) return base::Fail("no temporary folder");
  b->dir_ = t;
  tlsconn::testing::Pki pki;
  const std::string host = std::string(kBucket) + "." + kAccount + "." + kDomain;
  if (!pki.MakeCa("ca") || !pki.MakeCert("bucket", "ca", host, "DNS:" + host)) {
    return base::Fail("cannot make the bucket's certificate (openssl)");
  }
  const r2::Credentials creds{utils::RandStringRunes(32), utils::RandStringRunes(64)};
  b->opts_.run([&] {
    b->stand_ = std::make_unique<r2::testing::S3Stand>(pki.Pem("bucket"), pki.Key("bucket"), host, creds,
                                                       b->opts_.host + ":0");
  });
  auto& s = b->settings_;
  s.bucket = kBucket;
  s.account = kAccount;
  s.key_id = creds.accessKeyId;
  s.secret = creds.secretAccessKey;
  s.endpoint_domain = kDomain;
  s.port = b->stand_->Port();
  s.roots_pem = pki.Pem("ca");
  // Names under .test have no public DNS entry, so the settings carry the address next to the host
  // name.
  s.pin_ip = b->opts_.host;
  s.probe_edges = false;
  if (auto st = WriteBucketSettings(b->SettingsFile(), s); !st) return base::Fail(st.error());
  return b;
}

// The server stops before its folder goes. The error_code form of remove_all reports a failed
// removal without throwing, which a destructor must not do.
TestBucket::~TestBucket() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TestBucket::Stop() {
  // The server is destroyed through the same run hook that created it. A second call finds stand_
  // null and does nothing, so the destructor may follow an explicit Stop.
  if (stand_) opts_.run([&] { stand_.reset(); });
}

size_t TestBucket::Objects() {
  if (!stand_) return 0;
  std::lock_guard lk(stand_->mu);
  return stand_->objects.size();
}

std::string TestBucket::ObjectNames() {
  if (!stand_) return "";
  std::lock_guard lk(stand_->mu);
  std::string out;
  // An object named "a" that holds 3 bytes is listed as "a (3 bytes) ".
  for (const auto& [k, v] : stand_->objects) out += k + " (" + std::to_string(v.size()) + " bytes) ";
  return out;
}

size_t TestBucket::MostObjects() {
  if (!stand_) return 0;
  std::lock_guard lk(stand_->mu);
  return stand_->mostObjects;
}

// Gives 0 once the server has stopped, so a test that checks this count must read it before Stop.
int TestBucket::BadSignatures() {
  if (!stand_) return 0;
  std::lock_guard lk(stand_->mu);
  return stand_->badSignatures;
}

}  // namespace quillora::tests::rsyncpeer
