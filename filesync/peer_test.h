// The other device for the mirror tests: the landed device service of a
// local test device answers mirror requests over a stream pair, optionally
// through a relay that cuts its answer after a number of bytes. Also an
// application double that records what the mirrors ask of it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "app/api/filesync.h"
#include "conn/pack.h"
#include "device/users_util_test.h"
#include "filesync/mirrorpath.h"
#include "lib/base/conn.h"
#include "sdkbase/message/fi.qpb.h"
#include "utils/filekind.h"

namespace quillora::filesync::testing {

namespace stdfs = std::filesystem;
namespace api = app::api;
namespace msg = sdkbase::message;

// Copies from one end to the other; stops after limit bytes (none: no
// limit) and closes both.
inline void Relay(base::ConnPtr from, base::ConnPtr to, std::optional<size_t> limit, std::atomic<size_t>* count) {
  std::string buf(16384, '\0');
  size_t done = 0;
  while (true) {
    size_t want = buf.size();
    if (limit) want = std::min(want, *limit - done);
    if (want == 0) break;
    auto r = from->Read(std::span<char>(buf.data(), want));
    if (!r || *r == 0) break;
    if (!to->Write(std::string_view(buf.data(), *r))) break;
    done += *r;
    if (count) *count += *r;
  }
  (void)from->Close();
  (void)to->Close();
}

class AppDouble : public api::FileSyncApp {
 public:
  // The device that answers; answers come from serve when it is set.
  device::testing::Local* peer = nullptr;
  std::string peer_user = "u1";
  std::function<base::Status(const msg::MirrorPathRequest&, base::ConnPtr)> serve;
  std::optional<size_t> cut;           // the answer is cut after this many bytes
  std::atomic<size_t> answer_bytes{0};  // bytes of answers that reached us
  std::vector<msg::MirrorPathRequest> requests;
  std::optional<base::Error> fetch_error;
  utils::Signal die = std::make_shared<base::StopSignal>();

  ~AppDouble() override { Join(); }
  void Join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard g(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  void CancelJob(std::string_view key) override {
    std::lock_guard g(mu_);
    cancelled.emplace_back(key);
  }
  utils::Signal DieChannel() override { return die; }
  void DoneNotify(api::FileBackup&, int64_t total, int64_t sent, std::string_view key,
                  std::string_view err) override {
    std::lock_guard g(mu_);
    notes.push_back({total, sent, std::string(key), std::string(err)});
  }
  base::Result<api::MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr&, std::string_view,
                                                      const msg::MirrorPathRequest& req) override {
    {
      std::lock_guard g(mu_);
      requests.push_back(req);
      if (fetch_error) return base::Fail(*fetch_error);
    }
    // The answer passes a relay that counts (and may cut) it.
    auto [client_end, near] = base::ConnPair(1 << 20);
    auto [far, server_end] = base::ConnPair(1 << 20);
    msg::MirrorPathRequest copy = req;
    {
      std::lock_guard g(mu_);
      threads_.emplace_back([a = near, b = far] { Relay(a, b, std::nullopt, nullptr); });
      threads_.emplace_back([this, a = far, b = near, lim = cut] { Relay(a, b, lim, &answer_bytes); });
      threads_.emplace_back([this, copy, srv = server_end] {
        if (serve) {
          (void)serve(copy, srv);
        } else {
          // Refusals come back as the route sends them: a head with the error.
          if (auto st = peer->service->MirrorPathResponse(base::Background(), copy, peer_user, srv); !st) {
            msg::MirrorPathMessage refusal;
            refusal.Err = st.error().Text();
            (void)conn::PackConnMessage(*srv, refusal);
          }
        }
        (void)srv->Close();
      });
    }
    (void)client_end->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
    auto head = std::make_shared<msg::MirrorPathMessage>();
    if (auto r = conn::UnpackConnMessage(*client_end, *head); !r) {
      (void)client_end->Close();
      return base::Fail(r.error());
    }
    if (!head->Err.empty()) {
      (void)client_end->Close();
      return base::Fail(head->Err);
    }
    (void)client_end->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(60));
    return api::MirrorPathAnswer{head, client_end};
  }
  base::Status FetchMirrorThumbnail(const base::ContextPtr&, std::string_view, std::string_view,
                                    std::string_view path) override {
    std::lock_guard g(mu_);
    thumbs.emplace_back(path);
    if (thumb_fail) return thumb_fail(path);
    return base::Ok();
  }
  base::Result<std::string> RunSyncJob(const base::ContextPtr&, std::shared_ptr<api::FileBackup> b,
                                       int64_t) override {
    std::lock_guard g(mu_);
    ++jobs;
    if (run_job) threads_.emplace_back([fn = run_job, b] { fn(b); });
    return "job" + std::to_string(jobs);
  }
  void UINotify(std::any v, std::function<void(std::any)> cb) override { cb(std::move(v)); }

