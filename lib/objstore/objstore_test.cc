/*
 * Drives the S3 and WebDAV back ends through the file system interface that NewFs returns, against
 * servers started by the tests, and feeds the XML and time parsers directly. Settings, trusted
 * roots and dialers reach the layer through global setters, so a test must install them before the
 * step that needs them and clear them when it ends. Many checks look twice: at what the back end
 * reports, and at what the server really holds, either in the stand's maps or on disk. The stand's
 * fields are shared with its serving side and guarded by its mutex.
 */
#include "lib/objstore/objstore.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "chunkrelay/r2/testing_s3.h"
#include "lib/objstore/davxml.h"
#include "lib/objstore/s3xml.h"
#include "lib/objstore/testing_dav.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::objstore {
namespace {

namespace tt = tlsconn::testing;
using chunkrelay::r2::testing::S3Stand;

// The stand checks signatures with this pair and the s3-t remote signs with it, so both sides have
// to take it from here.
const sigv4::Credentials kCreds{"AKIDTESTKEY", "secret/of+the test"};

// Settings per remote, answered by the getter the layer reads.
class Remotes {
 public:
  // The getter keeps a raw pointer to this object, so a Remotes must stay in place for as long as
  // the getter is installed.
  Remotes() {
    // An unknown remote and a missing key both give nullopt; a key set to an empty string is still
    // found.
    SetConfigGetter([this](std::string_view remote, std::string_view key) -> std::optional<std::string> {
      std::lock_guard lk(mu_);
      auto it = m_.find(std::string(remote));
      if (it == m_.end()) return std::nullopt;
      auto k = it->second.find(std::string(key));
      if (k == it->second.end()) return std::nullopt;
      return k->second;
    });
  }
  // Removes the getter before the map it reads is destroyed. It clears whichever getter is
  // installed, so two Remotes must not overlap.
  ~Remotes() { SetConfigGetter(nullptr); }
  // Replaces the remote's whole set of settings; keys from an earlier call are not merged in.
  void Set(const std::string& remote, std::map<std::string, std::string> s) {
    std::lock_guard lk(mu_);
    m_[remote] = std::move(s);
  }

