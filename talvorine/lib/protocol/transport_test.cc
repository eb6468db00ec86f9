// Two connections over real transports: loopback TCP, one multiplexed
// stream over loopback TCP (as the peer transport carries engine
// connections), and a second process of ours (bepserve) serving a folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "talvorine/lib/protocol/connection_testing.h"
#include "talvorine/lib/protocol/encryption.h"
#include "talvorine/lib/protocol/hello.h"
#include "tests/fakemodel/bepserve.h"

namespace talvorine::protocol::testing {
namespace {

using quillora::tests::fakemodel::BepServe;

// Multiplying by 31 alone repeats every 256 bytes; the i / 4096 term shifts each 4 KiB page, so
// 128 KiB blocks differ from one another. With seed 1 the blocks at 0, 131072 and 262144 begin
// with the bytes 1, 33 and 65, so a reply holding the wrong block fails the comparison.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 31 + seed + i / 4096);
  return s;
}

struct LinkKind {
  const char* name;
  Link (*make)();
};

TEST(Transports, TwoConnectionsOverTcpAndSmux) {
  // Each kind gets a new pair of connections and models, so the call counts waited for below start
  // from zero in both rounds.
  for (LinkKind kind : {LinkKind{"tcp", TcpLink}, LinkKind{"smux", SmuxLink}}) {
    SCOPED_TRACE(kind.name);
    Pair p(kind.make(), Dev(1), {}, Dev(2), {});
    // 3 << 17 is 393216 bytes, three blocks of 128 KiB.
    std::string data = Pattern(3 << 17, 1);
    ASSERT_TRUE(p.mb->Store("f", "dir/file", 0, data));
    // Index both ways.
    ASSERT_TRUE(p.a->Index(base::Background(), "f", {FileRec("from-a")}));
    ASSERT_TRUE(p.b->Index(base::Background(), "f", {FileRec("from-b")}));
    // Both waits must succeed before CallsOf(...)[0] is read, since the list is empty until the
    // call has arrived.
    ASSERT_TRUE(p.mb->WaitCount(Call::kIndex, 1));
    ASSERT_TRUE(p.ma->WaitCount(Call::kIndex, 1));
    EXPECT_EQ(p.mb->CallsOf(Call::kIndex)[0].files[0].Name, "from-a");
    EXPECT_EQ(p.mb->CallsOf(Call::kIndex)[0].device, Dev(1));
    // Sixteen requests in flight at once.
    std::vector<std::future<base::Result<std::string>>> reqs;
    for (int i = 0; i < 16; i++) {
      // Offsets cycle through the three blocks: i = 4 gives 1 << 17 = 131072, which is block 1.
      // The lambda copies off because the variable ends with each turn of the loop, while the
      // request may still be running.
      int64_t off = (i % 3) << 17;
      reqs.push_back(
          Async([&, off] { return p.a->Request(base::Background(), "f", "dir/file", off >> 17, off, 128 << 10, "", 0, false); }));
    }
    for (int i = 0; i < 16; i++) {
      // get() alone would block without limit; the bounded wait names the request that stalled.
      ASSERT_EQ(reqs[i].wait_for(20s), std::future_status::ready) << "request " << i;
      auto got = reqs[i].get();
      ASSERT_TRUE(got) << got.error().Text();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 128 KiB strings.
      EXPECT_TRUE(*got == data.substr(static_cast<size_t>((i % 3) << 17), 128 << 10)) << "request " << i;
    }
    auto missing = p.a->Request(base::Background(), "f", "nope", 0, 0, 10, "", 0, false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error() == ErrCodeNoSuchFile());
    Statistics st = p.a->Statistics();
    // The sixteen payloads alone are 2097152 bytes. The count must be strictly larger, as it also
    // covers the messages around them.
    EXPECT_GT(st.InBytesTotal, 16 * (128 << 10));
    // The close reason on both sides.
    p.a->Close(base::Error("switching off"));
    ASSERT_TRUE(p.ma->WaitCount(Call::kClosed, 1));
    ASSERT_TRUE(p.mb->WaitCount(Call::kClosed, 1));
    // The closing side hears its own text unchanged, the other side the same text behind "closed
    // by remote: ".
    EXPECT_EQ(p.ma->CallsOf(Call::kClosed)[0].reason, "switching off");
    EXPECT_EQ(p.mb->CallsOf(Call::kClosed)[0].reason, "closed by remote: switching off");
  }
}

// A second process serves a folder (plain, then encrypted for us): its
// cluster configuration and index arrive after the hellos, its blocks are
// the file's bytes, and both sides hear the close reason.
TEST(Transports, AgainstASecondProcess) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted for us" : "plain");
    FakeModel served;  // its temporary folder holds what bepserve serves
    // 263144 bytes: two times 128 KiB and a tail of 1000, so the length is no multiple of the
    // block size.
    std::string data = Pattern((2 << 17) + 1000, 2);
    ASSERT_TRUE(served.Store("f", "sub/file.bin", 0, data));
    std::filesystem::create_directories(served.Root() + "/log");
    nlohmann::json cfg = {{"root", served.Root()}, {"folder", "f"}, {"id", Dev(0xA).String()},
                          {"peer", Dev(0xB).String()}};
    if (encrypted) cfg["password"] = "pw";
    auto srv = BepServe::Start(cfg, served.Root() + "/log");
    ASSERT_TRUE(srv) << srv.error().Text();
    auto c = base::Dial("tcp", (*srv)->Addr());
    ASSERT_TRUE(c) << c.error().Text();
    Hello ours;
    ours.DeviceName = "test";
    ours.ClientName = "test";
    ours.ClientVersion = "1";
    // The hellos go over the bare connection, so they must be done before NewConnection takes it
    // over.
    auto theirs = ExchangeHello(**c, HelloMessage(ours));
    ASSERT_TRUE(theirs) << theirs.error().Text();

