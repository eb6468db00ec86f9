// The two-process fixture of the peer-push tests: a sending node in the
// test process and a receiving `rsyncpeer` process, each with a folder of
// its own, sharing a relay bucket (a folder, or a real bucket that a
// subclass gives); and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "easyrsync/records.h"
#include "easyrsync/wiretest.h"
#include "lib/base/jsonrec_read.h"
#include "tests/rsyncpeer/client.h"
#include "tests/rsyncpeer/node.h"

namespace quillora::tests::rsyncpeer {

using nlohmann::json;

inline constexpr auto kBound = std::chrono::seconds(30);
inline constexpr int64_t kMiB = 1 << 20;

inline bool LongRun() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string(v) == "1";
}

using easyrsync::wiretest::Exists;
using easyrsync::wiretest::RandomBytes;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;

// A sparse file of size bytes (holes read as zeros), with data at offsets.
inline void SparseFile(const std::string& p, int64_t size, const std::vector<std::pair<int64_t, std::string>>& data = {}) {
  { std::ofstream f(p, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  for (auto& [off, d] : data) {
    f.seekp(off);
    f.write(d.data(), static_cast<std::streamsize>(d.size()));
  }
}

// Text that compresses well: numbered lines.
inline std::string TextBytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + " of a plain text file that compresses\n";
  s.resize(n);
  return s;
}
// d with `edits` random overwrites of 100 bytes.
inline std::string Edited(std::string d, uint64_t seed, int edits) {
  std::mt19937_64 g(seed);
  for (int i = 0; i < edits && d.size() > 100; i++) {
    size_t at = g() % (d.size() - 100);
    for (size_t k = 0; k < 100; k++) d[at + k] = static_cast<char>(g());
  }
  return d;
}

// A served request as the receiver recorded it.
struct ServedRec {
  easyrsync::rsyncReq req;
  easyrsync::rsyncResp resp;
  bool answered = false;
  int64_t in = 0, out = 0;
  std::string err;  // the server's error, "" when serving went well
};

class TwoProcessTest : public ::testing::Test {
 protected:
  static constexpr const char* kSenderId = "RP000001";
  static constexpr const char* kReceiverId = "RP000002";

  void SetUp() override {
    std::filesystem::create_directories(src_ / "root");
    std::filesystem::create_directories(dst_ / "root");
    NodeOptions o;
    o.id = kSenderId;
    o.roots = {{kUser, {src_ / "root"}}};
    o.bucket = bucket_.path();
    o.relayFirstWaitMs = 50;
    if (TestBucket* b = RelayBucket()) o.s3 = b->Settings();
    auto n = Node::New(o);
    ASSERT_TRUE(n) << n.error().Text();
    sender_ = std::move(*n);
    StartReceiver();
  }
  // Bucket mode: both nodes relay through this bucket (set up before
  // SetUp runs) instead of the shared folder.
  virtual TestBucket* RelayBucket() { return nullptr; }

  void TearDown() override {
    receiver_.reset();
    if (sender_) sender_->Close();
  }

  void StartReceiver() {
    json cfg = {{"id", kReceiverId},
                {"roots", {{kUser, {dst_ / "root"}}, {kUser2, {dst_ / "root2"}}}},
                {"bucket", bucket_.path()},
                {"relayFirstWaitMs", 50}};
    if (TestBucket* b = RelayBucket()) cfg["relayFile"] = b->SettingsFile();
    auto p = PeerProcess::Start(cfg);
    ASSERT_TRUE(p) << p.error().Text();
    receiver_ = std::move(*p);
    sender_->AddPeer(kReceiverId, receiver_->Cloud());
    auto a = receiver_->Call({{"cmd", "peer"}, {"id", kSenderId}, {"cloud", sender_->CloudAddr()}});
    ASSERT_FALSE(a.contains("died"));
  }

  std::string Src(std::string_view rel) { return src_ / ("root/" + std::string(rel)); }
  std::string Dst(std::string_view rel) { return dst_ / ("root/" + std::string(rel)); }

  PushResult Push(const std::string& source, const std::string& dest, const std::string& action = "copy") {
    PushArgs a;
    a.source = source;
    a.dest = dest;
    a.action = action;
    a.to = kReceiverId;
    return sender_->Push(a);
  }

  json Set(const json& hooks) {
    json c = hooks;
    c["cmd"] = "set";
    return receiver_->Call(c);
  }

  // The receiver's records once it has at least n of them (bounded).
  std::vector<ServedRec> Served(size_t n = 0) {
    std::vector<ServedRec> out;
    auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      json r = receiver_->Call({{"cmd", "records"}});
      out.clear();
      for (auto& s : r["served"]) {
        ServedRec rec;
        if (auto q = base::FromJson<easyrsync::rsyncReq>(s["req"].get<std::string>())) rec.req = *q;
        if (auto p = base::FromJson<easyrsync::rsyncResp>(s["resp"].get<std::string>())) {
          rec.resp = *p;
          rec.answered = true;
        }
        rec.in = s["in"].get<int64_t>();
        rec.out = s["out"].get<int64_t>();
        rec.err = s.value("err", "");
        out.push_back(rec);
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The main (file) requests among them: commands other than "FastHash"
  // and "CdcSigs".
  std::vector<ServedRec> FileRequests(size_t n = 0) {
    std::vector<ServedRec> out;
    auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      out.clear();
      for (auto& r : Served()) {
        if (r.req.Command != easyrsync::kCmdFastHash && r.req.Command != easyrsync::kCmdCdcSigs) out.push_back(r);
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Clear() {
    receiver_->Call({{"cmd", "clear"}});
    sender_->ClearRecords();
  }

  TempDir src_, dst_, bucket_;
  std::unique_ptr<Node> sender_;
  std::unique_ptr<PeerProcess> receiver_;
};

}  // namespace quillora::tests::rsyncpeer
