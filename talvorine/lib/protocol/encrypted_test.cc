// The encrypting layer of a connection, against a peer that speaks frames
// directly (what an untrusted or hostile device puts on the wire) and
// between real connections: trusted A, untrusted U, trusted B.
#include "talvorine/lib/protocol/encrypted.h"

#include <gtest/gtest.h>

#include <atomic>

#include "talvorine/lib/protocol/connection_testing.h"
#include "talvorine/lib/protocol/encryption.h"

namespace talvorine::protocol::testing {
namespace {

const std::map<std::string, std::string> kPasswords = {{"f", "pw"}};

const Key& FolderKey() {
  static const Key k = KeyFromPassword("f", "pw");
  return k;
}

// What a trusted device sends for block `block` of `name`: its encrypted
// name, the fake offset and size, the block hash sealed at its plain offset.
Request EncRequest(int64_t id, const std::string& name, int64_t block, int64_t plainOffset, int64_t plainSize,
                   const std::string& plainHash) {
  Request r;
  r.ID = id;
  r.Folder = "f";
  r.Name = encryptName(name, FolderKey());
  r.BlockNo = block;
  r.Offset = plainOffset + block * kBlockOverhead;
  r.Size = std::max<int64_t>(plainSize, kMinPaddedSize) + kBlockOverhead;
  r.Hash = encryptDeterministic(plainHash, FileKey(name, FolderKey()), blockHashAdditionalData(plainOffset));
  return r;
}

Response Answer(int64_t id, std::string data) {
  Response r;
  r.ID = id;
  r.Data = std::move(data);
  return r;
}

// Our requests of an encrypted folder: the encrypted name, the fake offset
// and size, no hash; the answer is decrypted and cut back to the size asked.
TEST(EncryptedConnection, OutgoingRequests) {
  Subject s(base::ConnPair(), {}, kPasswords);
  s.Handshake();
  Key fk = FileKey("dir/x", FolderKey());
  struct {
    int64_t block, offset, size;
    int64_t wantOffset, wantSize;
  } cases[] = {
      {0, 0, 500, 0, 1064},
      {3, 393216, 131072, 393336, 131112},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto req = Async([&] {
      return s.conn->Request(base::Background(), "f", "dir/x", c.block, c.offset, c.size, "plainhash", 5, true);
    });
    Request r = s.peer.Expect<Request>();
    EXPECT_EQ(r.Name, encryptName("dir/x", FolderKey()));
    EXPECT_EQ(r.BlockNo, c.block);
    EXPECT_EQ(r.Offset, c.wantOffset);
    EXPECT_EQ(r.Size, c.wantSize);
    EXPECT_TRUE(r.Hash.empty());
    EXPECT_EQ(r.WeakHash, 0u);
    EXPECT_FALSE(r.FromTemporary);
    std::string plain(static_cast<size_t>(c.wantSize - kBlockOverhead), 'p');
    s.peer.Send(Answer(r.ID, encryptBytes(plain, fk)));
    ASSERT_EQ(req.wait_for(10s), std::future_status::ready);
    auto got = req.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, std::string(static_cast<size_t>(c.size), 'p'));
  }
  // Mend: an answer that decrypts to less than was asked is "short response".
  auto req = Async([&] { return s.conn->Request(base::Background(), "f", "dir/x", 0, 0, 500, "", 0, false); });
  Request r = s.peer.Expect<Request>();
  s.peer.Send(Answer(r.ID, encryptBytes(std::string(499, 'p'), fk)));
  ASSERT_EQ(req.wait_for(10s), std::future_status::ready);
  auto got = req.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "short response");
  // Data that does not open under the file key.
  req = Async([&] { return s.conn->Request(base::Background(), "f", "dir/x", 0, 0, 500, "", 0, false); });
  r = s.peer.Expect<Request>();
  s.peer.Send(Answer(r.ID, encryptBytes(std::string(1024, 'p'), FileKey("other", FolderKey()))));
  ASSERT_EQ(req.wait_for(10s), std::future_status::ready);
  got = req.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrAuthenticationFailed()));
  // Another folder passes unencrypted.
  auto plainReq = Async([&] { return s.conn->Request(base::Background(), "g", "dir/x", 0, 0, 500, "h", 5, true); });
  r = s.peer.Expect<Request>();
  EXPECT_EQ(r.Name, "dir/x");
  EXPECT_EQ(r.Size, 500);
  EXPECT_EQ(r.Hash, "h");
  s.peer.Send(Answer(r.ID, "plain"));
  ASSERT_EQ(plainReq.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*plainReq.get(), "plain");
}