    FakeModel model;
    auto conn = NewConnection(Dev(0xA), *c, model, std::make_shared<FakeConnectionInfo>(), CompressionMetadata, {});
    conn->Start();
    conn->ClusterConfig(protocol::ClusterConfig());
    ASSERT_TRUE(model.WaitCount(Call::kClusterConfig, 1)) << (*srv)->Output();
    EXPECT_EQ(model.CallsOf(Call::kClusterConfig)[0].config.Folders.at(0).ID, "f");
    ASSERT_TRUE(model.WaitCount(Call::kIndex, 1)) << (*srv)->Output();
    auto files = model.CallsOf(Call::kIndex)[0].files;
    // Points into the local copy files, which has to stay alive as long as file is used.
    const FileInfo* file = nullptr;
    // Folder and password must match those in cfg; the key is used in the encrypted round only.
    Key key = KeyFromPassword("f", "pw");
    for (const FileInfo& f : files) {
      // Entries of other types, such as directories, are skipped; file ends up at the last regular
      // file listed.
      if (f.Type != FileInfoTypeFile) continue;
      file = &f;
    }
    ASSERT_NE(file, nullptr);
    std::string assembled;
    for (size_t i = 0; i < file->Blocks.size(); i++) {
      const BlockInfo& b = file->Blocks[i];
      auto got = conn->Request(base::Background(), "f", file->Name, static_cast<int64_t>(i), b.Offset, b.Size, b.Hash,
                               0, false);
      ASSERT_TRUE(got) << got.error().Text();
      if (encrypted) {
        // We are the untrusted device here: what we hold opens only with the key.
        auto plain = DecryptBytes(*got, FileKey("sub/file.bin", key));
        // A decrypted block can be longer than the data it carries, so it is cut to the bytes
        // still expected: with 262144 bytes assembled, 1000 remain.
        ASSERT_TRUE(plain) << plain.error().Text();
        *got = plain->substr(0, std::min(plain->size(), data.size() - assembled.size()));
      }
      assembled += *got;
    }
    if (encrypted) {
      auto plain = DecryptFileInfo(*file, key);
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_EQ(plain->Name, "sub/file.bin");
      // In the encrypted round the index must not show the real name; it comes back only through
      // DecryptFileInfo.
      EXPECT_NE(file->Name, "sub/file.bin");
    } else {
      EXPECT_EQ(file->Name, "sub/file.bin");
    }
    EXPECT_TRUE(assembled == data) << "the served bytes differ";
    conn->Close(base::Error("done here"));
    ASSERT_TRUE(model.WaitCount(Call::kClosed, 1));
    EXPECT_EQ(model.CallsOf(Call::kClosed)[0].reason, "done here");
    // The other process has no model to ask here, so its view of the close is read from its
    // output.
    EXPECT_TRUE((*srv)->WaitOutput("\"closed\":\"closed by remote: done here\"")) << (*srv)->Output();
    conn.reset();
    (*srv)->Stop();
  }
}

}  // namespace
}  // namespace talvorine::protocol::testing
