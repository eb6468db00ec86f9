// A client and a storage of one user on a fake cloud of their own: the
// storage B in an `appnode` process (with an echo server on its loopback),
// the client A in the caller's process, signed in. For the two-process
// tests and benchmarks.
//
//   auto p = StartPair();
//   ASSERT_TRUE(p) << p.error().Text();
//   (*p)->a->app->DialProxy(ctx, type, kPairStorage, kPairUser, "tcp", (*p)->b->echo);
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/appnode/node.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"

namespace quillora::tests::appnode {

inline const std::string kPairUser = "u-1";
inline const std::string kPairSession = "sid-1";
inline const std::string kPairStorage = "NAS1";
inline const std::string kPairClient = "PC1";

// One user with a live session; the storage (no serial) and the client.
nlohmann::json PairSeed();

// The folder of the devices' client identity made for the cloud at id
// (server.crt, base.key.pem, cacert.pem), taken by this process too.
base::Result<std::string> UseDeviceIdentity(const fakecloud::Identity& id);

struct Pair {
  std::string dir;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::unique_ptr<NodeProcess> b;
  std::unique_ptr<Node> a;
  ~Pair();
  std::string AUrl(const std::string& path) const { return "http://" + a->app->PortAddr().String() + path; }
  std::string BUrl(const std::string& path) const { return "http://" + b->port + path; }
};

// Start it from the thread that lives as long as the pair (the cloud goes
// with the thread that started it).
// helpers: where the storage looks for the media tool and the converter
// first (empty: its root folder).
base::Result<std::unique_ptr<Pair>> StartPair(const std::string& helpers = "");

}  // namespace quillora::tests::appnode
