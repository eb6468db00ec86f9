/*
 * Gets an instance's files ready: it loads or makes the key pair, loads, creates or converts the
 * configuration, and opens the database. The certificate has to come first, because the device ID
 * computed from it goes into the configuration. Old content is kept under another name before its
 * replacement is written, and a failure on the way stops the work there. The functions share no
 * state apart from the files themselves.
 */
#include "talvorine/lib/talvorine/utils.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/talvorine/log.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::app {

namespace {

// An empty file is a success with an empty string. Errors carry the errno, which lets callers tell
// a missing file from one that cannot be read.
base::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data came; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value is saved first.
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A free name beside path for a file that is kept but no longer used.
std::string asideName(const std::string& path, base::Clock& clock) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string base = fmt::format("{}.broken-{:04}{:02}{:02}-{:02}{:02}{:02}", path, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = base;
  struct stat st {};
  // rename would silently replace an existing file, so a taken name gets a counter: base, then
  // base-1, then base-2. lstat also counts a symbolic link that points nowhere as taken.
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; n++) name = fmt::format("{}-{}", base, n);
  return name;
}

// The file is renamed within its folder, so its content and mode stay as they were and the old
// path becomes free for a new file.
base::Status moveAside(const std::string& path, base::Clock& clock) {
  std::string to = asideName(path, clock);
  if (::rename(path.c_str(), to.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + path + " " + to, errno));
  }
  Log().Warnln("Moved unusable", path, "aside to", to);
  return base::Ok();
}

// Makes a finished rename last through a crash: syncing a file does not cover its entry in the
// folder. An empty dir means the current folder, which is what parent_path gives for a bare file
// name.
base::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + dir, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::ErrnoError("sync " + dir, e));
  return base::Ok();
}

// Writes data to target (mode 0600) under a temporary name beside it and
// renames it into place once complete and synced; a failure leaves no
// partial target behind.
base::Status writeFileAtomic(const std::string& target, std::string_view data) {
  // The temporary file lies in the target's own folder, so the rename stays on one file system and
  // takes effect in a single step.
  const std::string tmp = target + ".tmp-archive";
  ::unlink(tmp.c_str());
  // A leftover from an interrupted run has just been unlinked. O_EXCL then insists on a new file,
  // so data is not written into an existing one or through a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked for, so off moves on by what was taken and the loop
    // sends the rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write " + tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the target name on
  // an incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("sync " + tmp, e));
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close " + tmp, e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename " + tmp + " " + target, e));
  }
  // An error from here is returned although the target is already complete and in place.
  return syncDir(std::filesystem::path(target).parent_path().string());
}

// Holds the whole file in memory. The copy gets mode 0600, whatever the mode of the source.
base::Status copyFile(const std::string& src, const std::string& dst) {
  auto data = readWhole(src);
  if (!data) return base::Fail(data.error());
  return writeFileAtomic(dst, *data);
}

// The file is copied aside, then written in the current form. The loader
// keeps the number of a newer file in the record; the rewrite carries the
// current number, so the wrapper is replaced by one that says so (nothing
// has subscribed to it yet).
base::Status archiveAndSaveConfig(config::WrapperPtr& cfg, int64_t fromVersion, events::LoggerPtr evLogger) {
  // With version 34, config.xml is archived as config.xml.v34.
  std::string archive = cfg->ConfigPath() + ".v" + std::to_string(fromVersion);
  Log().Infoln("Archiving a copy of old config file format at:", archive);
  // The archive must exist before Save runs, because Save overwrites the only other copy of the
  // old text.
  if (auto st = copyFile(cfg->ConfigPath(), archive); !st) return st;
  if (fromVersion > config::CurrentVersion) {
    auto c = cfg->RawCopy();
    c.Version = config::CurrentVersion;
    // cfg is a reference, so the caller's pointer changes to the new wrapper too.
    cfg = config::Wrap(cfg->ConfigPath(), std::move(c), cfg->MyID(), std::move(evLogger));
  }
  return cfg->Save();
}

}  // namespace

protocol::DeviceID CertificateID(const tlsconn::Certificate& cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length, so the
  // bytes are copied out and the buffer freed here.
  int n = i2d_X509(cert.leaf(), &der);
  std::string bytes;
  if (n > 0) bytes.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return protocol::NewDeviceID(bytes);
}