// Outgoing index records of an encrypted folder are sealed; the caller's
// list is untouched; progress of that folder is not sent at all.
TEST(EncryptedConnection, OutgoingIndexAndProgress) {
  Subject s(base::ConnPair(), {}, kPasswords);
  s.Handshake();
  std::vector<FileInfo> mine = {FileRec("a/b", 2, 500)};
  std::vector<FileInfo> copy = mine;
  ASSERT_TRUE(s.conn->Index(base::Background(), "f", mine));
  EXPECT_EQ(mine, copy) << "the caller's records changed";
  Index got = s.peer.Expect<Index>();
  ASSERT_EQ(got.Files.size(), 1u);
  EXPECT_EQ(got.Files[0].Name, encryptName("a/b", FolderKey()));
  EXPECT_EQ(got.Files[0].Size, 131112 + 1064);
  auto plain = DecryptFileInfo(got.Files[0], FolderKey());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, mine[0]);
  FileDownloadProgressUpdate u;
  u.Name = "a/b";
  s.conn->DownloadProgress(base::Background(), "f", {u});
  s.conn->DownloadProgress(base::Background(), "g", {u});
  DownloadProgress dp = s.peer.Expect<DownloadProgress>();
  EXPECT_EQ(dp.Folder, "g") << "progress of the encrypted folder went out";
  // With the passwords gone, the folder passes in the clear.
  s.conn->SetFolderPasswords({});
  ASSERT_TRUE(s.conn->IndexUpdate(base::Background(), "f", mine));
  EXPECT_EQ(s.peer.Expect<IndexUpdate>().Files[0].Name, "a/b");
}

// The peer's requests of an encrypted folder: sizes and offsets back to
// plain ones, small answers padded to 1024 bytes, hashes with or without
// their offset; the hostile ones answered without asking the model.
TEST(EncryptedModel, IncomingRequests) {
  Subject s(base::ConnPair(), {}, kPasswords);
  ASSERT_TRUE(s.model.Store("f", "dir/x", 0, "0123456789"));
  s.Handshake();
  Key fk = FileKey("dir/x", FolderKey());

  s.peer.Send(EncRequest(1, "dir/x", 0, 0, 1024, "H0"));
  Response r = s.peer.Expect<Response>();
  ASSERT_EQ(r.Code, ErrorCodeNoError);
  EXPECT_EQ(r.Data.size(), 1064u);
  auto plain = DecryptBytes(r.Data, fk);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1024u);
  EXPECT_EQ(plain->substr(0, 10), "0123456789");
  auto call = s.model.CallsOf(Call::kRequest).back();
  EXPECT_EQ(call.name, "dir/x");
  EXPECT_EQ(call.size, 1024);
  EXPECT_EQ(call.offset, 0);
  EXPECT_EQ(call.hash, "H0");
  EXPECT_EQ(call.weakHash, 0u);

  // A hash sealed without the offset still opens.
  Request noAD = EncRequest(2, "dir/x", 1, 131072, 131072, "");
  noAD.Hash = encryptDeterministic("H1", fk);
  s.peer.Send(noAD);
  EXPECT_EQ(s.peer.Expect<Response>().Code, ErrorCodeNoError);
  call = s.model.CallsOf(Call::kRequest).back();
  EXPECT_EQ(call.hash, "H1");
  EXPECT_EQ(call.offset, 131072);
  EXPECT_EQ(call.size, 131072);
  size_t asked = s.model.Count(Call::kRequest);

  Request shortReq = EncRequest(3, "dir/x", 0, 0, 1024, "H0");
  shortReq.Size = 1000;
  Request badName = EncRequest(4, "dir/x", 0, 0, 1024, "H0");
  badName.Name = "A.talvorine-enc/nothing";
  Request badHash = EncRequest(5, "dir/x", 0, 0, 1024, "H0");
  badHash.Hash = "junk";
  Request climbing = EncRequest(6, "../x", 0, 0, 1024, "H0");
  Request negative = EncRequest(7, "dir/x", 5, 0, 1024, "H0");
  negative.Offset = 100;  // 100 - 5 * 40 < 0
  struct {
    const char* what;
    Request req;
    ErrorCode code;
  } hostile[] = {
      {"short request", shortReq, ErrorCodeGeneric},
      {"undecryptable name", badName, ErrorCodeGeneric},
      {"undecryptable hash", badHash, ErrorCodeGeneric},
      {"decrypted name climbs out", climbing, ErrorCodeInvalidFile},
      {"negative plain offset", negative, ErrorCodeInvalidFile},
  };
  for (auto& h : hostile) {
    SCOPED_TRACE(h.what);
    s.peer.Send(h.req);
    Response resp = s.peer.Expect<Response>();
    EXPECT_EQ(resp.ID, h.req.ID);
    EXPECT_EQ(resp.Code, h.code);
    EXPECT_TRUE(resp.Data.empty());
  }
  EXPECT_EQ(s.model.Count(Call::kRequest), asked) << "the model was asked for a hostile request";
  EXPECT_FALSE(s.conn->Closed());
}

