// Helpers of the database tests: a store in a temporary folder, a backend
// whose writes can be made to fail, and hex texts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/db/backend/leveldb.h"

namespace talvorine::db::testing {

namespace base = quillora::base;
using quillora::auto_close_db::testing::TempDir;

// "0a 00" for the bytes 0A 00.
inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// The bytes of "0a 00" (blanks ignored).
inline std::string Unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// A LevelDB backend in a temporary folder, reopened on demand.
class TempStore {
 public:
  TempStore() { Open(); }
  ~TempStore() {
    if (be_) (void)be_->Close();
  }
  const backend::BackendPtr& be() const { return be_; }
  std::string dir() const { return tmp_.Join("db"); }
  void Reopen() {
    ASSERT_TRUE(be_->Close());
    be_.reset();
    Open();
  }

 private:
  void Open() {
    auto be = backend::OpenLevelDB(dir(), config::TuningSmall);
    ASSERT_TRUE(be) << be.error().Text();
    be_ = *be;
  }
  TempDir tmp_;
  backend::BackendPtr be_;
};

// Forwards to a backend; Put and Delete fail while fail_writes is set,
// with the error "write refused". When at_flush is set, every write
// transaction runs it as its last commit hook, before each flush is
// written: an error there keeps that flush and everything after it out of
// the store, as a process stopped at that point would.
class FaultyBackend final : public backend::Backend {
 public:
  explicit FaultyBackend(backend::BackendPtr next) : next_(std::move(next)) {}
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};
  std::function<base::Status()> at_flush;

  base::Result<std::string> Get(std::string_view key) override {
    if (fail_reads) return base::Fail("read refused");
    return next_->Get(key);
  }
  base::Result<backend::IteratorPtr> NewPrefixIterator(std::string_view prefix) override {
    if (fail_reads) return base::Fail("read refused");
    return next_->NewPrefixIterator(prefix);
  }
  base::Result<backend::IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) override {
    if (fail_reads) return base::Fail("read refused");
    return next_->NewRangeIterator(first, last);
  }
  base::Status Close() override { return next_->Close(); }
  base::Status Compact() override { return next_->Compact(); }
  base::Status Delete(std::string_view key) override {
    if (fail_writes) return base::Fail("write refused");
    return next_->Delete(key);
  }
  base::Status Put(std::string_view key, std::string_view value) override {
    if (fail_writes) return base::Fail("write refused");
    return next_->Put(key, value);
  }
  std::string Location() const override { return next_->Location(); }
  base::Result<backend::ReadTransactionPtr> NewReadTransaction() override { return next_->NewReadTransaction(); }
  base::Result<backend::WriteTransactionPtr> NewWriteTransaction(std::vector<backend::CommitHook> hooks) override {
    if (at_flush) hooks.push_back([this](backend::WriteTransaction&) { return at_flush(); });
    return next_->NewWriteTransaction(std::move(hooks));
  }

 private:
  backend::BackendPtr next_;
};

}  // namespace talvorine::db::testing