  struct Note {
    int64_t total, sent;
    std::string key, err;
  };
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> cancelled, thumbs;
  std::vector<Note> notes;
  std::function<base::Status(std::string_view)> thumb_fail;
  std::function<void(std::shared_ptr<api::FileBackup>)> run_job;
  int jobs = 0;
};

// A folder tree on the other device, changed at random.
struct Tree {
  std::string root;
  std::mt19937 rng;
  Tree(std::string r, uint32_t seed) : root(std::move(r)), rng(seed) { stdfs::create_directories(root); }

  // Whole seconds: the listing carries milliseconds.
  void Put(const std::string& rel, size_t size, int64_t mtime_s) {
    stdfs::path p = stdfs::path(root) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    Touch(rel, mtime_s);
  }
  void Touch(const std::string& rel, int64_t mtime_s) {
    struct timespec ts[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (stdfs::path(root) / rel).c_str(), ts, 0), 0);
  }
  // Images (which an icon set of 2 lists) by path: size and time in ms.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Images() const {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (auto& e : stdfs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = stdfs::relative(e.path(), root).string();
      if (utils::GetFileIcon(rel, false) != "image") continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[rel] = {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000};
    }
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Pick() {
    auto f = Files();
    if (f.empty()) return "";
    return f[std::uniform_int_distribution<size_t>(0, f.size() - 1)(rng)];
  }
  int64_t Day(int n) const { return 1700000000 + n * 86400LL; }
  void AddRandom(int n) {
    static const char* dirs[] = {"", "a/", "a/b/", "c/", "c/d e/", "z/"};
    static const char* exts[] = {".jpg", ".png", ".txt", ".jpg"};
    for (int i = 0; i < n; ++i) {
      std::string rel = std::string(dirs[rng() % 6]) + "f" + std::to_string(rng() % 100000) + exts[rng() % 4];
      Put(rel, rng() % 64, Day(static_cast<int>(rng() % 5)) + static_cast<int64_t>(rng() % 86400));
    }
  }
  // Removes, resizes and moves (to another day) about share of the files.
  void ChangeRandom(double share) {
    for (const auto& rel : Files()) {
      double u = std::uniform_real_distribution<double>(0, 1)(rng);
      if (u >= share) continue;
      stdfs::path p = stdfs::path(root) / rel;
      switch (rng() % 3) {
        case 0:
          stdfs::remove(p);
          break;
        case 1: {
          struct stat st {};
          ::stat(p.c_str(), &st);
          { std::ofstream(p, std::ios::app) << "more"; }
          Touch(rel, st.st_mtim.tv_sec);
          break;
        }
        default:
          Touch(rel, Day(static_cast<int>(5 + rng() % 5)) + static_cast<int64_t>(rng() % 86400));
      }
    }
  }
};

// Both listings of mp as they are in the database.
struct Listings {
  std::map<std::string, std::pair<uint64_t, uint64_t>> paths;  // path -> size, time
  std::map<std::string, std::string> times;                    // time path -> key
  std::set<std::string> dirs;                                  // time-listing directories
};

inline Listings Read(MirrorPathProcess& mp) {
  Listings l;
  auto ops = SyncOps::New(mp.Db());
  EXPECT_TRUE(ops);
  if (!ops) return l;
  auto it = mp.PathFs().Iterator((*ops)->GetSnapshot(), "");
  while (it->Next()) l.paths[it->Path()] = {it->Entry().FileSize, it->Entry().ModTime};
  auto tt = mp.TimeFs().Iterator((*ops)->GetSnapshot(), "");
  while (tt->Next()) {
    if ((tt->Entry().Mode & kModeDir) != 0) {
      l.dirs.insert(tt->Path());
    } else {
      l.times[tt->Path()] = tt->Entry().Key;
    }
  }
  return l;
}

// The listings of mp hold exactly want, with their time paths and the
// year, month and day entries those use.
inline void ExpectListing(MirrorPathProcess& mp, const std::map<std::string, std::pair<uint64_t, uint64_t>>& want) {
  Listings l = Read(mp);
  EXPECT_EQ(l.paths, want);
  std::map<std::string, std::string> times;
  std::set<std::string> dirs;
  for (const auto& [p, st] : want) {
    std::string tp = TimePath(p, static_cast<int64_t>(st.second));
    times[tp] = p;
    for (auto& d : getParents(tp)) dirs.insert(d);
  }
  EXPECT_EQ(l.times, times);
  EXPECT_EQ(l.dirs, dirs);
  EXPECT_EQ(mp.TotalCount(), static_cast<int64_t>(want.size()));
}

}  // namespace quillora::filesync::testing