// The peer's index of an encrypted folder reaches the model decrypted;
// records that decrypt to a bad name or to another file end the connection
// with a protocol error; undecryptable ones with a handling error.
TEST(EncryptedModel, IncomingIndexes) {
  {
    Subject s(base::ConnPair(), {}, kPasswords);
    s.Handshake();
    FileInfo plain = FileRec("a/b", 2);
    Index idx;
    idx.Folder = "f";
    idx.Files = {encryptFileInfo(plain, FolderKey())};
    s.peer.Send(idx);
    ASSERT_TRUE(s.model.WaitCount(Call::kIndex, 1));
    EXPECT_EQ(s.model.CallsOf(Call::kIndex)[0].files, std::vector<FileInfo>{plain});
    FileDownloadProgressUpdate u;
    u.Name = "a/b";
    DownloadProgress dp;
    dp.Folder = "f";
    dp.Updates = {u};
    s.peer.Send(dp);
    dp.Folder = "g";
    s.peer.Send(dp);
    ASSERT_TRUE(s.model.WaitCount(Call::kDownloadProgress, 1));
    EXPECT_EQ(s.model.CallsOf(Call::kDownloadProgress)[0].folder, "g") << "progress of the encrypted folder passed on";
  }
  auto sealedAs = [](const std::string& outer, FileInfo inner) {
    FileInfo enc = encryptFileInfo(FileRec(outer), FolderKey());
    enc.Encrypted = encryptBytes(inner.Marshal(), FileKey(outer, FolderKey()));
    return enc;
  };
  FileInfo nulTarget = FileRec("l");
  nulTarget.Type = FileInfoTypeSymlink;
  nulTarget.Blocks.clear();
  nulTarget.SymlinkTarget = std::string("a\0b", 3);
  FileInfo garbage = encryptFileInfo(FileRec("a"), FolderKey());
  garbage.Encrypted = std::string(60, 'x');
  struct {
    const char* what;
    FileInfo rec;
    std::string reason;
  } cases[] = {
      {"climbs out", encryptFileInfo(FileRec("../etc/passwd"), FolderKey()),
       "protocol error on index for f: \"../etc/passwd\": filename is invalid"},
      {"not canonical", encryptFileInfo(FileRec("a//b"), FolderKey()),
       "protocol error on index for f: \"a//b\": filename not in canonical format"},
      {"NUL in the link target", encryptFileInfo(nulTarget, FolderKey()),
       "protocol error on index for f: \"l\": filename is invalid"},
      {"sealed record of another name", sealedAs("innocent", FileRec("../evil")),
       "protocol error on index for f: decrypted record does not match its encrypted name"},
      {"unopenable record", garbage, "handling index for f: cipher: message authentication failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Subject s(base::ConnPair(), {}, kPasswords);
    s.Handshake();
    Index idx;
    idx.Folder = "f";
    idx.Files = {c.rec};
    s.peer.Send(idx);
    EXPECT_EQ(s.ClosedReason(), c.reason);
    EXPECT_EQ(s.model.Count(Call::kIndex), 0u);
  }
}

// Keys are derived before the registry's lock is taken: lookups go on
// while a slow derivation runs; the swap replaces the whole table.
TEST(FolderKeyRegistry, DerivesOutsideTheLock) {
  std::atomic<bool> release{false}, entered{false};
  folderKeyRegistry reg({{"old", Key{}}}, [&](const std::map<std::string, std::string>& pw) {
    entered = true;
    for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(10ms);
    std::map<std::string, Key> keys;
    for (auto& [f, p] : pw) keys[f] = Key{1};
    return keys;
  });
  auto setting = Async([&] { reg.setPasswords({{"new", "x"}}); });
  for (int i = 0; i < 1000 && !entered; i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  auto lookup = Async([&] { return reg.get("old"); });
  ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready) << "a lookup waited for the derivation";
  EXPECT_TRUE(lookup.get());
  release = true;
  ASSERT_EQ(setting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reg.get("old"));
  EXPECT_EQ(*reg.get("new"), Key{1});
}

// Trusted A shares folder f with untrusted U (which holds no password); U
// stores what it gets as it gets it, encrypted; trusted B, knowing the
// password, fetches the folder from U alone and gets A's plain bytes.
TEST(EncryptedFolders, TrustedUntrustedTrusted) {
  std::string big(300 << 10, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 1000);
  std::map<std::string, std::string> plainFiles = {{"docs/big.bin", big}, {"small.txt", "hello"}};

  Pair au(base::ConnPair(), Dev(0xA), kPasswords, Dev(0xE), {});
  FakeModel& A = *au.ma;
  FakeModel& U = *au.mb;
  std::vector<FileInfo> index;
  for (auto& [name, data] : plainFiles) {
    ASSERT_TRUE(A.Store("f", name, 0, data));
    FileInfo f = FileRec(name, static_cast<int>((data.size() + (128 << 10) - 1) / (128 << 10)),
                         static_cast<int64_t>(data.size() % (128 << 10) ? data.size() % (128 << 10) : 128 << 10));
    index.push_back(f);
  }
  ASSERT_TRUE(au.a->Index(base::Background(), "f", index));
  ASSERT_TRUE(U.WaitCount(Call::kIndex, 1));
  // U: records it cannot read, names in the encrypted layout.
  std::vector<FileInfo> stored = U.CallsOf(Call::kIndex)[0].files;
  ASSERT_EQ(stored.size(), 2u);
  for (const FileInfo& f : stored) {
    EXPECT_TRUE(f.Name.substr(1).starts_with(".talvorine-enc/")) << f.Name;
    EXPECT_FALSE(f.Encrypted.empty());
    // U pulls every fake block from A by the fake numbers, as its model would.
    for (size_t i = 0; i < f.Blocks.size(); i++) {
      const BlockInfo& b = f.Blocks[i];
      auto data = au.b->Request(base::Background(), "f", f.Name, static_cast<int64_t>(i), b.Offset, b.Size, b.Hash, 0,
                                false);
      ASSERT_TRUE(data) << f.Name << " block " << i << ": " << data.error().Text();
      ASSERT_EQ(static_cast<int64_t>(data->size()), b.Size);
      ASSERT_TRUE(U.Store("f", f.Name, b.Offset, *data));
    }
  }
  // U never saw a plain name or plain byte.
  for (auto& [name, data] : plainFiles) {
    EXPECT_FALSE(U.Load("f", name)) << name;
  }

  // U serves B from the same folder.
  Pair ub(base::ConnPair(), Dev(0xE), {}, Dev(0xB), kPasswords, U.Root());
  FakeModel& B = *ub.mb;
  ASSERT_TRUE(ub.a->Index(base::Background(), "f", stored));
  ASSERT_TRUE(B.WaitCount(Call::kIndex, 1));
  auto got = B.CallsOf(Call::kIndex)[0].files;
  ASSERT_EQ(got.size(), 2u);
  for (const FileInfo& f : got) {
    SCOPED_TRACE(f.Name);
    ASSERT_TRUE(plainFiles.contains(f.Name));
    std::string assembled;
    for (size_t i = 0; i < f.Blocks.size(); i++) {
      const BlockInfo& b = f.Blocks[i];
      auto data = ub.b->Request(base::Background(), "f", f.Name, static_cast<int64_t>(i), b.Offset, b.Size, b.Hash,
                                b.WeakHash, false);
      ASSERT_TRUE(data) << "block " << i << ": " << data.error().Text();
      assembled += *data;
    }
    EXPECT_TRUE(assembled == plainFiles[f.Name]) << "B did not get A's bytes";
  }
  // A's model was asked for plain names only; U's for encrypted ones.
  for (auto& c : A.CallsOf(Call::kRequest)) EXPECT_TRUE(plainFiles.contains(c.name)) << c.name;
  for (auto& c : ub.ma->CallsOf(Call::kRequest)) EXPECT_FALSE(plainFiles.contains(c.name)) << c.name;
  EXPECT_EQ(ub.ma->CallsOf(Call::kRequest).size(), 4u);
}

}  // namespace
}  // namespace talvorine::protocol::testing