base::Result<tlsconn::CertificatePtr> LoadOrGenerateCertificate(const locations::LocationDirs& locs,
                                                                base::Clock& clock) {
  const std::string certFile = locs.Get(locations::CertFile);
  const std::string keyFile = locs.Get(locations::KeyFile);
  // Both files are read before anything is decided, so neither is moved until each is known to be
  // readable or missing.
  auto certPEM = readWhole(certFile);
  auto keyPEM = readWhole(keyFile);
  const bool certMissing = !certPEM && certPEM.error().Is(base::ErrNotExist());
  const bool keyMissing = !keyPEM && keyPEM.error().Is(base::ErrNotExist());
  // A file that is there but cannot be read now may read later: leave it be.
  if (!certPEM && !certMissing) return base::Fail(certPEM.error());
  if (!keyPEM && !keyMissing) return base::Fail(keyPEM.error());

  if (!certMissing && !keyMissing) {
    auto pair = tlsconn::LoadX509KeyPair(*certPEM, *keyPEM);
    if (pair) return pair;
    Log().Warnln("Loading the device certificate:", pair.error().Text());
    // Both halves must be out of the way before a new pair is made. If the second move fails, the
    // next start finds the key alone and takes the branch for a lone key.
    if (auto st = moveAside(certFile, clock); !st) return base::Fail(st.error());
    if (auto st = moveAside(keyFile, clock); !st) return base::Fail(st.error());
  } else if (!certMissing) {
    if (auto st = moveAside(certFile, clock); !st) return base::Fail(st.error());
  } else if (!keyMissing) {
    if (auto st = moveAside(keyFile, clock); !st) return base::Fail(st.error());
  }

  Log().Infof("Generating ECDSA key and certificate for {}...", kDefaultCommonName);
  return tlsutil::NewCertificate(certFile, keyFile, kDefaultCommonName, kCertificateLifetimeDays, clock);
}

base::Result<config::WrapperPtr> DefaultConfig(const std::string& path, const protocol::DeviceID& myID,
                                               events::LoggerPtr evLogger, bool noDefaultFolder,
                                               const locations::LocationDirs& locs) {
  auto c = config::NewWithFreePorts(myID);
  if (!c) return base::Fail(c.error());
  if (noDefaultFolder) {
    Log().Infoln("We will skip creation of a default folder on first start");
  } else {
    // The folder starts as a copy of the configuration's own folder defaults; only what identifies
    // and places it is set here.
    auto f = c->Defaults.Folder.Copy();
    f.ID = "default";
    f.Label = "Default Folder";
    f.FilesystemType = fs::FilesystemTypeBasic;
    f.Path = locs.Get(locations::DefFolder);
    c->Folders.push_back(std::move(f));
    Log().Infoln("Default folder created and/or linked to new config");
  }
  return config::Wrap(path, std::move(*c), myID, std::move(evLogger));
}

base::Result<config::WrapperPtr> LoadConfigAtStartup(const std::string& path, const tlsconn::Certificate& cert,
                                                     events::LoggerPtr evLogger, bool allowNewer,
                                                     bool noDefaultFolder, const locations::LocationDirs& locs) {
  const protocol::DeviceID myID = CertificateID(cert);
  // Load stores the version found in the file here. On a first start it stays 0, which is not the
  // current version, so the new default also passes through the archive step and leaves a copy
  // ending in .v0.
  int64_t found = 0;
  auto loaded = config::Load(path, myID, evLogger, &found);
  config::WrapperPtr cfg;
  if (loaded) {
    cfg = *loaded;
  } else if (loaded.error().Is(base::ErrNotExist())) {
    auto def = DefaultConfig(path, myID, evLogger, noDefaultFolder, locs);
    if (!def) return base::Fail(base::Wrap("failed to generate default config", def.error()));
    cfg = *def;
    // Has to happen before the archive step, which copies the file from disk.
    if (auto st = cfg->Save(); !st) return base::Fail(base::Wrap("failed to save default config", st.error()));
    Log().Infof("Default config saved. Edit {} to taste (with Talvorine stopped) or use the GUI", cfg->ConfigPath());
  } else if (loaded.error().Is(base::ErrEOF())) {
    return base::Fail("failed to load config: unexpected end of file. Truncated or empty configuration?");
  } else {
    return base::Fail(base::Wrap("failed to load config", loaded.error()));
  }

  // A file of the current version is left as it is, with no archive and no rewrite.
  if (found != config::CurrentVersion) {
    if (found == 1136) {
      Log().Infoln(
          "Now, THAT's what we call a config from the future! Don't worry. As long as you hit that wire with the "
          "connecting hook at precisely eighty-eight miles per hour the instant the lightning strikes the tower... "
          "everything will be fine.");
    }
    // Refused before anything is written. With 35 as the current version, a file of version 36
    // fails here, or with allowNewer is archived and saved as 35.
    if (found > config::CurrentVersion && !allowNewer) {
      return base::Fail(fmt::format(
          "config file version ({}) is newer than supported version ({}). If this is expected, use "
          "-allow-newer-config to override.",
          found, config::CurrentVersion));
    }
    if (auto st = archiveAndSaveConfig(cfg, found, evLogger); !st) return base::Fail(base::Wrap("config archive", st.error()));
  }
  return cfg;
}

base::Result<db::backend::BackendPtr> OpenDBBackend(const std::string& path, config::Tuning tuning) {
  return db::backend::OpenLevelDB(path, tuning);
}

}  // namespace talvorine::app