 private:
  // Guards m_, which Set writes and the getter reads, possibly from different threads.
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> m_;
};

// Collects bytes until the end of the stream. A read error stops the loop in the same way, so a
// failure shows up as text that is too short when the caller compares it.
std::string ReadAll(netfs::ReadCloser& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Turns entries into sorted text, with "/" after a directory, so that a test needs no fixed
// listing order but still sees a wrong kind or a repeated entry. The sort is by bytes: "b/a b/"
// comes before "b/a/" because a space is below "/".
std::vector<std::string> Names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(e.path + (e.isDir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// A source that gives some bytes and then fails, as a cut connection does.
class CutReader final : public base::Reader {
 public:
  // The count is how many bytes are delivered before the failure, over however many reads that
  // takes.
  explicit CutReader(size_t n) : left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // An error rather than a count of 0, since 0 would be taken for a normal end of the source.
    if (left_ == 0) return base::Fail("source connection reset");
    size_t n = std::min(left_, buf.size());
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Starts a fresh stand, root store and file system for each test, while the certificates are made
// once for the suite. Tests put objects straight into the stand and then act through fs_, or the
// other way round.
class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tt::Pki();
    ASSERT_TRUE(pki_->MakeCa("ca"));
    ASSERT_TRUE(pki_->MakeCert("srv", "ca", "s3.test", "DNS:s3.test,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    stand_ = std::make_unique<S3Stand>(pki_->Pem("srv"), pki_->Key("srv"), "b.s3.test", kCreds);
    stand_->multiBucket = true;
    // Kept in a member so that the pool outlives the requests that verify against its store.
    roots_ = tlsconn::CertPool::New();
    ASSERT_TRUE(roots_->AppendPEM(pki_->Pem("ca")));
    SetRootStore(roots_->store());
    // The chunk size is 16384 bytes so that a few kilobytes already reach the multipart path. It
    // still has to stay at or above the 5120 bytes that the back end accepts.
    remotes_.Set("s3-t", {{"type", "s3"},
                          {"access_key_id", kCreds.accessKeyId},
                          {"secret_access_key", kCreds.secretAccessKey},
                          {"provider", "Other"},
                          {"endpoint", "https://127.0.0.1:" + std::to_string(stand_->Port())},
                          {"chunk_size", "16384"}});
    // The settings are read while the file system is built, so the remote has to be set before
    // this call.
    auto fs = NewFs(base::Background(), "s3-t://");
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = *fs;
  }
  void TearDown() override {
    // The client goes first, so that it never outlives the server it talks to; the root store is
    // cleared after both.
    fs_.reset();
    stand_.reset();
    SetRootStore(nullptr);
  }
  // Places an object without an upload. The name is bucket and key joined by "/", and the data's
  // MD5 is stored with it, as for an object sent in one request.
  void PutObj(const std::string& full, const std::string& data) {
    std::lock_guard lk(stand_->mu);
    stand_->stored[full] = S3Stand::Stored{data, S3Stand::md5Hex(data), {}};
  }
  // Adds a bucket behind the client's back, with a fixed creation date that a listing can be
  // compared with.
  void Bucket(const std::string& b) {
    std::lock_guard lk(stand_->mu);
    stand_->buckets[b] = "2026-01-02T03:04:05.000Z";
  }

  // Static because the suite's set-up runs before any fixture object exists; it is freed in
  // TearDownTestSuite.
  static tt::Pki* pki_;
  Remotes remotes_;
  std::unique_ptr<S3Stand> stand_;
  std::shared_ptr<tlsconn::CertPool> roots_;
  FsPtr fs_;
  base::ContextPtr ctx_ = base::Background();
};
tt::Pki* S3Test::pki_ = nullptr;

TEST_F(S3Test, BucketsAreTheTopAndMkdirMakesThem) {
  ASSERT_TRUE(fs_->Mkdir(ctx_, "alpha"));
  // The back end turns the server's BucketAlreadyOwnedByYou answer into success, which makes Mkdir
  // repeatable.
  ASSERT_TRUE(fs_->Mkdir(ctx_, "alpha"));  // again: already ours
  Bucket("beta");
  auto top = fs_->List(ctx_, "");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"alpha/", "beta/"}));
  // The expected time is written without a fraction, while the stand's dates end in ".000Z"; both
  // spellings must give the same point in time.
  EXPECT_EQ((*top)[0].modTime, *detail::ParseIsoTime("2026-01-02T03:04:05Z"));
  EXPECT_EQ(stand_->badSignatures, 0);
}

TEST_F(S3Test, ListingUsesDelimiterAndFollowsContinuation) {
  Bucket("b");
  stand_->maxKeys = 2;  // every listing takes pages
  // Each key has its part. "a/" equals the listed prefix and must vanish, "a/marker/" must appear
  // as a directory, and "a/sub/x" with "a/sub/y/z" must fold into the single entry "a/sub". The
  // last key carries characters that need care in URLs, in signatures and in XML.
  for (auto k : {"a/1", "a/2", "a/3", "a/sub/x", "a/sub/y/z", "a/marker/", "a/", "top", "a b/ü+&=?.txt"}) PutObj(std::string("b/") + k, "data");
  auto l = fs_->List(ctx_, "b/a");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"b/a/1", "b/a/2", "b/a/3", "b/a/marker/", "b/a/sub/"}));
  // Three names at the top of the bucket with pages of two, so "b/top" is reached only by
  // following the continuation token.
  auto root = fs_->List(ctx_, "b");
  ASSERT_TRUE(root);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"b/a b/", "b/a/", "b/top"}));
  // Here the space is in the prefix, so it has to be encoded the same way in the URL and in the
  // signed query; the signature count below would show a difference.
  auto odd = fs_->List(ctx_, "b/a b");
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(Names(*odd), (std::vector<std::string>{"b/a b/ü+&=?.txt"}));
  EXPECT_EQ(stand_->badSignatures, 0) << stand_->lastCanonical;
  // The server's NoSuchBucket answer must come back as a missing directory, not as a general
  // failure.
  auto missing = fs_->List(ctx_, "nobucket/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrDirNotFound()));
}

TEST_F(S3Test, LookupAndRangedReads) {
  Bucket("b");
  PutObj("b/d/f.bin", "0123456789abcdef");
  auto o = fs_->NewObject(ctx_, "b/d/f.bin");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->size, 16);
  // A length of -1 reads to the end. {10, 5} asks for bytes 10 to 14 and gives "abcde", {15, 1} is
  // the last byte of the sixteen, {0, -1} sends no Range header, and {3, 0} is answered without a
  // request.
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{0, -1, "0123456789abcdef"}, {10, 5, "abcde"}, {10, -1, "abcdef"}, {0, 1, "0"}, {15, 1, "f"}, {3, 0, ""}};
  for (auto& c : cases) {
    auto r = fs_->Open(ctx_, *o, c.off, c.len);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(**r), c.want) << c.off << "+" << c.len;
    EXPECT_TRUE((*r)->Close());
  }
  // Four ways to be no object: a free key, a name that is only a prefix of other keys, a bare
  // bucket, and a bucket that does not exist. The bare bucket is refused before a request is sent.
  for (auto p : {"b/d/nothing", "b/d", "b", "nobucket/x"}) {
    auto missing = fs_->NewObject(ctx_, p);
    ASSERT_FALSE(missing) << p;
    EXPECT_TRUE(missing.error().Is(ErrObjectNotFound())) << p << ": " << missing.error().Text();
  }
}

