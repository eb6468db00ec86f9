// The connection against a peer that speaks frames directly: ordering and
// content rules, request numbering and response matching, codes, closing,
// pings and the read time-out on a manual clock, and the hostile requests
// that are answered without asking the model.
#include "talvorine/lib/protocol/connection.h"

#include <gtest/gtest.h>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/checks.h"
#include "talvorine/lib/protocol/connection_testing.h"

namespace talvorine::protocol::testing {
namespace {

Index IndexOf(std::vector<FileInfo> files, const std::string& folder = "f") {
  Index m;
  m.Folder = folder;
  m.Files = std::move(files);
  return m;
}

Request RequestOf(int64_t id, const std::string& name, int64_t block = 0, int64_t offset = 0, int64_t size = 1000) {
  Request r;
  r.ID = id;
  r.Folder = "f";
  r.Name = name;
  r.BlockNo = block;
  r.Offset = offset;
  r.Size = size;
  return r;
}

// A frame of type 9: no such message.
const std::string kUnknownFrame("\x00\x02\x08\x09\x00\x00\x00\x00", 8);

TEST(CheckFilename, Table) {
  struct {
    std::string name;
    const base::Error* want;  // nullptr: accepted
  } cases[] = {
      {"a", nullptr},
      {"a/b/c.txt", nullptr},
      {"a\\..\\b", nullptr},  // a backslash is an ordinary character
      {"..a/b", nullptr},
      {"", &errFilenameNotCanonical()},
      {"a//b", &errFilenameNotCanonical()},
      {"a/./b", &errFilenameNotCanonical()},
      {"a/", &errFilenameNotCanonical()},
      {"a/../b", &errFilenameNotCanonical()},
      {".", &errFilenameInvalid()},
      {"..", &errFilenameInvalid()},
      {"/etc", &errFilenameInvalid()},
      {"../x", &errFilenameInvalid()},
      {std::string("a\0b", 3), &errFilenameInvalid()},
  };
  for (const auto& c : cases) {
    auto st = checkFilename(c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << base::Quote(c.name) << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << base::Quote(c.name);
      EXPECT_TRUE(st.error().Is(*c.want)) << base::Quote(c.name) << ": " << st.error().Text();
    }
  }
}

// Every rule the dispatcher enforces ends the connection with the same
// reason on both sides: our model's Closed and the Close frame the peer gets.
TEST(Connection, ProtocolErrorTable) {
  FileInfo noBlocks = FileRec("f1");
  noBlocks.Blocks.clear();
  FileInfo deleted = FileRec("gone");
  deleted.Deleted = true;
  FileInfo dir = FileRec("d");
  dir.Type = FileInfoTypeDirectory;
  FileInfo link = FileRec("l");
  link.Type = FileInfoTypeSymlink;
  link.Blocks.clear();
  link.SymlinkTarget = std::string("/tmp\0/x", 7);
  struct {
    const char* what;
    bool handshake;
    std::vector<Message> send;
    std::string reason;
  } cases[] = {
      {"ping first", false, {Ping()}, "protocol error on ping: invalid state 0"},
      {"index first", false, {IndexOf({FileRec("a")})}, "protocol error on index for f: invalid state 0"},
      {"close first", false, {[] { Close c; c.Reason = "bye"; return c; }()}, "closed by remote: bye"},
      {"doubled slash", true, {IndexOf({FileRec("a//b")})},
       "protocol error on index for f: \"a//b\": filename not in canonical format"},
      {"empty name", true, {IndexOf({FileRec("")})}, "protocol error on index for f: \"\": filename not in canonical format"},
      {"dot", true, {IndexOf({FileRec(".")})}, "protocol error on index for f: \".\": filename is invalid"},
      {"dot dot", true, {IndexOf({FileRec("..")})}, "protocol error on index for f: \"..\": filename is invalid"},
      {"absolute", true, {IndexOf({FileRec("/etc")})}, "protocol error on index for f: \"/etc\": filename is invalid"},
      {"climbing", true, {IndexOf({FileRec("ok"), FileRec("../x")})},
       "protocol error on index for f: \"../x\": filename is invalid"},
      {"NUL in name", true, {IndexOf({FileRec(std::string("a\0b", 3))})},
       "protocol error on index for f: \"a\\x00b\": filename is invalid"},
      {"NUL in link target", true, {IndexOf({link})}, "protocol error on index for f: \"l\": filename is invalid"},
      {"file without blocks", true, {IndexOf({noBlocks})},
       "protocol error on index for f: \"f1\": file with empty block list"},
      {"deleted with blocks", true, {IndexOf({deleted})},
       "protocol error on index for f: \"gone\": deleted file with non-empty block list"},
      {"directory with blocks", true, {IndexOf({dir})},
       "protocol error on index for f: \"d\": directory with non-empty block list"},
      {"update too", true, {[] { IndexUpdate u; u.Folder = "f"; u.Files = {FileRec("../u")}; return u; }()},
       "protocol error on index-update for f: \"../u\": filename is invalid"},
      {"request climbing", true, {RequestOf(0, "../x")},
       "protocol error on request for \"../x\" in f: filename is invalid"},
      {"request NUL", true, {RequestOf(0, std::string("x\0", 2))},
       "protocol error on request for \"x" + std::string(1, '\0') + "\" in f: filename is invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Subject s(base::ConnPair());
    if (c.handshake) {
      s.Handshake();
    } else {
      s.conn->ClusterConfig(protocol::ClusterConfig());
      s.peer.Expect<protocol::ClusterConfig>();
    }
    for (auto& m : c.send) s.peer.Send(m);
    EXPECT_EQ(s.ClosedReason(), c.reason);
    if (!std::string_view(c.what).starts_with("close first")) {
      EXPECT_EQ(s.peer.Expect<protocol::Close>().Reason, c.reason);
    }
    EXPECT_EQ(s.model.Count(Call::kIndex) + s.model.Count(Call::kIndexUpdate) + s.model.Count(Call::kRequest), 0u)
        << "the model saw a message that broke a rule";
    EXPECT_EQ(s.model.Count(Call::kClosed), 1u);
  }
}

// A frame that would decode to more than the limits allow ends the
// connection with the reason; the model sees nothing of it.
TEST(Connection, OversizedMessagesEndTheConnection) {
  struct {
    std::string frame, reason;
  } cases[] = {
      {EmptyRecordsFrame(4000000), "unmarshalling message: index message of 4000000 records exceeds maximum 10000"},
      {EmptyRecordsFrame(100000000), "decompressing message: message length 200000000 exceeds maximum 67108864"},
      // An uncompressed index announced past the size setting.
      {std::string("\x00\x02\x08\x01\x04\x00\x00\x01", 8), "message length 67108865 exceeds maximum 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Subject s(base::ConnPair());
    s.Handshake();
    s.peer.SendBytes(c.frame);
    EXPECT_EQ(s.ClosedReason(), c.reason);
    EXPECT_EQ(s.model.Count(Call::kIndex), 0u);
  }
}

// While the model works on one message the connection decodes at most one
// more and reads nothing further: a peer that keeps sending large
// messages makes it hold two at most, and its own writes wait.
TEST(Connection, HoldsAtMostTwoMessagesWhileTheModelIsBusy) {
  IndexUpdate u;
  u.Folder = "f";
  for (int i = 0; i < 8000; i++) u.Files.push_back(FileRec("f" + std::to_string(i), 2));
  int64_t frame = 0;
  {
    auto [a, b] = base::ConnPair(8 << 20);
    ASSERT_TRUE(WriteMessage(*a, u, CompressionNever));
    a->Close();
    frame = static_cast<int64_t>(base::ReadAll(*b).value().size());
  }
  ASSERT_GT(frame, 512 << 10);  // far above the reader's 64 KiB read-ahead

  Subject s(base::ConnPair());
  s.Handshake();
  const int64_t start = s.conn->Statistics().InBytesTotal;
  s.model.Stall(Call::kIndexUpdate);
  const int kSent = 6;
  auto sender = Async([&] {
    for (int i = 0; i < kSent; i++) {
      if (!WriteMessage(s.peer.Conn(), u, CompressionNever)) return i;
    }
    return kSent;
  });
  ASSERT_TRUE(s.model.WaitStalled(Call::kIndexUpdate, 1));
  auto read = [&] { return s.conn->Statistics().InBytesTotal - start; };
  // The second message is read whole, then the reader waits with it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (read() < 2 * frame && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(read(), 2 * frame) << "the second message was not read";
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(read(), 2 * frame + (64 << 10)) << "read on while two messages were held";

  s.model.Release(Call::kIndexUpdate);
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sender.get(), kSent);
  EXPECT_TRUE(s.model.WaitCount(Call::kIndexUpdate, kSent));
}

// What passes: a second cluster configuration, an invalid file without
// blocks, unknown frame types between messages (no change of state).
TEST(Connection, AcceptedMessages) {
  Subject s(base::ConnPair());
  s.conn->ClusterConfig(protocol::ClusterConfig());
  s.peer.Expect<protocol::ClusterConfig>();
  s.peer.SendBytes(kUnknownFrame);
  s.peer.Send(protocol::ClusterConfig());
  protocol::ClusterConfig second;
  second.Folders.emplace_back().ID = "f";
  s.peer.Send(second);
  FileInfo invalid = FileRec("inv");
  invalid.Blocks.clear();
  invalid.RawInvalid = true;
  s.peer.SendBytes(kUnknownFrame);
  s.peer.Send(IndexOf({invalid, FileRec("a/b")}));
  ASSERT_TRUE(s.model.WaitCount(Call::kIndex, 1)) << "index not delivered";
  auto ccs = s.model.CallsOf(Call::kClusterConfig);
  ASSERT_EQ(ccs.size(), 2u);
  EXPECT_EQ(ccs[1].config, second);
  EXPECT_EQ(s.model.CallsOf(Call::kIndex)[0].files.size(), 2u);
  EXPECT_FALSE(s.conn->Closed());
}

// Before our first cluster configuration is written, other messages wait;
// a Close is still written.
// The cluster configuration is left in line for the writer: the caller
// does not wait for the writer task, even one that has not started; the
// line frees what it holds when the connection goes unwritten.
TEST(Connection, ClusterConfigDoesNotWaitForTheWriter) {
  Subject s(base::ConnPair(), {}, {}, /*start=*/false);
  auto cc = Async([&] { s.conn->ClusterConfig(protocol::ClusterConfig()); });
  ASSERT_EQ(cc.wait_for(10s), std::future_status::ready) << "the caller waited for the writer";
  s.conn->Start();
  s.peer.Expect<protocol::ClusterConfig>();

  // Never started: what waits in line goes with the connection.
  Subject never(base::ConnPair(), {}, {}, /*start=*/false);
  never.conn->ClusterConfig(protocol::ClusterConfig());
  never.conn->ClusterConfig(protocol::ClusterConfig());
  never.conn.reset();
  EXPECT_TRUE(never.model.WaitCount(Call::kClosed, 1));
}

TEST(Connection, ClusterConfigGoesFirst) {
  Subject s(base::ConnPair());
  auto idx = Async([&] { return s.conn->Index(base::Background(), "f", {FileRec("a")}); });
  auto prog = Async([&] { s.conn->DownloadProgress(base::Background(), "f", {}); });
  // Nothing reaches the wire yet.
  auto early = s.peer.Next(200ms);
  ASSERT_FALSE(early) << "got " << MessageContext(*early) << " before the cluster configuration";
  EXPECT_EQ(idx.wait_for(0s), std::future_status::timeout);
  s.conn->ClusterConfig(protocol::ClusterConfig());
  s.peer.Expect<protocol::ClusterConfig>();
  ASSERT_EQ(idx.wait_for(10s), std::future_status::ready) << "index still held back";
  EXPECT_TRUE(idx.get());
  ASSERT_EQ(prog.wait_for(10s), std::future_status::ready);
  // Both follow, in either order.
  int got = 0;
  for (int i = 0; i < 2; i++) {
    auto m = s.peer.Next();
    ASSERT_TRUE(m);
    got += std::holds_alternative<Index>(*m) || std::holds_alternative<DownloadProgress>(*m);
  }
  EXPECT_EQ(got, 2);

  Subject early_close(base::ConnPair());
  early_close.conn->Close(base::Error("not today"));
  EXPECT_EQ(early_close.peer.Expect<protocol::Close>().Reason, "not today");
  EXPECT_EQ(early_close.ClosedReason(), "not today");
}

// Requests are numbered 0, 1, 2 on the connection; responses are matched by
// number in any order; an unknown number is ignored; code 9 reads as generic.
TEST(Connection, RequestsAndResponses) {
  Subject s(TcpLink());
  s.Handshake();
  std::vector<std::future<base::Result<std::string>>> reqs;
  for (int i = 0; i < 3; i++) {
    reqs.push_back(Async([&, i] {
      return s.conn->Request(base::Background(), "f", "file" + std::to_string(i), i, int64_t{i} << 17, 1000,
                             std::string(32, 'h'), 7, true);
    }));
  }
  std::map<std::string, int64_t> idOf;
  for (int i = 0; i < 3; i++) {
    auto r = s.peer.Expect<Request>();
    idOf[r.Name] = r.ID;
    EXPECT_EQ(r.Folder, "f");
    EXPECT_EQ(r.Size, 1000);
    EXPECT_EQ(r.Hash, std::string(32, 'h'));
    EXPECT_EQ(r.WeakHash, 7u);
    EXPECT_TRUE(r.FromTemporary);
    EXPECT_EQ(r.Offset, r.BlockNo << 17);
  }
  std::set<int64_t> ids;
  for (auto& [n, id] : idOf) ids.insert(id);
  EXPECT_EQ(ids, (std::set<int64_t>{0, 1, 2}));

  Response unknown;
  unknown.ID = 77;
  unknown.Data = "nobody asked";
  s.peer.Send(unknown);
  // Answer in reverse order; file1's with code 9.
  for (int i = 2; i >= 0; i--) {
    Response r;
    r.ID = idOf["file" + std::to_string(i)];
    if (i == 1) {
      r.Code = static_cast<ErrorCode>(9);
    } else {
      r.Data = "data of file" + std::to_string(i);
    }
    s.peer.Send(r);
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(reqs[i].wait_for(10s), std::future_status::ready) << "request " << i << " unanswered";
    auto got = reqs[i].get();
    if (i == 1) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error() == ErrCodeGeneric()) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "data of file" + std::to_string(i));
    }
  }
  // The next number is 3.
  auto next = Async([&] { return s.conn->Request(base::Background(), "f", "x", 0, 0, 1, "", 0, false); });
  auto r = s.peer.Expect<Request>();
  EXPECT_EQ(r.ID, 3);
  Response codes[] = {{}, {}};
  codes[0].ID = 3;
  codes[0].Code = ErrorCodeNoSuchFile;
  s.peer.Send(codes[0]);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  auto n = next.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error() == ErrCodeNoSuchFile());
  EXPECT_FALSE(s.conn->Closed());
}

