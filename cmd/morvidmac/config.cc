/*
 * Reads and writes the shell's settings as YAML and carries an older TOML file over to it.
 * LoadConfig picks the source, ReadConfig and ParseConfig produce a Config, and WriteConfig
 * replaces the file as a whole. Fields() ties each key to its member, and both parsers and the
 * writer loop over it, so a key added there is read and written alike. The conversion leans on
 * that round trip: the old file goes only after the new one reads back equal.
 */
#include "cmd/morvidmac/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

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

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp starts as 0x02, becomes 0x82 and ends
    // as 0x20AC, which is above the three-byte minimum of 0x800.
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes. C0 80 decodes to 0, which is below 0x80, so
    // this overlong form is refused.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Built by hand and not from Fields(): a new member stays out of the log until it is added here,
// through set() if its value is secret.
std::string Config::String() const {
  auto set = [](const std::string& v) { return v.empty() ? "unset" : "set"; };
  return "serverAddr=" + serverAddr + " localAddr=" + localAddr + " cacheDir=" + cacheDir + " webDir=" + webDir +
         " deviceId=" + deviceId + " sessionId=" + set(sessionId) + " storageConfig=" + set(storageConfig);
}

base::Result<Config> ParseConfig(const std::string& text) {
  Config c;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document loads as a null node and means an empty configuration, not an error.
    if (root.IsNull()) return c;
    if (!root.IsMap()) return base::Fail("not a mapping");
    for (const auto& [key, member] : Fields()) {
      YAML::Node v = root[key];
      // A key that is missing or null leaves its member empty. Keys outside Fields() are not
      // looked at.
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return base::Fail(std::string(key) + " is not a scalar");
      c.*member = v.as<std::string>();
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  return c;
}

base::Result<Config> ParseLegacyConfig(const std::string& text) {
  toml::table t;
#if TOML_EXCEPTIONS
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Fail(std::string(e.description()));
  }
#else
  auto r = toml::parse(text);
  if (!r) return base::Fail(std::string(r.error().description()));
  t = std::move(r).table();
#endif
  Config c;
  for (const auto& [key, member] : Fields()) {
    const toml::node* n = t.get(key);
    if (n == nullptr) continue;
    // An integer gives no string here and falls to the next branch. That branch also asks
    // is_integer(), because value<int64_t>() converts booleans and whole floats too.
    if (auto v = n->value<std::string>()) {
      c.*member = *v;
    } else if (auto i = n->value<int64_t>(); i && n->is_integer()) {
      c.*member = std::to_string(*i);
    } else {
      return base::Fail(std::string(key) + " is not a string");
    }
  }
  return c;
}

base::Result<Config> LoadConfig(const std::string& dir, LoadNote* note) {
  LoadNote scratch;
  LoadNote& n = note ? *note : scratch;
  const std::string yaml = dir + "/" + kConfigFile, legacy = dir + "/" + kLegacyConfigFile;
  struct stat st {};
  // A stat failure other than ENOENT also goes to ReadConfig, so a config.yaml that is there but
  // cannot be examined is not taken for a missing one and replaced by the conversion.
  if (::stat(yaml.c_str(), &st) == 0 || errno != ENOENT) return ReadConfig(yaml);
  std::ifstream in(legacy, std::ios::binary);
  if (!in) return Config{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto c = ParseLegacyConfig(ss.str());
  if (!c) {
    n.legacy_error = legacy + ": " + c.error().Text();
    return Config{};
  }
  // From here on c holds usable settings, so a step that fails is only noted and c is still
  // returned, with converted left false.
  if (auto s = WriteConfig(yaml, *c); !s) {
    n.legacy_error = "converting " + legacy + ": " + s.error().Text();
    return c;
  }
  auto back = ReadConfig(yaml);
  if (!back || !(*back == *c)) {
    n.legacy_error = "converting " + legacy + ": " + (back ? std::string("read back differs") : back.error().Text());
    return c;
  }
  // If the removal fails both files remain, and the next start uses config.yaml because it is
  // looked for first.
  if (::unlink(legacy.c_str()) != 0) {
    n.legacy_error = base::ErrnoError("remove " + legacy, errno).Text();
    return c;
  }
  n.converted = true;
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
  // YAML holds Unicode text only: bytes that are not UTF-8 would not read
  // back as written.
  for (const auto& [key, member] : Fields()) {
    if (!ValidUtf8(c.*member)) return base::Fail(std::string(key) + " is not valid UTF-8");
  }
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, member] : Fields()) {
    // ParseConfig leaves the member of an absent key empty, so dropping empty fields still reads
    // back equal.
    if ((c.*member).empty()) continue;
    // The quotes keep a value such as "null" or "~" a string; written plain it would read back as
    // null and be skipped.
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << c.*member;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += "\n";

  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL accepts only a newly made file, so the unlink just before clears a leftover of an
  // interrupted write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  auto fail = [&](const char* op) {
    // Saved first, because close and unlink may overwrite errno.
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
    // write may take only part of the text, so the next round goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that path does not come to name a file whose content has not
  // reached the disk.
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
