// Names on the wire in form C, names for the model in the native form (here
// switched to form D, as where the file system decomposes), through a real
// connection and a peer that speaks frames directly.
#include "talvorine/lib/protocol/nameforms.h"

#include <gtest/gtest.h>

#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/connection_testing.h"

namespace talvorine::protocol::testing {
namespace {

// Both show as the same word but differ as bytes, so a plain string comparison tells which form a
// name is in.
const std::string kComposed = "caf\xC3\xA9";       // U+00E9
const std::string kDecomposed = "cafe\xCC\x81";    // e, U+0301

// The native form is a process-wide setting. Each test runs with form D, and the default is put
// back afterwards so that other tests in the same program are not affected.
class NameForms : public ::testing::Test {
 protected:
  void SetUp() override { osutil::SetNativeNameForm(osutil::NameForm::NFD); }
  void TearDown() override { osutil::SetNativeNameForm(osutil::kDefaultNativeNameForm); }
};

// Covers each kind of call that sends a name, reading at the peer what was really put on the wire.
TEST_F(NameForms, OutgoingInFormC) {
  Subject s(base::ConnPair());
  s.Handshake();
  // One name that has to change, one already in form C and one in plain ASCII; the last two must
  // come out as they went in.
  std::vector<FileInfo> mine = {FileRec("d/" + kDecomposed), FileRec("d/" + kComposed), FileRec("plain.txt")};
  std::vector<FileInfo> before = mine;
  // The list is passed by value, so the layer converts a copy and the caller's own records keep
  // form D, which the comparison with before proves.
  ASSERT_TRUE(s.conn->Index(base::Background(), "f", mine));
  EXPECT_EQ(mine, before) << "the caller's records changed";
  Index idx = s.peer.Expect<Index>();
  ASSERT_EQ(idx.Files.size(), 3u);
  EXPECT_EQ(idx.Files[0].Name, "d/" + kComposed);
  EXPECT_EQ(idx.Files[1].Name, "d/" + kComposed);
  EXPECT_EQ(idx.Files[2].Name, "plain.txt");
  ASSERT_TRUE(s.conn->IndexUpdate(base::Background(), "f", {FileRec(kDecomposed)}));
  EXPECT_EQ(s.peer.Expect<IndexUpdate>().Files[0].Name, kComposed);

  // Request returns only once the reply is in, so it runs aside while this thread plays the peer.
  auto req = Async([&] { return s.conn->Request(base::Background(), "f", kDecomposed, 0, 0, 1, "", 0, false); });
  Request r = s.peer.Expect<Request>();
  EXPECT_EQ(r.Name, kComposed);
  Response resp;
  // The reply is matched to the waiting request by this ID, so it has to be the one received.
  resp.ID = r.ID;
  resp.Data = "x";
  s.peer.Send(resp);
  ASSERT_EQ(req.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(req.get());

  // Progress names, folder labels and link targets keep their form.
  FileDownloadProgressUpdate u;
  u.Name = kDecomposed;
  s.conn->DownloadProgress(base::Background(), "f", {u});
  EXPECT_EQ(s.peer.Expect<DownloadProgress>().Updates.at(0).Name, kDecomposed);
  FileInfo link = FileRec("l");
  link.Type = FileInfoTypeSymlink;
  // A link record carries a target instead of blocks.
  link.Blocks.clear();
  link.SymlinkTarget = kDecomposed;
  ASSERT_TRUE(s.conn->IndexUpdate(base::Background(), "f", {link}));
  EXPECT_EQ(s.peer.Expect<IndexUpdate>().Files[0].SymlinkTarget, kDecomposed);
}

TEST_F(NameForms, IncomingInTheNativeForm) {
  Subject s(base::ConnPair());
  // Stored under the form D name only, so the form C request below gets its data just when the
  // name was converted.
  ASSERT_TRUE(s.model.Store("f", kDecomposed, 0, "data"));
  s.Handshake();
  Index idx;
  idx.Folder = "f";
  idx.Files = {FileRec(kComposed), FileRec("plain")};
  s.peer.Send(idx);
  // The model is called some time after the peer's send, so the test waits before it looks at the
  // recorded calls.
  ASSERT_TRUE(s.model.WaitCount(Call::kIndex, 1));
  auto files = s.model.CallsOf(Call::kIndex)[0].files;
  EXPECT_EQ(files[0].Name, kDecomposed);
  EXPECT_EQ(files[1].Name, "plain");

  Request r;
  r.ID = 1;
  r.Folder = "f";
  r.Name = kComposed;
  // The length of the stored "data", so the request covers the whole file.
  r.Size = 4;
  s.peer.Send(r);
  Response resp = s.peer.Expect<Response>();
  EXPECT_EQ(resp.Code, ErrorCodeNoError);
  EXPECT_EQ(resp.Data, "data");
  EXPECT_EQ(s.model.CallsOf(Call::kRequest)[0].name, kDecomposed);

  FileDownloadProgressUpdate u;
  u.Name = kComposed;
  DownloadProgress dp;
  dp.Folder = "f";
  dp.Updates = {u};
  s.peer.Send(dp);
  ASSERT_TRUE(s.model.WaitCount(Call::kDownloadProgress, 1));
  // Still in form C: incoming progress names are not converted either.
  EXPECT_EQ(s.model.CallsOf(Call::kDownloadProgress)[0].updates.at(0).Name, kComposed);
}

}  // namespace
}  // namespace talvorine::protocol::testing