TEST(Connection, ResponseCodesBothWays) {
  base::Error other("disk on fire");
  struct {
    std::optional<base::Error> err;
    ErrorCode code;
  } cases[] = {
      {std::nullopt, ErrorCodeNoError},
      {ErrCodeGeneric(), ErrorCodeGeneric},
      {ErrCodeNoSuchFile(), ErrorCodeNoSuchFile},
      {ErrCodeInvalidFile(), ErrorCodeInvalidFile},
      {other, ErrorCodeGeneric},
      {base::Wrap("wrapped", ErrCodeNoSuchFile()), ErrorCodeGeneric},  // by identity only
  };
  for (auto& c : cases) {
    EXPECT_EQ(codeFromError(c.err ? &*c.err : nullptr), c.code) << (c.err ? c.err->Text() : "none");
  }
  EXPECT_FALSE(errorFromCode(ErrorCodeNoError));
  EXPECT_TRUE(*errorFromCode(ErrorCodeInvalidFile) == ErrCodeInvalidFile());
  EXPECT_TRUE(*errorFromCode(static_cast<ErrorCode>(9)) == ErrCodeGeneric());
  EXPECT_TRUE(*errorFromCode(static_cast<ErrorCode>(-1)) == ErrCodeGeneric());
}

// The peer's requests reach the model with the numbers narrowed to 32 bits;
// the answer is written before the model's buffer is released; a model
// error becomes a code and leaves the connection open.
TEST(Connection, AnswersThePeersRequests) {
  Subject s(base::ConnPair());
  ASSERT_TRUE(s.model.Store("f", "dir/a.bin", 0, std::string(3000, 'z')));
  s.Handshake();
  Request r = RequestOf(5, "dir/a.bin", 1, 1000, 1500);
  r.Hash = "hh";
  r.WeakHash = 9;
  r.FromTemporary = true;
  s.peer.Send(r);
  Response resp = s.peer.Expect<Response>();
  EXPECT_EQ(resp.ID, 5);
  EXPECT_EQ(resp.Code, ErrorCodeNoError);
  EXPECT_EQ(resp.Data, std::string(1500, 'z'));
  auto calls = s.model.CallsOf(Call::kRequest);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "dir/a.bin");
  EXPECT_EQ(calls[0].blockNo, 1);
  EXPECT_EQ(calls[0].size, 1500);
  EXPECT_EQ(calls[0].offset, 1000);
  EXPECT_EQ(calls[0].hash, "hh");
  EXPECT_EQ(calls[0].weakHash, 9u);
  EXPECT_TRUE(calls[0].fromTemporary);
  for (int i = 0; i < 100 && s.model.ResponsesClosed() < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.model.ResponsesClosed(), 1);

  s.peer.Send(RequestOf(6, "missing"));
  EXPECT_EQ(s.peer.Expect<Response>().Code, ErrorCodeNoSuchFile);
  s.model.FailWith(Call::kRequest, base::Error("disk on fire"));
  s.peer.Send(RequestOf(7, "dir/a.bin"));
  auto failed = s.peer.Expect<Response>();
  EXPECT_EQ(failed.ID, 7);
  EXPECT_EQ(failed.Code, ErrorCodeGeneric);
  EXPECT_TRUE(failed.Data.empty());
  EXPECT_FALSE(s.conn->Closed());
}

