// The explorer tests' shared fixture: a user's roots as folders of a
// scratch directory, the test device as the application (client role by
// default, its local-access hook answering from a set of addresses) and
// the explorer built over them with newDeviceExplorer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "device/explorer.h"
#include "easyrsync/wiretest.h"
#include "lib/base/context.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::device::explorertest {

namespace td = tests::testdevice;
using easyrsync::wiretest::Exists;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;

inline constexpr std::string_view kDeviceId = "TD000001";
inline constexpr std::string_view kUser = "user-token-1";
// The address of a local caller in these tests.
inline constexpr std::string_view kLocalAddr = "127.0.0.1:50000";

class ExplorerFixture : public ::testing::Test {
 protected:
  // Roots are folders named after them in the scratch folder; "private"
  // and "dl" always, plus what a test adds before Build().
  void SetUp() override {
    auto d = td::TestDevice::New(td::Options{.device_id = std::string(kDeviceId)});
    ASSERT_TRUE(d) << d.error().Text();
    app_ = std::move(*d);
    resolver_.admin_user_token = "admin-token";
    app_->SetPathResolver(&resolver_);
    AddRoot("private");
    AddRoot("dl");
  }
  void TearDown() override {
    ex_.reset();
    if (app_) (void)app_->Close();
  }

  // A root named name over the folder rel of the scratch folder (rel
  // defaults to name), made on disk.
  void AddRoot(const std::string& name, std::string rel = "") {
    if (rel.empty()) rel = name;
    const std::string abs = tmp_ / rel;
    std::filesystem::create_directories(abs);
    sdkbase::message::DeviceRoot r;
    r.Name = name;
    r.AbsPath = abs;
    r.DisplayName = name;
    roots_[name] = r;
  }
  void SetRole(api::DeviceType t) { role_ = t; }
  void Build(bool recycle = false) {
    // The test device's role is fixed at construction; make a new one
    // when the test asks for another role.
    if (role_ != app_->DeviceType()) {
      (void)app_->Close();
      auto d = td::TestDevice::New(td::Options{.device_id = std::string(kDeviceId), .device_type = role_});
      ASSERT_TRUE(d) << d.error().Text();
      app_ = std::move(*d);
      app_->SetPathResolver(&resolver_);
    }
    ex_ = newDeviceExplorer(kUser, roots_, recycle, *app_);
    ASSERT_TRUE(ex_);
  }

  // '/<device id>/<root><rest>'.
  static std::string P(std::string_view root, std::string_view rest = "") {
    return "/" + std::string(kDeviceId) + "/" + std::string(root) + std::string(rest);
  }
  // The absolute path of rel inside root.
  std::string Abs(const std::string& root, std::string_view rel = "") const {
    std::string a = roots_.at(root).AbsPath;
    if (!rel.empty()) a += "/" + std::string(rel);
    return a;
  }
  // A request context from remote address addr: through the local
  // listener from this computer for kLocalAddr, else over a peer link.
  static base::ContextPtr From(std::string_view addr) {
    base::OriginKind k = addr == kLocalAddr ? base::OriginKind::kLocal : base::OriginKind::kPeer;
    return base::WithOrigin(base::Background(), {k, std::string(addr), {}});
  }
  static base::ContextPtr Local() { return From(kLocalAddr); }
  static base::ContextPtr Remote() { return From("203.0.113.7:4000"); }

  TempDir tmp_;
  td::PathResolverDouble resolver_;
  std::unique_ptr<td::TestDevice> app_;
  api::RootMap roots_;
  api::DeviceType role_ = api::DeviceType::DeviceTypeShare;
  std::shared_ptr<DeviceExplorer> ex_;
};

}  // namespace quillora::device::explorertest
