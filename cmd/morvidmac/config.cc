#include "cmd/morvidmac/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace quillora::cmd::morvidmac {

namespace {

// The fields in the order they are written.
std::vector<std::pair<const char*, std::string Config::*>> Fields() {
  return {{"serverAddr", &Config::serverAddr}, {"localAddr", &Config::localAddr}, {"cacheDir", &Config::cacheDir},
          {"webDir", &Config::webDir},         {"deviceId", &Config::deviceId},   {"sessionId", &Config::sessionId},
          {"storageConfig", &Config::storageConfig}};
}

}  // namespace

std::string Config::String() const {
  auto set = [](const std::string& v) { return v.empty() ? "unset" : "set"; };
  return "serverAddr=" + serverAddr + " localAddr=" + localAddr + " cacheDir=" + cacheDir + " webDir=" + webDir +
         " deviceId=" + deviceId + " sessionId=" + set(sessionId) + " storageConfig=" + set(storageConfig);
}

base::Result<Config> ParseConfig(const std::string& text) {
  Config c;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return c;
    if (!root.IsMap()) return base::Fail("not a mapping");
    for (const auto& [key, member] : Fields()) {
      YAML::Node v = root[key];
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return base::Fail(std::string(key) + " is not a scalar");
      c.*member = v.as<std::string>();
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  return c;
}

base::Result<Config> ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Config{};
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto c = ParseConfig(ss.str());
  if (!c) return base::Fail(base::Wrap(path, c.error()));
  return c;
}

base::Status WriteConfig(const std::string& path, const Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, member] : Fields()) {
    if ((c.*member).empty()) continue;
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << c.*member;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += "\n";

  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(std::string(op) + " " + tmp, err));
  };
  // The mode given to open is narrowed by the umask only; make sure.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename " + tmp, err));
  }
  return base::Ok();
}

}  // namespace quillora::cmd::morvidmac
