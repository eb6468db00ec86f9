// A client A whose SMB and SFTP servers only the storage B reaches, for the
// drive tests and benchmarks: a network lab with the cloud, A, B and a
// server host, smbd and sshd on the server host (B refuses to proxy to its
// own addresses, so they sit beside it rather than on it), A's traffic to
// that host rejected by A's own rules, B an `appnode` process, A a node in
// this process signed in as the pair's user. A's work must run on its
// host's task (a->Thread()): the namespace is that task's.
//
//   std::string skip;
//   auto l = DriveLab::Start("Suite.Test", &skip);
//   if (!l && !skip.empty()) GTEST_SKIP() << skip;
//   ASSERT_TRUE(l) << l.error().Text();
//   (*l)->ha->Thread().Run([&] { auto t = (*l)->Transport(); ... });
#pragma once

#include <memory>
#include <string>

#include "app/api/explorer.h"
#include "lib/base/error.h"
#include "sftp/testsshd_test.h"
#include "smbfs/testsmbd_test.h"
#include "tests/appnode/node.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"

namespace quillora::tests::appnode {

struct DriveLab {
  std::unique_ptr<netlab::Lab> lab;
  netlab::Host *pub = nullptr, *ha = nullptr, *hb = nullptr, *hs = nullptr;
  std::unique_ptr<sftp::testing::TestSshd> sshd;
  std::unique_ptr<smbfs::testing::TestSmbd> smbd;
  std::string id_dir;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::unique_ptr<NodeProcess> b;
  std::unique_ptr<Node> a;

  // Builds the lab named after `name`. When the lab or a server cannot run
  // here (no root, a tool missing), *skip says why and the result is an
  // error; any other error is a failure.
  static base::Result<std::unique_ptr<DriveLab>> Start(const std::string& name, std::string* skip);
  // Stops A on its task, then B, the servers and the cloud.
  ~DriveLab();

  // A's transport to B for the pair's user (call on A's task).
  std::shared_ptr<app::api::VirtualTransport> Transport() const;
  // The SFTP server's port.
  std::string SftpPort() const { return sshd->addr.substr(sshd->addr.rfind(':') + 1); }
};

}  // namespace quillora::tests::appnode
