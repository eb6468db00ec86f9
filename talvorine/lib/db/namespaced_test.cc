/*
 * Checks the namespaced store against a real temporary backend. Many tests write through the typed
 * methods and read the raw key from the backend, or the reverse, so that a change of the stored
 * form fails even if writing and reading still agree with each other. The later tests put a
 * failing backend underneath, and the modification-time layer on top.
 */
#include "talvorine/lib/db/namespaced.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "talvorine/lib/db/testutil_test.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::db {
namespace {

using testing::FaultyBackend;
using testing::Hex;
using testing::TempStore;

// The 5 nanoseconds show whether the full precision gets through storing and reading.
const base::TimePoint kT = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));

TEST(NamespacedKV, ValuesAndTheirStoredBytes) {
  TempStore s;
  NamespacedKV kv = NewNamespacedKV(s.be(), "p/");
  // A name that was never written is a success with found = false and a zero value, not an error.
  auto never = kv.Int64("never");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->found);
  EXPECT_EQ(never->value, 0);
  auto nt = kv.Time("never");
  ASSERT_TRUE(nt);
  EXPECT_FALSE(nt->found);

  ASSERT_TRUE(kv.PutInt64("i", -2));
  // Read past the typed getter, which also pins the key: prefix "p/" and name "i" with nothing
  // added.
  EXPECT_EQ(Hex(s.be()->Get("p/i").value()), "ff ff ff ff ff ff ff fe");
  EXPECT_EQ(kv.Int64("i")->value, -2);
  ASSERT_TRUE(kv.PutString("s", "text"));
  EXPECT_EQ(kv.String("s")->value, "text");
  ASSERT_TRUE(kv.PutBool("t", true));
  ASSERT_TRUE(kv.PutBool("f", false));
  EXPECT_EQ(Hex(s.be()->Get("p/t").value()), "00");
  EXPECT_EQ(Hex(s.be()->Get("p/f").value()), "01");
  EXPECT_TRUE(kv.Bool("t")->value);
  EXPECT_FALSE(kv.Bool("f")->value);
  // The explicit length keeps the zero byte; a string built from the bare literal would end after
  // 0x07.
  ASSERT_TRUE(kv.PutBytes("b", std::string("\x07\x00", 2)));
  EXPECT_EQ(kv.Bytes("b").value().value(), std::string("\x07\x00", 2));
  // value() opens the result, so the check is on the optional inside: the read succeeded and found
  // nothing.
  EXPECT_FALSE(kv.Bytes("nob").value());
  ASSERT_TRUE(kv.Delete("s"));
  EXPECT_FALSE(kv.String("s")->found);
}

// Values written by something else: longer integers read as their first 8
// bytes; shorter integers and empty booleans are errors, never read past.
TEST(NamespacedKV, OddStoredValues) {
  TempStore s;
  NamespacedKV kv(s.be(), "q");
  // The first eight bytes are 0x0100, which is 256; the ninth, ff, must not change it.
  ASSERT_TRUE(s.be()->Put("qnine", testing::Unhex("00 00 00 00 00 00 01 00 ff")));
  EXPECT_EQ(kv.Int64("nine")->value, 256);
  ASSERT_TRUE(s.be()->Put("qshort", "abc"));
  auto sh = kv.Int64("short");
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().Text(), "named value \"short\": 3 bytes, an integer takes 8");
  ASSERT_TRUE(s.be()->Put("qempty", ""));
  // Here the result itself is an error. For "two" below the read succeeds and the value is false,
  // as its first byte is not 0x00.
  EXPECT_FALSE(kv.Bool("empty"));
  ASSERT_TRUE(s.be()->Put("qtwo", "\x02"));
  EXPECT_FALSE(kv.Bool("two")->value);
  ASSERT_TRUE(s.be()->Put("qbadtime", "\x01\x02"));
  auto bt = kv.Time("badtime");
  ASSERT_FALSE(bt);
  EXPECT_EQ(bt.error().Text(), "Time.UnmarshalBinary: invalid length");
  // Fifteen bytes is a valid length for version 1, so only the version byte can be at fault.
  ASSERT_TRUE(s.be()->Put("qv3", std::string(15, '\x03')));
  EXPECT_EQ(kv.Time("v3").error().Text(), "Time.UnmarshalBinary: unsupported version");
  EXPECT_EQ(kv.Time("empty").error().Text(), "Time.UnmarshalBinary: no data");
}

