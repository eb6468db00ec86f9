// A client and a storage of one user that both reach the relay bucket (an
// S3 stand-in of ours), for the relay tests and the big-file download
// benchmark: the storage in an `appnode` process, the client in the
// caller's process, and curl on the client's port.
//
// In the network lab the client sits behind a port-restricted gateway and
// the storage behind a symmetric one, so that no hole is punched and their
// peer link rides one of the fake cloud's relays; the cloud and the bucket
// are public hosts of their own, and what enters and leaves the cloud's
// host is shaped to `peer_mbit` (the bucket is not). On loopback everything
// listens on 127.0.0.1 and the peer link is direct.
//
//   RelayPair p({.lab = true, .name = "RelayLab.Transfers", .peer_mbit = 20});
//   auto st = p.Start();
//   ASSERT_TRUE(st) << st.error().Text();
//   WriteFile(p.StorageRoot() + "/big.bin", data);
//   auto got = p.Get("/filedownload/" + kPairStorage + "/private/big.bin");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/appbase.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/tlsconn/testing_util.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"

namespace quillora::tests::appnode {

struct RelayPairOptions {
  bool lab = false;
  std::string name;   // the lab's name, one per test
  int peer_mbit = 0;  // the cloud's host in the lab; 0: unshaped
  // The client gets the relay settings (the storage always does).
  bool client_relay = true;
  // The clock of the client's relay clean-up; none: real time.
  base::Clock* client_relay_clock = nullptr;
  // Sets the bucket's hooks before anything reaches it.
  std::function<void(chunkrelay::r2::testing::S3Stand&)> bucket_hooks;
};

// What a GET with curl on the client's port brought.
struct Fetched {
  int status = 0;
  int64_t bytes = 0;
  double seconds = 0;  // curl's own count, from the connect to the last byte
  std::string sha256;  // of the body
  std::string why;     // curl's output when it failed
};

class RelayPair {
 public:
  explicit RelayPair(RelayPairOptions o);
  ~RelayPair();
  RelayPair(const RelayPair&) = delete;
  RelayPair& operator=(const RelayPair&) = delete;

  // The cloud, the bucket, the storage, then the client, signed in with
  // its roots set up.
  base::Status Start();

  // The storage's "private" root on disk; the client's root on disk and as
  // a path of the file API ("/PC1/<root>").
  std::string StorageRoot() const;
  const std::string& ClientRoot() const { return clientRoot_; }
  const std::string& ClientRootPath() const { return clientRootPath_; }

  // GET of path (with its query) on the client's port under the pair's
  // session, from the client's host; `follow`: redirects too.
  Fetched Get(const std::string& path, bool follow = false);

  // The client's instance; fn runs on the client's host (its namespace).
  app::AppBase& Client() { return *a_->app; }
  template <typename F>
  auto OnClient(F&& fn) {
    if (ha_) return ha_->Thread().Run(std::forward<F>(fn));
    return fn();
  }

  chunkrelay::r2::testing::S3Stand& Bucket() { return *stand_; }
  // The bucket's endpoint: its host name and the address it listens on,
  // and the CA file its certificate chains to.
  std::string BucketHost() const;
  std::string BucketAddress() const;
  int BucketPort() const { return stand_->Port(); }
  std::string CaFile() const { return pki_.Path("ca.pem"); }
  const app::RelayBucketSettings& Settings() const { return settings_; }
  // The host the bucket runs in (null on loopback).
  netlab::Host* BucketHostNs() { return hbucket_; }
  // The addresses the client's and the storage's connections come from on
  // the public side (their gateways'; "127.0.0.1" on loopback).
  std::string ClientPublicAddress() const { return gwa_ ? gwa_->WanAddress() : "127.0.0.1"; }
  std::string StoragePublicAddress() const { return gwb_ ? gwb_->WanAddress() : "127.0.0.1"; }

  fakecloud::FakeCloud& Cloud() { return *cloud_; }
  const std::string& Dir() const { return dir_; }
  // The storage's output, for failure messages.
  std::string StorageOutput() const;

 private:
  base::Result<std::unique_ptr<Node>> startClient(const std::string& id, bool relay);

  RelayPairOptions o_;
  std::unique_ptr<netlab::Lab> lab_;
  netlab::Host* ha_ = nullptr;
  netlab::Host* hb_ = nullptr;
  netlab::Host* hbucket_ = nullptr;
  netlab::Host* hcloud_ = nullptr;
  netlab::Gateway* gwa_ = nullptr;
  netlab::Gateway* gwb_ = nullptr;
  std::string dir_;
  tlsconn::testing::Pki pki_;
  std::unique_ptr<chunkrelay::r2::testing::S3Stand> stand_;
  app::RelayBucketSettings settings_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<NodeProcess> b_;
  std::unique_ptr<Node> a_;
  std::string clientRoot_, clientRootPath_;
};

// The SHA-256 (hex) of bytes and of a file's bytes ("" when it cannot be
// read).
std::string Sha256Of(std::string_view bytes);
std::string Sha256OfFile(const std::string& path);

}  // namespace quillora::tests::appnode
