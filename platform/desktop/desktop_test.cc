#include "platform/desktop/desktop.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// An xdg-open still running when the wait ends counts as started and is
// reaped once it leaves: no zombie is left behind.
TEST(Window, SlowXdgOpenIsReapedWhenItEnds) {
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / "desktop-slow-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nprintf '%s' $$ >'" << dir << "/pid.tmp'\nmv '" << dir
                                   << "/pid.tmp' '" << dir << "/pid'\nexec sleep 1\n";
  fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(OpenWindow("http://127.0.0.1:4/", std::chrono::milliseconds(50)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  setenv("PATH", old_path.c_str(), 1);

  // Bounded waits: for the script to name itself, then for it to be gone
  // (a zombie keeps its /proc entry, in state Z, until reaped).
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream in(dir + "/pid");
    if (!(in >> pid)) {
      pid = 0;
      usleep(10000);
    }
  }
  ASSERT_GT(pid, 0) << "the fake xdg-open never ran";
  auto state = [&]() -> char {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
  };
  char last = 0;
  for (int i = 0; i < 1000 && (last = state()) != 0; ++i) usleep(10000);
  EXPECT_EQ(last, 0) << "xdg-open " << pid << " still there in state " << last;
  if (last != 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  fs::remove_all(dir);
}


// The unit's ExecStart: the program in double quotes with '"' and '\\'
// escaped and '$', '%' doubled, then -aboot; a relative path or a control
// character is refused.
TEST(LoginUnit, ExecStartQuoting) {
  struct Case {
    std::string program, exec;  // exec empty: refused
  } cases[] = {
      {"/opt/q/Quillora", "ExecStart=\"/opt/q/Quillora\" -aboot\n"},
      {"/home/a b/Quillora", "ExecStart=\"/home/a b/Quillora\" -aboot\n"},
      {"/x/$HOME/%h/\"q\"/Q", "ExecStart=\"/x/$$HOME/%%h/\\\"q\\\"/Q\" -aboot\n"},
      {"/x\\y;z/Q", "ExecStart=\"/x\\\\y;z/Q\" -aboot\n"},
      {"Quillora", ""},
      {"", ""},
      {"/x/a\nExecStartPre=/bin/evil", ""},
      {std::string("/x/a\tb"), ""},
  };
  for (const auto& c : cases) {
    auto text = LoginUnitText("Quillora", c.program);
    if (c.exec.empty()) {
      EXPECT_FALSE(text) << c.program;
      continue;
    }
    ASSERT_TRUE(text) << c.program << ": " << text.error().Text();
    EXPECT_NE(text->find("\n[Service]\nType=simple\n" + c.exec), std::string::npos) << *text;
    EXPECT_NE(text->find("\n[Install]\nWantedBy=default.target\n"), std::string::npos) << *text;
  }
}

// Sets environment variables for a test and puts them back after it.
class Env {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file and link under dir, relative, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Kept at every start under a temporary HOME: without a desktop session
// the enabled systemd user unit (again and again the same, a wrong link
// mended, an autostart entry left from a desktop start removed); with one,
// the autostart entry, and the unit and its link go.
TEST(LoginItem, KeptAsUnitWithoutDesktopAndAsEntryWithOne) {
  namespace fs = std::filesystem;
  std::string home = fs::temp_directory_path() / "desktop-login-XXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  Env env;
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", (home + "/cfg").c_str());
  for (const char* v : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) env.Set(v, nullptr);
  const std::string program = "/opt/Quillora app/Quillora";
  const std::string unit = home + "/cfg/systemd/user/Quillora.service";
  const std::string link = home + "/cfg/systemd/user/default.target.wants/Quillora.service";
  const std::string entry = home + "/cfg/autostart/Quillora.desktop";
  const auto want_text = LoginUnitText("Quillora", program);
  ASSERT_TRUE(want_text);

  // Left from a start in a desktop session.
  ASSERT_TRUE(InstallLoginItem("Quillora", program));
  ASSERT_TRUE(fs::exists(entry));
  ASSERT_FALSE(HasDesktopSession());
  for (int start = 0; start < 2; ++start) {
    auto p = KeepLoginItem("Quillora", program);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, unit);
    EXPECT_EQ(ReadText(unit), *want_text);
    EXPECT_EQ(fs::read_symlink(link).string(), unit);
    EXPECT_EQ(Tree(home + "/cfg"),
              (std::vector<std::string>{"systemd/user/Quillora.service",
                                        "systemd/user/default.target.wants/Quillora.service"}))
        << "start " << start;
  }
  EXPECT_EQ((fs::status(unit).permissions() & fs::perms::all), fs::perms(0644));

  // A link that leads elsewhere, or a plain file in its place, is mended.
  fs::remove(link);
  fs::create_symlink("/nowhere/Quillora.service", link);
  ASSERT_TRUE(KeepLoginItem("Quillora", program));
  EXPECT_EQ(fs::read_symlink(link).string(), unit);
  fs::remove(link);
  std::ofstream(link) << "x";
  ASSERT_TRUE(KeepLoginItem("Quillora", program));
  EXPECT_EQ(fs::read_symlink(link).string(), unit);

  // Without XDG_CONFIG_HOME: under HOME/.config.
  env.Set("XDG_CONFIG_HOME", nullptr);
  auto p = KeepLoginItem("Quillora", program);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, home + "/.config/systemd/user/Quillora.service");
  env.Set("XDG_CONFIG_HOME", (home + "/cfg").c_str());

  // In a desktop session.
  env.Set("XDG_CURRENT_DESKTOP", "GNOME");
  ASSERT_TRUE(HasDesktopSession());
  p = KeepLoginItem("Quillora", program);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, entry);
  EXPECT_EQ(ReadText(entry), LoginItemText("Quillora", program));
  EXPECT_EQ(Tree(home + "/cfg"), std::vector<std::string>{"autostart/Quillora.desktop"});

  // A program path the unit cannot hold leaves what stands.
  env.Set("XDG_CURRENT_DESKTOP", nullptr);
  EXPECT_FALSE(KeepLoginItem("Quillora", "relative/Quillora"));
  EXPECT_TRUE(fs::exists(entry));
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillora::platform::desktop