TEST_F(S3Test, PutSmallInOneRequestLargeAndUnknownAsMultipart) {
  Bucket("b");
  // A known size up to 16384 goes in one request, so 16384 itself is still single while 40000
  // takes three parts (16384, 16384, 7232). An unknown size is multipart even for 0 bytes, and
  // 32768 must end after two full parts. 16384 * 9 + 5 gives ten parts, the last of 5 bytes.
  struct Case {
    size_t len;
    bool sizeKnown;
    bool multipart;
  } cases[] = {{0, true, false}, {100, true, false}, {16384, true, false}, {40000, true, true},
               {100, false, true}, {0, false, true}, {32768, false, true},
               // more parts than are sent at once
               {16384 * 9 + 5, false, true}, {16384 * 11, true, true}};
  int completed = 0;
  int i = 0;
  for (auto& c : cases) {
    // The running index follows the length directly, so case 1 of length 100 is "f1001" and case 3
    // of length 40000 is "f400003". The lookups after the loop use these names; changing the order
    // of the cases changes them.
    std::string name = "b/up/f" + std::to_string(c.len) + (c.sizeKnown ? "" : "-stream") + std::to_string(i++);
    std::string data(c.len, '\0');
    // The pattern repeats every 23 bytes, which does not divide 16384, so parts joined in the
    // wrong order would not give the same data.
    for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<char>('a' + i % 23);
    base::StringReader in(data);
    PutInfo pi;
    pi.remote = name;
    // A size of -1 tells Put that the length is not known.
    pi.size = c.sizeKnown ? static_cast<int64_t>(c.len) : -1;
    // The quarter second can only survive through the object's own metadata, as an HTTP date has
    // whole seconds.
    pi.modTime = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
    auto e = fs_->Put(ctx_, in, pi);
    ASSERT_TRUE(e) << c.len << ": " << e.error().Text();
    EXPECT_EQ(e->size, static_cast<int64_t>(c.len));
    if (c.multipart) ++completed;
    // The stand's count of finished multipart uploads must rise in the multipart cases and stay
    // put in the others, which shows the path that was taken.
    EXPECT_EQ(stand_->completed, completed) << c.len;
    std::lock_guard lk(stand_->mu);
    ASSERT_TRUE(stand_->stored.contains(pi.remote));
    EXPECT_EQ(stand_->stored[pi.remote].data, data);
  }
  // The time comes back from the object's metadata; the MD5 only from a
  // single-request object.
  auto small = fs_->NewObject(ctx_, "b/up/f1001");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->modTime, base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)));
  auto md5 = fs_->Hash(ctx_, *small, HashKind::kMD5);
  ASSERT_TRUE(md5);
  EXPECT_EQ(*md5, detail::Md5Hex(std::string(stand_->stored["b/up/f1001"].data)));
  auto big = fs_->NewObject(ctx_, "b/up/f400003");
  ASSERT_TRUE(big);
  // A multipart ETag ends in "-" and a part count. Hash must then answer with an empty string,
  // meaning unknown, and not pass the ETag off as an MD5.
  EXPECT_NE(big->etag.find('-'), std::string::npos);
  EXPECT_EQ(fs_->Hash(ctx_, *big, HashKind::kMD5).value_or("?"), "");
  // A kind the back end does not offer is an error, unlike the empty answer for an unknown MD5.
  EXPECT_FALSE(fs_->Hash(ctx_, *small, HashKind::kSHA1));
  // A known size the source does not meet stores nothing.
  base::StringReader shortIn("abc");
  // Ten bytes are announced and three arrive. The small path fills its buffer before sending, so
  // the mismatch is found before a request goes out.
  PutInfo pi{.remote = "b/up/short", .size = 10};
  EXPECT_FALSE(fs_->Put(ctx_, shortIn, pi));
  EXPECT_FALSE(fs_->NewObject(ctx_, "b/up/short"));
}