// Requests and responses keep their place behind the messages before them:
// while the model works on an index, the peer's request behind it does not
// reach the model, nor the response behind it our requester; both go on
// once the index is done.
TEST(Connection, RequestsAndResponsesWaitForTheMessagesBeforeThem) {
  Subject s(base::ConnPair());
  ASSERT_TRUE(s.model.Store("f", "a", 0, "abc"));
  s.Handshake();
  auto ours = Async([&] { return s.conn->Request(base::Background(), "f", "theirs", 0, 0, 5, "", 0, false); });
  Request asked = s.peer.Expect<Request>();
  s.model.Stall(Call::kIndex);
  s.peer.Send(IndexOf({FileRec("x")}));
  Response answer;
  answer.ID = asked.ID;
  answer.Data = "hello";
  s.peer.Send(answer);
  s.peer.Send(RequestOf(3, "a", 0, 0, 3));
  const bool stalled = s.model.WaitStalled(Call::kIndex, 1);
  if (!stalled) s.model.Release(Call::kIndex);
  ASSERT_TRUE(stalled) << "the index was not delivered";
  EXPECT_EQ(ours.wait_for(300ms), std::future_status::timeout) << "the response overtook the index";
  EXPECT_EQ(s.model.Count(Call::kRequest), 0u) << "the request overtook the index";
  s.model.Release(Call::kIndex);
  ASSERT_EQ(ours.wait_for(10s), std::future_status::ready) << "the response was not delivered after the index";
  auto got = ours.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  Response r = s.peer.Expect<Response>();
  EXPECT_EQ(r.ID, 3);
  EXPECT_EQ(r.Data, "abc");
  EXPECT_FALSE(s.conn->Closed());
}