TEST(NamespacedKV, BinaryTimes) {
  TempStore s;
  NamespacedKV kv(s.be(), "");
  // The bytes in hex are the offset in minutes as a signed 16-bit number, high byte first: +05:45
  // is 345, or 01 59, and -08:00 is -480, or fe 20. An offset with odd seconds adds one signed
  // byte: 30 is 1e and -30 is e2.
  struct Case {
    const char* what;
    fs::ZonedTime t;
    const char* hex;  // after the version byte and the 12 bytes of seconds and nanoseconds
  } cases[] = {
      {"UTC", fs::ZonedTime{kT, 0, true}, "ff ff"},
      {"+05:45", fs::ZonedTime{kT, 345 * 60, false}, "01 59"},
      {"-08:00", fs::ZonedTime{kT, -8 * 3600, false}, "fe 20"},
      {"30 seconds past a minute", fs::ZonedTime{kT, 3600 + 30, false}, "00 3c 1e"},
      {"30 seconds west", fs::ZonedTime{kT, -30, false}, "00 00 e2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv.PutTime(c.what, c.t)) << c.what;
    std::string raw = s.be()->Get(c.what).value();
    // Odd seconds need the 16-byte form, marked by version 2; whole minutes and UTC take 15 bytes
    // and version 1.
    bool v2 = c.t.offset % 60 != 0;
    ASSERT_EQ(raw.size(), v2 ? 16u : 15u) << c.what;
    EXPECT_EQ(raw[0], v2 ? 2 : 1) << c.what;
    // 62135596800 + 1700000000 seconds since year 1, then 5 ns.
    EXPECT_EQ(Hex(raw.substr(1, 12)), "00 00 00 0e dc e5 e8 00 00 00 00 05") << c.what;
    EXPECT_EQ(Hex(raw.substr(13)), c.hex) << c.what;
    auto back = kv.Time(c.what);
    ASSERT_TRUE(back) << c.what;
    EXPECT_TRUE(back->found);
    EXPECT_EQ(back->value, c.t) << c.what;
  }
  // Offsets the form cannot hold: nothing is stored.
  for (int off : {-60, -119, -32769 * 60, 32768 * 60}) {
    // -60 and -119 both come to minute -1; the last two are one minute outside the signed 16-bit
    // range at either end.
    auto st = kv.PutTime("bad", fs::ZonedTime{kT, off, false});
    ASSERT_FALSE(st) << off;
    EXPECT_EQ(st.error().Text(), "Time.MarshalBinary: unexpected zone offset");
    EXPECT_TRUE(backend::IsNotFound(s.be()->Get("bad").error())) << off;
  }
  // -59 seconds is 0 minutes and -59 seconds: fine.
  EXPECT_TRUE(kv.PutTime("ok", fs::ZonedTime{kT, -59, false}));
}

TEST(NamespacedKV, Namespaces) {
  TempStore s;
  ASSERT_TRUE(NewMiscDataNamespace(s.be()).PutString("prevVersion", "v1.17.0"));
  EXPECT_EQ(s.be()->Get("\x0a" "prevVersion").value(), "v1.17.0");
  ASSERT_TRUE(NewDeviceStatisticsNamespace(s.be(), "DEV-ID").PutInt64("lastConnDuration", 1));
  // The literal is in two pieces because a hex escape takes in every hex digit after it, and D and
  // E are hex digits.
  EXPECT_TRUE(s.be()->Get("\x03" "DEV-IDlastConnDuration"));
  ASSERT_TRUE(NewFolderStatisticsNamespace(s.be(), "fold").PutBool("lastFileDeleted", true));
  EXPECT_TRUE(s.be()->Get("\x04" "foldlastFileDeleted"));
}

TEST(NamespacedKV, BackendErrorsPassThrough) {
  TempStore s;
  auto faulty = std::make_shared<FaultyBackend>(s.be());
  NamespacedKV kv(faulty, "x");
  faulty->fail_reads = true;
  faulty->fail_writes = true;
  EXPECT_EQ(kv.Int64("a").error().Text(), "read refused");
  EXPECT_EQ(kv.Time("a").error().Text(), "read refused");
  EXPECT_EQ(kv.Bytes("a").error().Text(), "read refused");
  EXPECT_EQ(kv.PutString("a", "b").error().Text(), "write refused");
  // With the store closed and reads let through again, the error comes from the real backend.
  // GetRaw must not take it for an absent name.
  ASSERT_TRUE(s.be()->Close());
  faulty->fail_reads = false;
  EXPECT_TRUE(backend::IsClosed(kv.String("a").error()));
}

// A filesystem that keeps only whole seconds of the times it is given.
class CoarseTimes final : public fs::WrappingFilesystem {
 public:
  using WrappingFilesystem::WrappingFilesystem;
  base::Status Chtimes(const std::string& n, base::TimePoint a, base::TimePoint m) override {
    // Only the modification time is cut; the access time passes unchanged. The layer above thus
    // finds a time on disk that differs from the one it asked for and has to store a mapping.
    return next_->Chtimes(n, a, std::chrono::floor<std::chrono::seconds>(m));
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }
};

// The modification-time layer keeps its mappings in a folder's namespace.
TEST(NamespacedKV, StoresTheModificationTimeLayer) {
  TempStore s;
  testing::TempDir root;
  // The prefix holds zero bytes, so its length of 5 is given explicitly.
  auto kv = std::make_shared<NamespacedKV>(s.be(), std::string("\x05\x00\x00\x00\x00", 5));
  // From the top: the modification-time layer, the filesystem that cuts times, then the basic one
  // on the temporary directory.
  auto mtfs = fs::NewMtimeFS(std::make_shared<CoarseTimes>(fs::NewFilesystem(fs::FilesystemTypeBasic, root.path())), kv);
  ASSERT_TRUE(mtfs->MkdirAll("d", 0755));
  auto f = mtfs->Create("d/f");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Close());
  // The 250 milliseconds are what the cut loses; with a whole second, the two times would agree.
  base::TimePoint virt = base::TimePoint(std::chrono::seconds(1000000000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(mtfs->Chtimes("d/f", virt, virt));
  auto m = fs::GetMtimeMapping(mtfs, "d/f");
  ASSERT_TRUE(m) << m.error().Text();
  auto stored = kv->Bytes("d/f");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(*stored) << "no mapping stored";
  EXPECT_EQ(**stored, fs::EncodeMtimeMapping(*m));
  // Eight bytes: five of prefix and three for "d/f".
  EXPECT_TRUE(s.be()->Get(std::string("\x05\x00\x00\x00\x00" "d/f", 8)));
  auto st = mtfs->Stat("d/f");
  ASSERT_TRUE(st);
  // The fraction can only have come from the stored mapping, as the file below has whole seconds.
  EXPECT_EQ((*st)->ModTime(), virt);
}

}  // namespace
}  // namespace talvorine::db