TEST_F(S3Test, UnknownLengthUploadCutBySourceIsAborted) {
  Bucket("b");
  // The third read holds 7232 bytes when the error comes; they are dropped, not sent as a last
  // part.
  CutReader in(40000);  // two full parts, then the source fails
  PutInfo pi{.remote = "b/cut", .size = -1};
  auto e = fs_->Put(ctx_, in, pi);
  ASSERT_FALSE(e);
  // Put must report the source's own error, not one from the clean-up that follows it.
  EXPECT_NE(e.error().Text().find("reset"), std::string::npos) << e.error().Text();
  // Put sends the abort itself before returning, so the counters are final here.
  std::lock_guard lk(stand_->mu);
  EXPECT_EQ(stand_->aborted, 1);
  EXPECT_TRUE(stand_->uploads.empty());
  EXPECT_FALSE(stand_->stored.contains("b/cut"));
  bool sawAbort = false;
  // Looks at the request as it was sent: path style, with the upload named in the query.
  for (auto& r : stand_->requests) sawAbort |= r.starts_with("DELETE /b/cut?uploadId=");
  EXPECT_TRUE(sawAbort);
}

// A part the server refuses while others are in flight fails the upload
// with the server's answer; the upload is aborted and stores nothing.
TEST_F(S3Test, RefusedPartFailsAndAbortsTheUpload) {
  Bucket("b");
  // Refuses part 5 alone; the "&" after the number keeps the match exact. The empty answer leaves
  // other requests to the stand.
  stand_->hook = [](const httpserver::Request& r) -> S3Stand::Answer {
    if (r.method == "PUT" && r.target.find("partNumber=5&") != std::string::npos) return {500, "InternalError", "part lost"};
    return {};
  };
  // Twelve parts, so part 5 fails while there is more of the source to read and other parts may be
  // on their way.
  std::string data(16384 * 12, 'z');
  base::StringReader in(data);
  PutInfo pi{.remote = "b/refused", .size = -1};
  auto e = fs_->Put(ctx_, in, pi);
  ASSERT_FALSE(e);
  // Cancelled parts fail too, but the first error is the one kept, so the server's message must be
  // the one that comes out.
  EXPECT_NE(e.error().Text().find("part lost"), std::string::npos) << e.error().Text();
  std::lock_guard lk(stand_->mu);
  EXPECT_EQ(stand_->aborted, 1);
  EXPECT_EQ(stand_->completed, 0);
  EXPECT_TRUE(stand_->uploads.empty());
  EXPECT_FALSE(stand_->stored.contains("b/refused"));
}

TEST_F(S3Test, FolderMarkersCopyDeleteAndModTime) {
  Bucket("b");
  ASSERT_TRUE(fs_->Mkdir(ctx_, "b/new/deep"));
  {
    // The folder exists as an object whose key ends in "/". The lock has its own block because the
    // stand needs the mutex to answer the next calls.
    std::lock_guard lk(stand_->mu);
    EXPECT_TRUE(stand_->stored.contains("b/new/deep/"));
  }
  auto l = fs_->List(ctx_, "b/new");
  ASSERT_TRUE(l);
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"b/new/deep/"}));
  // On failure value_or supplies a list of one entry, so an error fails this check just as a
  // non-empty folder would. The folder's own marker must not be listed inside it.
  EXPECT_TRUE(fs_->List(ctx_, "b/new/deep").value_or(std::vector<Entry>{Entry{}}).empty());
  PutObj("b/src/o", "payload");
  EXPECT_FALSE(fs_->Rmdir(ctx_, "b/src"));  // not empty
  auto src = fs_->NewObject(ctx_, "b/src/o");
  ASSERT_TRUE(src);
  // The spaces in the target name go through the URL path and the signature.
  ASSERT_TRUE(fs_->Copy(ctx_, *src, "b/new/copy of o")) << stand_->lastCanonical;
  auto copied = fs_->NewObject(ctx_, "b/new/copy of o");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->size, 7);
  // The object is copied onto itself with new metadata; the lookup that follows proves the time
  // was stored and not just kept in the entry.
  ASSERT_TRUE(fs_->SetModTime(ctx_, *copied, base::TimePoint(std::chrono::seconds(1600000000))));
  EXPECT_EQ(fs_->NewObject(ctx_, "b/new/copy of o")->modTime, base::TimePoint(std::chrono::seconds(1600000000)));
  ASSERT_TRUE(fs_->Remove(ctx_, *copied));
  EXPECT_FALSE(fs_->NewObject(ctx_, "b/new/copy of o"));
  // The marker itself does not count as content, so the folder is empty and its marker is deleted.
  ASSERT_TRUE(fs_->Rmdir(ctx_, "b/new/deep"));
  {
    std::lock_guard lk(stand_->mu);
    EXPECT_FALSE(stand_->stored.contains("b/new/deep/"));
  }
  // The feature flags and the calls have to agree: purge is not offered, so Purge fails and leaves
  // the choice of another way to the caller.
  EXPECT_FALSE(fs_->Abilities().purge);
  EXPECT_TRUE(fs_->Abilities().copy);
  EXPECT_FALSE(fs_->Abilities().move);
  EXPECT_FALSE(fs_->Purge(ctx_, "b/src"));
  EXPECT_EQ(stand_->badSignatures, 0) << stand_->lastCanonical;
}