// Requests with numbers no block can have are answered "file is invalid"
// without asking the model; the connection stays open.
TEST(Connection, HostileRequestNumbers) {
  Subject s(base::ConnPair());
  ASSERT_TRUE(s.model.Store("f", "a", 0, std::string(100, 'a')));
  s.Handshake();
  struct {
    const char* what;
    int64_t block, offset, size;
  } cases[] = {
      {"negative block", -1, 0, 100},
      {"block past 32 bits", int64_t{1} << 31, 0, 100},
      {"negative offset", 0, -1, 100},
      {"size 0", 0, 0, 0},
      {"negative size", 0, 0, -5},
      {"over 16 MiB + 40", 0, 0, (16 << 20) + 41},
      {"over 16 MiB, plain folder", 0, 0, (16 << 20) + 1},
  };
  int64_t id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.peer.Send(RequestOf(id, "a", c.block, c.offset, c.size));
    Response r = s.peer.Expect<Response>();
    EXPECT_EQ(r.ID, id);
    EXPECT_EQ(r.Code, ErrorCodeInvalidFile);
    id++;
  }
  EXPECT_EQ(s.model.Count(Call::kRequest), 0u) << "the model was asked";
  // The largest block passes.
  s.peer.Send(RequestOf(id, "a", 0, 0, 16 << 20));
  Response r = s.peer.Expect<Response>();
  EXPECT_EQ(r.Code, ErrorCodeNoError);
  EXPECT_EQ(r.Data, std::string(100, 'a'));
  EXPECT_FALSE(s.conn->Closed());
}

