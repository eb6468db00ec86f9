// The mount check against smbd on port 445 of a host of the network lab,
// from another host: the right password passes, a wrong one and a host
// with nothing on 445 fail.
#include <gtest/gtest.h>

#include "smbfs/smbfs.h"
#include "smbfs/testsmbd_test.h"
#include "tests/netlab/netlab.h"

namespace quillora::smbfs {
namespace {

TEST(CheckMountLab, Port445OfALabHost) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  tests::netlab::Lab lab("CheckMountLab.Port445OfALabHost");
  auto& nas = lab.AddPublicHost("nas");
  auto& pc = lab.AddPublicHost("pc");
  auto& empty = lab.AddPublicHost("empty");
  std::string why;
  auto smbd = nas.Thread().Run([&] { return testing::TestSmbd::Start(&why, 445, nas.Address()); });
  if (!smbd) GTEST_SKIP() << "smbd not available: " << why;
  struct Case {
    const char* name;
    std::string host, password;
    bool ok;
  } cases[] = {
      {"right password", nas.Address(), smbd->password, true},
      {"wrong password", nas.Address(), "not the password", false},
      {"no listener", empty.Address(), smbd->password, false},
  };
  for (const auto& c : cases) {
    auto st = pc.Thread().Run([&] { return CheckMount(c.host, smbd->user, c.password, std::chrono::seconds(15)); });
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << ": " << (st ? "passed" : st.error().Text());
  }
  nas.Thread().Run([&] { smbd.reset(); });
}

}  // namespace
}  // namespace quillora::smbfs