TEST_F(S3Test, WrongSecretIsRefused) {
  remotes_.Set("s3-bad", {{"type", "s3"},
                          {"access_key_id", kCreds.accessKeyId},
                          {"secret_access_key", "wrong"},
                          {"endpoint", "https://127.0.0.1:" + std::to_string(stand_->Port())}});
  // Building the file system succeeds with a wrong secret, as the keys are first put to use by the
  // listing below.
  auto fs = NewFs(ctx_, "s3-bad://");
  ASSERT_TRUE(fs);
  auto l = (*fs)->List(ctx_, "");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("SignatureDoesNotMatch"), std::string::npos) << l.error().Text();
}

TEST(OpenFs, UnknownRemotesAndTypesFail) {
  Remotes r;
  // A remote with settings but a type that no back end serves.
  r.Set("odd", {{"type", "ftp"}});
  // Three different failures: a name without settings, an unknown type, and a text without the
  // "://" that ends a remote's name.
  EXPECT_FALSE(NewFs(base::Background(), "none://"));
  EXPECT_FALSE(NewFs(base::Background(), "odd://"));
  EXPECT_FALSE(NewFs(base::Background(), "no-colon"));
}

TEST(S3Xml, Answers) {
  // One answer covers the continuation token, the entity in the key ("a&amp;b" becomes "a&b") and
  // the ETag, which loses its quotes.
  auto l = s3xml::ParseList(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
      "<Contents><Key>a&amp;b</Key><Size>12</Size><ETag>&quot;abc&quot;</ETag><LastModified>2026-01-02T03:04:05.123Z"
      "</LastModified></Contents><CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes></ListBucketResult>");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->truncated);
  EXPECT_EQ(l->nextToken, "t1");
  ASSERT_EQ(l->contents.size(), 1u);
  EXPECT_EQ(l->contents[0].key, "a&b");
  EXPECT_EQ(l->contents[0].etag, "abc");
  EXPECT_EQ(l->prefixes, std::vector<std::string>{"d/"});
  // A truncated page without a token cannot be continued, so it is an error rather than a listing
  // that quietly ends early.
  EXPECT_FALSE(s3xml::ParseList("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
  EXPECT_FALSE(s3xml::ParseList("<ListBucketResult"));
  // S3 can send an error document in answer to a copy whose status is 200, so the body decides.
  auto copyErr = s3xml::ParseCopyResult("<Error><Code>InternalError</Code><Message>later</Message></Error>");
  ASSERT_FALSE(copyErr);
  EXPECT_NE(copyErr.error().Text().find("InternalError"), std::string::npos);
  // Without an upload id no part could be sent, so an answer lacking one must fail here.
  EXPECT_FALSE(s3xml::ParseUploadId("<InitiateMultipartUploadResult/>"));
  // The fraction is read as a decimal: ".5" is 500 milliseconds, not 5. The HTTP form of the same
  // date below gives the same second.
  EXPECT_EQ(detail::ParseIsoTime("2026-01-02T03:04:05.5Z")->time_since_epoch(),
            (std::chrono::seconds(1767323045) + std::chrono::milliseconds(500)));
  EXPECT_EQ(detail::ParseHttpTime("Fri, 02 Jan 2026 03:04:05 GMT")->time_since_epoch(), std::chrono::seconds(1767323045));
}

TEST(DavXml, ResponsesAreParsedAcrossChunkBoundaries) {
  // The first response is a collection, the second a file with two propstat blocks. The 404 block
  // speaks of one property only, so it must not make the file count as failed.
  std::string body =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/</D:href><D:propstat><D:prop>"
      "<D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response><D:response><D:href>/dav/a%20b.txt</D:href><D:propstat><D:prop><D:resourcetype/>"
      "<D:getcontentlength>42</D:getcontentlength><D:getlastmodified>Fri, 02 Jan 2026 03:04:05 GMT"
      "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop>"
      "<D:getetag/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"
      "<D:responsedescription>x</D:responsedescription></D:multistatus>";
  // Steps of one byte split every tag and value, 7 and 64 cut at other places, and the full size
  // feeds the text at once; the outcome must be the same.
  for (size_t step : {size_t(1), size_t(7), size_t(64), body.size()}) {
    davxml::MultistatusParser p;
    std::vector<davxml::Response> out;
    // Feed appends finished responses to out, so the count is checked after the last piece.
    for (size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(p.Feed(std::string_view(body).substr(i, step), out));
    ASSERT_TRUE(p.Finish());
    ASSERT_EQ(out.size(), 2u) << step;
    EXPECT_TRUE(out[0].isDir);
    // The parser hands the href on still percent-encoded.
    EXPECT_EQ(out[1].href, "/dav/a%20b.txt");
    EXPECT_EQ(out[1].size, 42);
    EXPECT_TRUE(out[1].ok);
  }
  // A text cut in half must be an error; accepting it would show a partial listing as a whole one.
  EXPECT_FALSE(davxml::ParseMultistatus(body.substr(0, body.size() / 2)));
  EXPECT_FALSE(davxml::ParseMultistatus("<html>no</html>"));
  EXPECT_FALSE(davxml::ParseMultistatus("<multistatus><response><propstat></response></multistatus>"));
}

// Starts a server with one area per login scheme and defines a remote for each, plus one with a
// wrong password. Disk reads the server's files directly, so uploads can be checked without the
// back end.
class DavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the bodies may use srv_ without a null
    // check.
    if (!testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
    // The colon and the space are deliberate test material: a Basic login joins user and password
    // with a colon, and just the first one separates them.
    srv_ = std::make_unique<testing::DavServer>("alice", "s3cr:et pass");
    remotes_.Set("dav-basic", {{"type", "webdav"}, {"url", srv_->Url("basic")}, {"user", "alice"}, {"pass", "s3cr:et pass"}});
    remotes_.Set("dav-digest", {{"type", "webdav"}, {"url", srv_->Url("digest")}, {"user", "alice"}, {"pass", "s3cr:et pass"}});
    remotes_.Set("dav-wrong", {{"type", "webdav"}, {"url", srv_->Url("basic")}, {"user", "alice"}, {"pass", "nope"}});
  }
  // Records a failure and returns null when the remote cannot be opened, so callers assert on the
  // pointer before they use it.
  FsPtr Open(const std::string& remote) {
    auto fs = NewFs(ctx_, remote + "://");
    EXPECT_TRUE(fs) << fs.error().Text();
    return fs ? *fs : nullptr;
  }
  // Returns the bytes of a file below the area's folder. A missing file reads as an empty string,
  // so compare with data that is not empty.
  std::string Disk(const std::string& area, const std::string& p) {
    std::ifstream f(srv_->Root() + "/" + area + "/" + p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  Remotes remotes_;
  std::unique_ptr<testing::DavServer> srv_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(DavTest, FilesAndFoldersWithBothLogins) {
  // Each area is its own folder on disk, so the second pass starts empty and may expect the same
  // listings as the first.
  for (auto [remote, area] : {std::pair{"dav-basic", "basic"}, std::pair{"dav-digest", "digest"}}) {
    SCOPED_TRACE(remote);
    auto fs = Open(remote);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->Mkdir(ctx_, "a/b c")) << "parents made on the way";
    std::string data(100000, 'q');
    // One odd byte at offset 5 makes the later read of three bytes from there give "Zqq"; a range
    // off by one would not match.
    data[5] = 'Z';
    // The second round, of unknown length, replaces the file of the first.
    for (int64_t size : {int64_t(100000), int64_t(-1)}) {
      base::StringReader in(data);
      auto put = fs->Put(ctx_, in, PutInfo{.remote = "a/b c/ü f.txt", .size = size});
      ASSERT_TRUE(put) << put.error().Text();
      EXPECT_EQ(put->size, 100000);
      EXPECT_EQ(Disk(area, "a/b c/ü f.txt"), data);
    }
    base::StringReader in2("deep");
    ASSERT_TRUE(fs->Put(ctx_, in2, PutInfo{.remote = "x/y/z.txt", .size = 4}));  // parents made
    auto l = fs->List(ctx_, "a/b c");
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_EQ(Names(*l), std::vector<std::string>{"a/b c/ü f.txt"});
    EXPECT_EQ((*l)[0].size, 100000);
    auto top = fs->List(ctx_, "");
    ASSERT_TRUE(top);
    EXPECT_EQ(Names(*top), (std::vector<std::string>{"a/", "x/"}));
    auto o = fs->NewObject(ctx_, "a/b c/ü f.txt");
    ASSERT_TRUE(o) << o.error().Text();
    auto r = fs->Open(ctx_, *o, 5, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(**r), "Zqq");
    // An existing folder must not pass for an object, so two of these names are folders.
    for (auto p : {"a/none", "a/b c", "a"}) {
      auto m = fs->NewObject(ctx_, p);
      ASSERT_FALSE(m) << p;
      EXPECT_TRUE(m.error().Is(ErrObjectNotFound())) << p;
    }
    auto missingDir = fs->List(ctx_, "nothing/here");
    ASSERT_FALSE(missingDir);
    EXPECT_TRUE(missingDir.error().Is(ErrDirNotFound()));
    // Server-side copy, move and folder move.
    ASSERT_TRUE(fs->Copy(ctx_, *o, "c/copy.txt"));
    EXPECT_EQ(Disk(area, "c/copy.txt"), data);
    auto moved = fs->Move(ctx_, *fs->NewObject(ctx_, "c/copy.txt"), "c/moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(fs->NewObject(ctx_, "c/copy.txt"));
    // Neither "d" nor "d/c2" exists yet, so the parent of the target has to be made on the way.
    ASSERT_TRUE(fs->DirMove(ctx_, "c", "d/c2"));
    EXPECT_EQ(Disk(area, "d/c2/moved.txt"), data);
    // The folder still has content: Rmdir must refuse it and Purge must take the whole tree.
    EXPECT_FALSE(fs->Rmdir(ctx_, "a"));
    ASSERT_TRUE(fs->Purge(ctx_, "a"));
    EXPECT_FALSE(std::filesystem::exists(srv_->Root() + "/" + area + "/a"));
    ASSERT_TRUE(fs->Remove(ctx_, *fs->NewObject(ctx_, "x/y/z.txt")));
    // Succeeds because the folder's one file was removed in the step before.
    ASSERT_TRUE(fs->Rmdir(ctx_, "x/y"));
    EXPECT_FALSE(fs->Hash(ctx_, *o, HashKind::kMD5));
  }
}

TEST_F(DavTest, WrongPasswordIsRefused) {
  auto fs = Open("dav-wrong");
  ASSERT_TRUE(fs);
  auto l = fs->List(ctx_, "");
  ASSERT_FALSE(l);
  // The status must be in the text so that a user can tell a refused login from other failures,
  // while the password must not appear in it.
  EXPECT_NE(l.error().Text().find("401"), std::string::npos) << l.error().Text();
  EXPECT_EQ(l.error().Text().find("nope"), std::string::npos);
}

TEST_F(DavTest, UploadCutBySourceLeavesNoFile) {
  auto fs = Open("dav-basic");
  ASSERT_TRUE(fs);
  // The length is unknown to Put, so the failure comes while the upload is under way.
  CutReader in(70000);
  auto put = fs->Put(ctx_, in, PutInfo{.remote = "cut.bin", .size = -1});
  ASSERT_FALSE(put);
  // Checks the disk, since a partial file there would look like a complete one to the next reader.
  EXPECT_FALSE(std::filesystem::exists(srv_->Root() + "/basic/cut.bin"));
}

// The abstract Unix sockets listening in this network namespace.
std::set<std::string> AbstractListeners() {
  std::set<std::string> out;
  std::ifstream f("/proc/net/unix");
  std::string line;
  // Skips the heading line of the table.
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    in >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
    // The flags column picks out listening sockets. The kernel prints the leading zero byte of an
    // abstract name as "@", which is dropped so that the result can be used to connect.
    if (flags == "00010000" && path.starts_with("@")) out.insert(path.substr(1));
  }
  return out;
}

// What another process gets from the abstract socket name: the bytes it
// reads after sending a request (0 when it is closed on it, -1 when it
// cannot connect, 254 when nothing came within the bound).
int OtherProcessReads(const std::string& name) {
  // The child uses plain system calls and leaves through _exit, so it neither flushes the parent's
  // buffers a second time nor runs its destructors or the remaining tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract address starts with a zero byte, left by the initialiser, and the name follows
    // it. The name must fit in the rest of sun_path.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // The length has to end exactly after the name, as zero bytes beyond it would count as part of
    // an abstract name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) ::_exit(255);
    const char req[] = "GET /basic/ HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from killing the child with SIGPIPE.
    ssize_t w = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);  // it may be closed already
    (void)w;
    // At most 64 bytes are read, so a byte count can never be mistaken for the codes 253 to 255.
    char buf[64];
    timeval tv{20, 0};  // bounded: the refusal closes at once
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Closed unread: an end of stream or a reset.
    if (n < 0) ::_exit(errno == ECONNRESET ? 0 : 254);
    ::_exit(static_cast<int>(n));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 253 stands for a child that did not exit by itself, for example one ended by a signal.
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : 253;
  return code == 255 ? -1 : code;
}

// A remote that names a connection: every connection is dialled by the
// dial function for that name (here straight to the server), whatever host
// the URL names; nothing is looked up or connected on this side, and the
// socket libcurl reaches the dialled connections by takes no connection of
// another process.
TEST_F(DavTest, ConnectionsGoThroughTheNamedDialer) {
  // Guards dials and refuse, as the dialer may be called on a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> dials;
  bool refuse = false;
  const std::string server = "127.0.0.1:" + std::to_string(srv_->Port());
  SetDialerSource([&](std::string_view name) -> DialFunc {
    // No dialer for other names, which is what makes the "NONE" remote fail to open below.
    if (name != "VIA_B") return nullptr;
    return [&](const base::ContextPtr&, const std::string& address) -> base::Result<base::ConnPtr> {
      std::lock_guard lk(mu);
      dials.push_back(address);
      if (refuse) return base::Fail("refused by the test");
      return base::Dial("tcp", server);
    };
  });
  // The top-level name "invalid" is reserved and does not resolve, so requests can succeed only if
  // the host is handed to the dialer unresolved.
  const std::string url = "http://dav.invalid:" + std::to_string(srv_->Port()) + "/basic/";
  remotes_.Set("dav-via", {{"type", "webdav"}, {"url", url}, {"user", "alice"}, {"pass", "s3cr:et pass"}, {"dial", "VIA_B"}});
  remotes_.Set("dav-nodial", {{"type", "webdav"}, {"url", url}, {"user", "alice"}, {"pass", "x"}, {"dial", "NONE"}});
  EXPECT_FALSE(NewFs(ctx_, "dav-nodial://")) << "a connection without a dialer";
  {
    // Taken before the file system is opened, so that the difference afterwards is the socket the
    // layer added.
    const auto before = AbstractListeners();
    auto fs = Open("dav-via");
    ASSERT_TRUE(fs);
    std::vector<std::string> added;
    for (const auto& n : AbstractListeners()) {
      if (!before.contains(n)) added.push_back(n);
    }
    ASSERT_EQ(added.size(), 1u) << "one socket of the layer";
    EXPECT_EQ(OtherProcessReads(added[0]), 0) << "another process was answered";
    std::string data(3 << 20, '\0');
    // The value depends on the position in a way that does not repeat per block, so lost, doubled
    // or swapped blocks change the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1021);
    for (int64_t size : {int64_t(data.size()), int64_t(-1)}) {
      base::StringReader in(data);
      auto put = fs->Put(ctx_, in, PutInfo{.remote = "via/f.bin", .size = size});
      ASSERT_TRUE(put) << put.error().Text();
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(Disk("basic", "via/f.bin") == data);
    auto l = fs->List(ctx_, "via");
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(Names(*l), std::vector<std::string>{"via/f.bin"});
    auto o = fs->NewObject(ctx_, "via/f.bin");
    ASSERT_TRUE(o) << o.error().Text();
    auto r = fs->Open(ctx_, *o, 1000001, 70000);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(ReadAll(**r) == data.substr(1000001, 70000));
    EXPECT_TRUE((*r)->Close());
    {
      std::lock_guard lk(mu);
      ASSERT_FALSE(dials.empty());
      EXPECT_LE(dials.size(), 8u) << "kept connections are used again";
      // The dialer must be given the URL's own host and port, not an address found on this side.
      for (const auto& d : dials) EXPECT_EQ(d, "dav.invalid:" + std::to_string(srv_->Port()));
      // Set under the lock, after the kept connections were counted, so it affects new connections
      // alone.
      refuse = true;
    }
    // A connection that cannot be dialled fails the request (a fresh one:
    // an upload of unknown length never reuses a kept connection).
    base::StringReader in("x");
    EXPECT_FALSE(fs->Put(ctx_, in, PutInfo{.remote = "via/g.bin", .size = -1}));
  }
  // The source refers to locals of this test, so it is cleared before they go; the file system has
  // already ended with its block.
  SetDialerSource(nullptr);
}

}  // namespace
}  // namespace quillora::objstore