// Incoming requests run on a bounded set of tasks; with all of them busy
// the dispatcher still goes on with the messages behind, and the waiting
// request runs once a task is free.
TEST(Connection, RequestTasksAreBoundedAndTheDispatcherGoesOn) {
  SetRequestTasks(2);
  Subject s(base::ConnPair(1 << 20));
  ASSERT_TRUE(s.model.Store("f", "a", 0, "abc"));
  s.model.Stall(Call::kRequest);
  s.Handshake();
  for (int i = 0; i < 3; i++) s.peer.Send(RequestOf(i, "a", 0, 0, 3));
  DownloadProgress dp;
  dp.Folder = "f";
  s.peer.Send(dp);
  ASSERT_TRUE(s.model.WaitStalled(Call::kRequest, 2)) << "two request tasks did not start";
  const bool wentOn = s.model.WaitCount(Call::kDownloadProgress, 1);
  if (!wentOn) s.model.Release(Call::kRequest);  // the connection closes only once its tasks return
  ASSERT_TRUE(wentOn) << "the dispatcher waited for a request task";
  EXPECT_FALSE(s.model.WaitStalled(Call::kRequest, 3, 300ms)) << "a third request task ran";
  EXPECT_EQ(s.model.Count(Call::kRequest), 2u);
  s.model.Release(Call::kRequest);
  std::set<int64_t> answered;
  for (int i = 0; i < 3; i++) answered.insert(s.peer.Expect<Response>().ID);
  EXPECT_EQ(answered, (std::set<int64_t>{0, 1, 2}));
  EXPECT_EQ(s.model.Count(Call::kRequest), 3u);
  SetRequestTasks(kDefaultRequestTasks);
}

