// The systemd manager: one unit file, systemctl for everything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/service/command.h"
#include "platform/service/service_internal.h"

namespace quillora::platform::service {

namespace {

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control characters. Tab, line feed and DEL are all refused.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A word of ExecStart= or Environment=: quoted, with backslash and quote
// escaped; '%' doubled (specifiers) and, in command lines, '$' doubled
// (variable expansion).
std::string Quote(std::string_view s, bool command) {
  std::string out = "\"";
  // The extra character goes in front of the one it protects. With command set, 5%$x becomes
  // "5%%$$x"; without it, "5%%$x".
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (command && c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out + "\"";
}

// For settings that take the rest of the line as it stands, where quotes would become part of the
// value: "100% link" gives "100%% link".
std::string Specifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// Keeps no state of its own about the service: whether it is installed is read from the unit file
// each time, and whether it runs is asked of systemctl. The program is not owned, must outlive
// this object and is used only by Run, so it may be null for callers that just manage the service.
class Systemd final : public Service {
 public:
  Systemd(Program* p, Config c, ManagerOptions o) : program_(p), config_(std::move(c)), opts_(std::move(o)) {}

  base::Status Install() override {
    if (Installed()) return base::Fail(ErrAlreadyInstalled());
    auto text = UnitText(config_);
    if (!text) return base::Fail(text.error());
    // The text is complete before anything is written, so a refused record leaves no file. Writing
    // beside the target and renaming means systemd never sees half a unit, and the .tmp ending
    // keeps it from loading the temporary file. O_NOFOLLOW makes open fail if that name is a
    // symbolic link.
    std::string tmp = UnitPath() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + tmp, errno));
    bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
    // The umask can remove bits from the mode given to open, so the mode is set again here.
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), UnitPath().c_str()) != 0) {
      // Saved first, because unlink may set errno itself.
      int err = errno;
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write " + UnitPath(), err));
    }
    // systemd has to read the new file before enable; enable then links it to the target named in
    // WantedBy so that it starts at boot.
    if (auto s = Systemctl({"daemon-reload"}); !s) return s;
    return Systemctl({"enable", Unit()});
  }

  base::Status Uninstall() override {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    // disable runs while the unit file still exists, since its [Install] section names the links
    // to remove. If it fails, the file stays and Uninstall can be called again. The reload comes
    // last so that systemd forgets the removed unit.
    if (auto s = Systemctl({"disable", Unit()}); !s) return s;
    if (::unlink(UnitPath().c_str()) != 0) return base::Fail(base::ErrnoError("remove " + UnitPath(), errno));
    return Systemctl({"daemon-reload"});
  }

  base::Status Start() override { return Action("start"); }
  base::Status Stop() override { return Action("stop"); }
  base::Status Restart() override { return Action("restart"); }

  base::Result<Status> GetStatus() override {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    // is-active answers through its exit status too; the printed state is
    // what counts.
    auto out = RunCommand({"systemctl", "is-active", Unit()}, {.limit = opts_.command_limit});
    std::string text;
    if (out) {
      text = out->stdout_text;
    } else if (const auto* o = out.error().As<CommandOutput>()) {
      text = o->stdout_text;
    } else {
      return base::Fail(out.error());
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // "activating" counts as running because it also covers the pause before an automatic restart.
    if (text == "active" || text == "activating" || text == "reloading") return Status::kRunning;
    if (text == "inactive" || text == "failed" || text == "deactivating") return Status::kStopped;
    // An unfamiliar word is an error if the command failed too, and kUnknown if it succeeded.
    if (!out) return base::Fail(out.error());
    return Status::kUnknown;
  }

  base::Status Run() override { return internal::RunProgram(*program_); }
  std::string Kind() const override { return "systemd"; }
  const Config& GetConfig() const override { return config_; }

 private:
  std::string Unit() const { return config_.Name + ".service"; }
  std::string UnitPath() const { return opts_.unit_dir + "/" + Unit(); }
  // Any failure of stat, not just a missing file, reads as not installed.
  bool Installed() const {
    struct stat st{};
    return ::stat(UnitPath().c_str(), &st) == 0;
  }
  base::Status Action(std::string_view verb) {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    return Systemctl({std::string(verb), Unit()});
  }
  base::Status Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto out = RunCommand(args, {.limit = opts_.command_limit});
    if (!out) return base::Fail(out.error());
    return base::Ok();
  }

  Program* const program_;
  const Config config_;
  const ManagerOptions opts_;
};

}  // namespace

base::Result<std::string> UnitText(const Config& c) {
  for (const auto& [k, v] : c.Env) {
    // An '=' in the name would move the split: name "A=B" with value "c" would be read back as A
    // holding "B=c". A control character such as a line break could end the setting early.
    // DisplayName is not checked because it is never written to the unit.
    if (k.empty() || k.find('=') != std::string::npos || HasControl(k) || HasControl(v)) {
      return base::Fail("environment entry " + k + " cannot go into a unit");
    }
  }
  if (HasControl(c.Executable) || HasControl(c.Description)) return base::Fail("the record cannot go into a unit");
  for (const auto& a : c.Arguments) {
    if (HasControl(a)) return base::Fail("an argument cannot go into a unit");
  }
  std::string exec = Quote(c.Executable, true);
  for (const auto& a : c.Arguments) exec += " " + Quote(a, true);
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + Specifiers(c.Description) + "\n";
  t += "ConditionFileIsExecutable=" + Specifiers(c.Executable) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  t += "ExecStart=" + exec + "\n";
  t += "Restart=always\n";
  t += "RestartSec=1\n";
  // Zero or less writes no line, which leaves systemd's default limit in force.
  if (c.LimitNOFILE > 0) t += "LimitNOFILE=" + std::to_string(c.LimitNOFILE) + "\n";
  // The quotes surround the whole name=value pair, so a value with spaces stays one entry. '$' is
  // not doubled because Environment= does not expand variables.
  for (const auto& [k, v] : c.Env) t += "Environment=" + Quote(k + "=" + v, false) + "\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

namespace internal {

// Relies on New having checked the name, which goes into the unit path unchanged.
base::Result<std::unique_ptr<Service>> NewSystemd(Program* program, Config config, ManagerOptions opts) {
  return std::unique_ptr<Service>(new Systemd(program, std::move(config), std::move(opts)));
}

}  // namespace internal
}  // namespace quillora::platform::service
