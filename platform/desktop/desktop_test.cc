#include "platform/desktop/desktop.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quillora::platform::desktop {
namespace {

TEST(LoginItem, ExecQuotesTheProgramAndAddsAboot) {
  struct Case {
    std::string program, exec;
  } cases[] = {
      {"/opt/q/Quillora", "Exec=\"/opt/q/Quillora\" -aboot\n"},
      {"/home/a b/Quillora", "Exec=\"/home/a b/Quillora\" -aboot\n"},
      {"/x/$HOME`id`\"q\"/Q", "Exec=\"/x/\\$HOME\\`id\\`\\\"q\\\"/Q\" -aboot\n"},
      {"/x/100%/Q", "Exec=\"/x/100%%/Q\" -aboot\n"},
      {"/x\\y/Q", "Exec=\"/x\\\\\\\\y/Q\" -aboot\n"},
  };
  for (const auto& c : cases) {
    std::string text = LoginItemText("Quillora", c.program);
    EXPECT_NE(text.find(c.exec), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Quillora\n", 0), 0u) << text;
  }
}

// The window stand-in runs xdg-open from PATH; when it is missing or fails,
// the URL is printed for the user.
TEST(Window, XdgOpenFromPathElseTheUrlIsPrinted) {
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / "desktop-window-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  auto script = [&](const std::string& body) {
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
  };
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);

  script("printf '%s' \"$1\" >'" + dir + "/url'");
  testing::internal::CaptureStdout();
  // Given as one argument, never read by a shell.
  EXPECT_TRUE(OpenWindow("http://127.0.0.1:1/?a=1;touch " + dir + "/pwned"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::ifstream in(dir + "/url");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "http://127.0.0.1:1/?a=1;touch " + dir + "/pwned");
  EXPECT_FALSE(fs::exists(dir + "/pwned"));

  script("exit 3");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(OpenWindow("http://127.0.0.1:2/"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open http://127.0.0.1:2/ in a browser\n");

  fs::remove(dir + "/xdg-open");
  setenv("PATH", dir.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(OpenWindow("http://127.0.0.1:3/"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open http://127.0.0.1:3/ in a browser\n");

  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillora::platform::desktop