// Both ends ask each other for many blocks at once over a link that holds
// less than one block each way. Each end's answers wait for its writer,
// which waits for the other end to read; the reader therefore goes on
// taking requests and responses while every request task is busy, or the
// two writers wait on each other for ever.
TEST(Connection, ManyRequestsBothWaysOverASmallLinkAllComplete) {
  constexpr int kEach = 4 * kDefaultRequestTasks;
  constexpr int64_t kBlock = 128 << 10;
  Pair p(base::ConnPair(64 << 10), Dev(1), {}, Dev(2), {});
  ASSERT_TRUE(p.ma->Store("f", "a.bin", 0, std::string(kBlock, 'a')));
  ASSERT_TRUE(p.mb->Store("f", "b.bin", 0, std::string(kBlock, 'b')));
  // A stall ends with the contexts, so that the test reports it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  std::vector<std::future<base::Result<std::string>>> reqs;
  for (int i = 0; i < kEach; i++) {
    reqs.push_back(Async([&, c = ctx] { return p.a->Request(c, "f", "b.bin", 0, 0, kBlock, "", 0, false); }));
    reqs.push_back(Async([&, c = ctx] { return p.b->Request(c, "f", "a.bin", 0, 0, kBlock, "", 0, false); }));
  }
  int answered = 0;
  std::string firstError;
  for (size_t i = 0; i < reqs.size(); i++) {
    auto got = reqs[i].get();
    const char want = i % 2 == 0 ? 'b' : 'a';
    if (got && *got == std::string(kBlock, want)) {
      answered++;
    } else if (firstError.empty()) {
      firstError = got ? "wrong data" : got.error().Text();
    }
  }
  cancel();
  EXPECT_EQ(answered, 2 * kEach) << "first failure: " << firstError;
  EXPECT_FALSE(p.a->Closed());
  EXPECT_FALSE(p.b->Closed());
}

// Index and IndexUpdate report what happened to the message: closed at the
// call, closed or cancelled before the writer took it.
TEST(Connection, IndexReportsWhatTheWriterDidNotTake) {
  {
    Subject s(base::ConnPair());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto idx = Async([&, c = ctx] { return s.conn->Index(c, "f", {FileRec("a")}); });
    EXPECT_EQ(idx.wait_for(100ms), std::future_status::timeout);  // held before the cluster configuration
    cancel();
    ASSERT_EQ(idx.wait_for(10s), std::future_status::ready) << "a cancelled Index did not return";
    auto st = idx.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().Text();

    auto upd = Async([&] { return s.conn->IndexUpdate(base::Background(), "f", {FileRec("a")}); });
    s.peer.Close();
    ASSERT_EQ(upd.wait_for(10s), std::future_status::ready) << "IndexUpdate outlived the connection";
    st = upd.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrConnectionClosed())) << st.error().Text();
    EXPECT_TRUE(s.conn->Index(base::Background(), "f", {FileRec("a")}).error().Is(ErrConnectionClosed()));
  }
}

// A cancelled Request returns the context's error at once; a response that
// comes later finds nobody and is dropped; a Request on a closing
// connection gets "connection closed".
TEST(Connection, CancelledAndClosedRequests) {
  Subject s(base::ConnPair());
  s.Handshake();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto req = Async([&, c = ctx] { return s.conn->Request(c, "f", "a", 0, 0, 10, "", 0, false); });
  Request sent = s.peer.Expect<Request>();
  cancel();
  ASSERT_EQ(req.wait_for(10s), std::future_status::ready) << "a cancelled Request did not return";
  auto got = req.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().Text();
  Response late;
  late.ID = sent.ID;
  late.Data = "late";
  s.peer.Send(late);
  // Already cancelled: nothing is sent at all.
  got = s.conn->Request(ctx, "f", "b", 0, 0, 10, "", 0, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));

  auto waiting = Async([&] { return s.conn->Request(base::Background(), "f", "c", 0, 0, 10, "", 0, false); });
  Request c = s.peer.Expect<Request>();
  EXPECT_EQ(c.ID, sent.ID + 2) << "the cancelled-before-sending request still took a number";
  s.peer.Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "Request outlived the connection";
  got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrConnectionClosed())) << got.error().Text();
  got = s.conn->Request(base::Background(), "f", "d", 0, 0, 10, "", 0, false);
  EXPECT_TRUE(got.error().Is(ErrConnectionClosed()));
}

// A request that waits in line behind a busy writer is taken back when its
// context ends first: the peer never sees it, and the next one follows the
// message the writer was busy with.
TEST(Connection, ACancelledRequestLeftInLineIsNotSent) {
  Subject s(base::ConnPair(1));  // a write completes only as the peer reads
  s.Handshake();
  // Taken by the writer, which then waits for the peer to read it.
  ASSERT_TRUE(s.conn->Index(base::Background(), "f", {FileRec("a")}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto dropped = Async([&, c = ctx] { return s.conn->Request(c, "f", "dropped", 0, 0, 10, "", 0, false); });
  cancel();
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready) << "a cancelled Request did not return";
  auto got = dropped.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().Text();
  auto kept = Async([&] { return s.conn->Request(base::Background(), "f", "kept", 0, 0, 10, "", 0, false); });
  s.peer.Expect<Index>();
  Request next = s.peer.Expect<Request>();
  EXPECT_EQ(next.Name, "kept");
  Response resp;
  resp.ID = next.ID;
  resp.Data = "0123456789";
  s.peer.Send(resp);
  ASSERT_EQ(kept.wait_for(10s), std::future_status::ready) << "the kept Request was not answered";
  auto data = kept.get();
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "0123456789");
}

// The model hears of the close once, after the last message the dispatcher
// delivered, even when the transport fails while the model is busy.
TEST(Connection, ClosedOnceAfterTheLastDelivery) {
  Subject s(base::ConnPair());
  s.Handshake();
  s.model.Stall(Call::kIndex);
  s.peer.Send(IndexOf({FileRec("a")}));
  ASSERT_TRUE(s.model.WaitStalled(Call::kIndex, 1));
  s.peer.Close();  // the reader fails at once
  for (int i = 0; i < 1000 && !s.conn->Closed(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s.conn->Closed()) << "the read error did not close the connection";
  s.conn->Close(base::Error("and again"));
  EXPECT_FALSE(s.model.WaitCount(Call::kClosed, 1, 200ms)) << "Closed came while the model was still handling Index";
  s.model.Release(Call::kIndex);
  ASSERT_TRUE(s.model.WaitCount(Call::kClosed, 1));
  auto calls = s.model.Calls();
  EXPECT_EQ(calls.back().kind, Call::kClosed);
  EXPECT_EQ(calls[calls.size() - 2].kind, Call::kIndex);
  // The read error came first; later closes change nothing.
  EXPECT_EQ(calls.back().reason, "reading length: EOF");
  s.conn->Close(base::Error("third"));
  EXPECT_FALSE(s.model.WaitCount(Call::kClosed, 2, 200ms));
  EXPECT_TRUE(s.conn->Closed());
}

// Close from inside a model callback returns, and the close completes.
TEST(Connection, CloseFromACallback) {
  Subject s(TcpLink());
  s.Handshake();
  s.model.OnCall(Call::kIndex, [&] { s.conn->Close(base::Error("from callback")); });
  s.peer.Send(IndexOf({FileRec("a")}));
  EXPECT_EQ(s.ClosedReason(), "from callback");
  EXPECT_EQ(s.peer.Expect<protocol::Close>().Reason, "from callback");
  EXPECT_EQ(s.model.Count(Call::kClosed), 1u);
}

// A Close frame from the peer: "closed by remote" for the model; the byte
// counters saw the frames after the hello.
TEST(Connection, ClosedByRemoteAndCounters) {
  auto [before_in, before_out] = TotalBytesInOut();
  Subject s(base::ConnPair());
  s.Handshake();
  protocol::Close c;
  c.Reason = "going away";
  s.peer.Send(c);
  EXPECT_EQ(s.ClosedReason(), "closed by remote: going away");
  Statistics st = s.conn->Statistics();
  // Our cluster configuration (6 bytes) and our Close with the reason out;
  // theirs (6) and their Close in.
  EXPECT_EQ(st.OutBytesTotal, 6 + 2 + 2 + 4 + 2 + 28);
  EXPECT_EQ(st.InBytesTotal, 6 + 2 + 2 + 4 + 12);
  auto [in, out] = TotalBytesInOut();
  EXPECT_GE(in - before_in, st.InBytesTotal);
  EXPECT_GE(out - before_out, st.OutBytesTotal);
  EXPECT_EQ(st.StartedAt.time_since_epoch() % std::chrono::seconds(1), base::Duration::zero());
}

// On a manual clock: a writer that cannot write is given up on after 10 s,
// the transport is closed and the model hears the caller's reason once.
TEST(Connection, StuckWriterGivenUpAfterTenSeconds) {
  base::ManualClock clock;
  ConnectionOptions opts;
  opts.clock = &clock;
  Subject s(base::ConnPair(1), opts);  // the peer never reads: the first write blocks
  s.conn->ClusterConfig(protocol::ClusterConfig());
  auto closing = Async([&] { s.conn->Close(base::Error("shutting down")); });
  clock.WaitForTimers(3);  // the two ping tasks and the Close message's wait
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "Close did not wait for the writer";
  clock.Advance(9s);
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "Close gave up before 10 s";
  clock.Advance(1s);
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close still waiting after 10 s";
  EXPECT_EQ(s.ClosedReason(), "shutting down");
  EXPECT_TRUE(s.conn->Closed());
  // The transport is closed: the peer reads what was buffered, then the end.
  auto rest = base::ReadAll(s.peer.Conn());
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_LE(rest->size(), 1u);
  EXPECT_EQ(s.model.Count(Call::kClosed), 1u);
}

// On an idle connection a ping goes out every 90 s: the tick right after a
// ping finds the last write under 45 s back. The write completes only when
// the peer reads, a second after the tick, as on a real link.
TEST(Connection, IdlePingsEveryNinetySeconds) {
  base::ManualClock clock;
  ConnectionOptions opts;
  opts.clock = &clock;
  Subject s(base::ConnPair(1), opts);
  clock.WaitForTimers(2);
  s.conn->ClusterConfig(protocol::ClusterConfig());
  s.peer.Expect<protocol::ClusterConfig>();  // written at +0
  s.peer.Send(protocol::ClusterConfig());
  ASSERT_TRUE(s.model.WaitCount(Call::kClusterConfig, 1));
  // The bytes of one ping frame.
  struct Sink final : base::Writer {
    base::Result<size_t> Write(std::string_view d) override {
      n += d.size();
      return d.size();
    }
    int64_t n = 0;
  } ping;
  ASSERT_TRUE(WriteMessage(ping, Ping(), CompressionMetadata));
  // The writer records a write's time before its count: once the cluster
  // config is counted, its time (+0) is the last write the pinger sees.
  // Moving the clock before that would stamp the write at +45.
  Sink config;
  ASSERT_TRUE(WriteMessage(config, protocol::ClusterConfig(), CompressionMetadata));
  for (int i = 0; i < 1000 && s.conn->Statistics().OutBytesTotal < config.n; i++)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.conn->Statistics().OutBytesTotal, config.n);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    int64_t out = s.conn->Statistics().OutBytesTotal;
    // +45 (then +135, +225): the last write is 45 s or more back.
    clock.Advance(45s);
    clock.Advance(1s);
    s.peer.Expect<Ping>();
    // The writer has recorded the write (its time comes before its count)
    // before the clock moves on.
    for (int i = 0; i < 1000 && s.conn->Statistics().OutBytesTotal < out + ping.n; i++)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.conn->Statistics().OutBytesTotal, out + ping.n);
    clock.WaitForTimers(2);
    // +90 (+180, +270): 44 s since the ping was written: skipped.
    clock.Advance(44s);
    clock.WaitForTimers(2);
    auto none = s.peer.Next(200ms);
    EXPECT_FALSE(none) << "a ping 44 s after the last one: " << (none ? MessageContext(*none) : "");
  }
  EXPECT_FALSE(s.conn->Closed());
}

// A ping that cannot go out yet is not joined by more: three ping ticks
// pass while the peer reads nothing (before the first read check, at
// 150 s), and it then finds one ping after our cluster configuration.
TEST(Connection, AStuckPingIsNotJoinedByMore) {
  base::ManualClock clock;
  ConnectionOptions opts;
  opts.clock = &clock;
  Subject s(base::ConnPair(1), opts);  // the peer reads nothing yet: the first write blocks
  ASSERT_TRUE(clock.WaitForTimers(2, 10s)) << "the ping checks were never armed";
  s.conn->ClusterConfig(protocol::ClusterConfig());
  for (int i = 0; i < 3; i++) {
    clock.Advance(45s);
    ASSERT_TRUE(clock.WaitForTimers(2, 10s)) << "tick " << i << " did not re-arm";
  }
  s.peer.Expect<protocol::ClusterConfig>();
  s.peer.Expect<Ping>();
  auto more = s.peer.Next(300ms);
  EXPECT_FALSE(more) << "more than one ping: " << (more ? MessageContext(*more) : "");
}

// Silence closes the connection at the first check after 300 s without a
// read: the checks come every 150 s, so between 300 and 450 s.
TEST(Connection, ReadTimeout) {
  base::ManualClock clock;
  ConnectionOptions opts;
  opts.clock = &clock;
  Subject s(base::ConnPair(1 << 20), opts);
  clock.WaitForTimers(2);
  s.conn->ClusterConfig(protocol::ClusterConfig());
  clock.Advance(10s);
  s.peer.Send(protocol::ClusterConfig());  // the last read, at +10
  ASSERT_TRUE(s.model.WaitCount(Call::kClusterConfig, 1));
  clock.Advance(140s);  // +150: 140 s
  clock.WaitForTimers(2);
  clock.Advance(150s);  // +300: 290 s
  clock.WaitForTimers(2);
  EXPECT_FALSE(s.model.WaitCount(Call::kClosed, 1, 100ms)) << "closed after 290 s of silence";
  clock.Advance(150s);  // +450: 440 s
  ASSERT_TRUE(s.model.WaitCount(Call::kClosed, 1)) << "not closed after 440 s of silence";
  auto closed = s.model.CallsOf(Call::kClosed).front();
  EXPECT_EQ(closed.reason, "read timeout");
  EXPECT_TRUE(closed.reasonError->Is(ErrReadTimeout()));
}

// Dropping the last reference closes the connection and joins its tasks,
// started or not.
TEST(Connection, DroppedConnectionsClose) {
  {
    Subject s(base::ConnPair());
    s.Handshake();
    s.conn.reset();
    EXPECT_EQ(s.model.Count(Call::kClosed), 1u);
    EXPECT_EQ(s.model.CallsOf(Call::kClosed)[0].reason, "connection closed");
  }
  {
    Subject s(base::ConnPair(), {}, {}, /*start=*/false);
    s.conn.reset();
    auto rest = base::ReadAll(s.peer.Conn());
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty()) << "an unstarted connection wrote";
  }
}

}  // namespace
}  // namespace talvorine::protocol::testing
