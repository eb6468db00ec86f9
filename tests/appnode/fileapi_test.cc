// The file API end to end between two processes: every request goes to
// the client A's local port and names the storage B with "?deviceId=", so
// it is forwarded over the peer link and answered by B's explorer on B's
// disk.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr base::Duration kBound = 60s;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A text field of an object; "" for anything else.
std::string Field(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// The envelope's code: 0 for a success (or anything that is no envelope).
int64_t Code(const json& j) { return j.is_object() && j.contains("success") ? j["success"].get<int64_t>() : 0; }

std::string Pseudorandom(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 0x2545f4914f6cdd1dull;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

// A multipart body: text fields, then files (name, content).
struct Form {
  std::string body;
  static constexpr std::string_view kBoundary = "e2eBOUNDARY7b1f";
  Form& Field(std::string_view name, std::string_view value) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
    return *this;
  }
  Form& File(std::string_view name, std::string_view content) {
    body += "--" + std::string(kBoundary) +
            "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + std::string(name) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n";
    return *this;
  }
  std::string Done() { return body + "--" + std::string(kBoundary) + "--\r\n"; }
};

class FileApiPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    session_.Set("SESSIONID", kPairSession);
  }
  void TearDown() override { pair_.reset(); }

  // A request to A's port for B.
  json Call(const std::string& method, const std::string& path, std::string body = "",
            const std::string& content_type = "application/json") {
    base::Headers h = session_;
    if (!body.empty()) h.Set("Content-Type", content_type);
    std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    auto r = http_.Do(httpclient::Request{method, pair_->AUrl(path + sep + "deviceId=" + kPairStorage), h,
                                          std::move(body)});
    if (!r) {
      ADD_FAILURE() << path << ": " << r.error().Text();
      return json();
    }
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    json j = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << path << ": " << r->body.substr(0, 500);
    return j;
  }
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }

  json Stat(const std::string& path) {
    json st = Post("/api/file/basic/stat/", {{"paths", {path}}});
    return st["result"]["entries"][0];
  }

  std::unique_ptr<Pair> pair_;
  base::Headers session_;
  httpclient::Client http_{httpclient::Options{.timeout = kBound, .max_body = 256 << 20}};
};

std::string B(std::string_view rest = "") { return "/" + kPairStorage + std::string(rest); }

TEST_F(FileApiPair, FileOperationsOnTheOtherDevice) {
  // B's roots for this user.
  json roots = Post("/api/file/basic/list/", {{"path", B()}});
  std::vector<std::string> names;
  for (const auto& e : roots["result"]["entries"]) names.push_back(Field(e, "name"));
  ASSERT_NE(std::find(names.begin(), names.end(), "private"), names.end()) << roots.dump();

  // Two files into a folder that is not there yet ("force" makes it), with
  // their time.
  const std::string small = "hello from A\n";
  const std::string big = Pseudorandom(64 << 20);
  const int64_t created_ms = 1600000000000;
  std::string form = Form()
                         .Field("destination", B("/private/up"))
                         .Field("force", "true")
                         .Field("createdTime", std::to_string(created_ms))
                         .File("small.txt", small)
                         .File("big.bin", big)
                         .Done();
  json up = Call("POST", "/api/file/basic/upload/", std::move(form),
                 "multipart/form-data; boundary=" + std::string(Form::kBoundary));
  ASSERT_EQ(up, json::object()) << up.dump();

  for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{{"small.txt", small.size()},
                                                                             {"big.bin", big.size()}}) {
    json e = Stat(B("/private/up/" + name));
    EXPECT_EQ(Field(e, "size"), std::to_string(size)) << name << ": " << e.dump();
    EXPECT_EQ(Field(e, "modifiedTick"), std::to_string(created_ms)) << name << ": " << e.dump();
  }

  // A ranged hash agrees with ours over the same bytes.
  const size_t offset = (5 << 20) + 3, length = (17 << 20) + 11;
  json hash = Post("/api/file/basic/hash/", {{"path", B("/private/up/big.bin")},
                                             {"hashType", "sha256"},
                                             {"offset", std::to_string(offset)},
                                             {"length", std::to_string(length)}});
  EXPECT_EQ(Field(hash["result"], "hashValue"), Sha256Hex(std::string_view(big).substr(offset, length)))
      << hash.dump();
  EXPECT_EQ(Field(hash["result"], "fileSize"), std::to_string(big.size())) << hash.dump();

  // checkModTime: the same time and size need nothing; an older copy or
  // another size needs the file.
  struct Check {
    int64_t tick;
    int64_t size;
    bool need;
  };
  for (const Check& c : {Check{created_ms, static_cast<int64_t>(big.size()), false},
                         Check{created_ms - 1000, static_cast<int64_t>(big.size()), true},
                         Check{created_ms, 5, true}}) {
    json got = Post("/api/file/basic/checkModTime/", {{"path", B("/private/up/big.bin")},
                                                      {"modifiedTick", std::to_string(c.tick)},
                                                      {"fileSize", std::to_string(c.size)}});
    // false is left out of the answer.
    const bool need = got.is_object() && got["result"].is_object() && got["result"].value("needModified", false);
    EXPECT_EQ(need, c.need) << c.tick << " " << c.size << ": " << got.dump();
  }

  // A copy inside B runs as a job of B's.
  ASSERT_EQ(Post("/api/file/basic/createFolder/", {{"path", B("/private/dst")}}), json::object());
  json copy = Post("/api/file/basic/copy/", {{"paths", {B("/private/up/small.txt")}}, {"destination", B("/private/dst")}});
  ASSERT_TRUE(copy["result"]["jobs"].is_array()) << copy.dump();
  ASSERT_EQ(copy["result"]["jobs"].size(), 1u) << copy.dump();
  EXPECT_EQ(Field(copy["result"]["jobs"][0], "deviceId"), kPairStorage) << copy.dump();
  EXPECT_NE(Field(copy["result"]["jobs"][0], "jobKey"), "") << copy.dump();
  json copied;
  for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
    copied = Stat(B("/private/dst/small.txt"));
    if (copied.is_object() && copied.contains("size")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Field(copied, "size"), std::to_string(small.size())) << "the copy did not appear: " << copied.dump();

  // Removed into the bin, listed there, restored.
  EXPECT_EQ(Post("/api/file/basic/remove/", {{"paths", {B("/private/up/small.txt")}}}), json::object());
  EXPECT_EQ(Field(Stat(B("/private/up/small.txt")), "size"), "");
  json bin = Post("/api/file/basic/recycle/list/", {{"path", B("/private")}});
  ASSERT_TRUE(bin["result"]["entries"].is_array()) << bin.dump();
  ASSERT_EQ(bin["result"]["entries"].size(), 1u) << bin.dump();
  const json item = bin["result"]["entries"][0];
  EXPECT_EQ(Field(item, "name"), "/private/up/small.txt") << item.dump();
  EXPECT_EQ(Field(item, "displayName"), "small.txt") << item.dump();
  std::string in_bin = Field(item, "rootPath");
  if (!in_bin.starts_with(B("/"))) in_bin = B(in_bin);
  EXPECT_EQ(Post("/api/file/basic/recycle/restore/", {{"paths", {in_bin}}}), json::object());
  EXPECT_EQ(Field(Stat(B("/private/up/small.txt")), "size"), std::to_string(small.size()));
  EXPECT_EQ(Post("/api/file/basic/recycle/list/", {{"path", B("/private")}})["result"]["entries"], nullptr);

  // Stars.
  EXPECT_EQ(Post("/api/star/action/add/", {{"path", B("/private/up/big.bin")}}), json::object());
  EXPECT_EQ(Post("/api/star/action/add_list/", {{"paths", {B("/private/up/small.txt")}}}), json::object());
  json stars = Call("GET", "/api/star/action/list/");
  std::vector<std::string> starred;
  for (const auto& e : stars["result"]["entries"]) starred.push_back(e.dump());
  ASSERT_EQ(starred.size(), 2u) << stars.dump();
  EXPECT_NE(stars.dump().find("big.bin"), std::string::npos) << stars.dump();
  EXPECT_NE(stars.dump().find("small.txt"), std::string::npos) << stars.dump();
}

// The client A's own caller lists all of A's roots.
TEST_F(FileApiPair, AClientListsItsRootsToItsOwnCaller) {
  auto list = [&](const std::string& url, const std::string& path) {
    auto r = http_.Do(httpclient::Request{"POST", url, session_, json{{"path", path}}.dump()});
    EXPECT_TRUE(r) << url << ": " << r.error().Text();
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const std::string pc = "/" + kPairClient;
  json local_roots = list(pair_->AUrl("/api/file/basic/list/"), pc);
  std::vector<std::string> names;
  for (const auto& e : local_roots["result"]["entries"]) names.push_back(Field(e, "name"));
  ASSERT_NE(std::find(names.begin(), names.end(), "dl"), names.end()) << local_roots.dump();
  ASSERT_NE(std::find(names.begin(), names.end(), "cache"), names.end()) << local_roots.dump();

  EXPECT_EQ(Code(list(pair_->AUrl("/api/file/basic/list/"), pc + "/cache")), 0);
}

// The same lists forwarded to the client A from another device of the user
// reach A over a peer stream: the roots are named as to any caller, but
// only "dl" can be listed; the others are not found. A storage's session
// knows only the storage (it answers "device not found" for A), so the
// other device is a second client, C, whose session knows every device.
TEST_F(FileApiPair, AClientListsOnlyDlToACallerFromAnotherDevice) {
  auto list = [&](const std::string& port, const std::string& path) {
    const std::string url = "http://" + port + "/api/file/basic/list/?deviceId=" + kPairClient;
    auto r = http_.Do(httpclient::Request{"POST", url, session_, json{{"path", path}}.dump()});
    EXPECT_TRUE(r) << path << ": " << r.error().Text();
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const std::string pc = "/" + kPairClient;
  EXPECT_EQ(Code(list(pair_->b->port, pc)), -1006);

  const std::string other = "PC2";
  ASSERT_TRUE(pair_->cloud->Seed(
      {{"devices", {{{"deviceId", other}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}));
  auto c = StartNodeProcess({"-id", other, "-type", "1", "-server", pair_->cloud->Addrs().ApiUrl(), "-identity",
                             pair_->cloud->Id().dir + "/device"});
  ASSERT_TRUE(c) << c.error().Text();
  const std::string& port = (*c)->port;
  json roots = list(port, pc);
  ASSERT_EQ(Code(roots), 0) << roots.dump();
  std::vector<std::string> names;
  for (const auto& e : roots["result"]["entries"]) names.push_back(Field(e, "name"));
  ASSERT_NE(std::find(names.begin(), names.end(), "dl"), names.end()) << roots.dump();
  ASSERT_GT(names.size(), 1u) << roots.dump();
  for (const auto& name : names) {
    json j = list(port, pc + "/" + name);
    if (name == "dl") {
      EXPECT_EQ(Code(j), 0) << j.dump();
    } else {
      EXPECT_NE(Code(j), 0) << name << ": " << j.dump();
      EXPECT_NE(j.dump().find("not"), std::string::npos) << name << ": " << j.dump();
    }
  }
}

}  // namespace
}  // namespace quillora::tests::appnode

namespace quillora::tests::appnode {
namespace {

// A small file of B asked of A through "/filedownload/" goes to the plain
// file route by a redirect; the path names B, so the redirect does too,
// whether the query named B already or not (without it A's own explorer
// would get B's path and refuse it).
TEST_F(FileApiPair, ASmallDownloadRedirectKeepsTheDevice) {
  const std::string text = "a small file of the storage\n";
  json up = Call("POST", "/api/file/basic/upload/",
                 Form().Field("destination", B("/private/dl")).Field("force", "true").File("note.txt", text).Done(),
                 "multipart/form-data; boundary=" + std::string(Form::kBoundary));
  ASSERT_EQ(up, json::object()) << up.dump();
  httpclient::Client follow(httpclient::Options{.timeout = kBound, .follow_redirects = true});
  const std::string path = "/filedownload" + B("/private/dl/note.txt") + "?size=" + std::to_string(text.size());
  for (const std::string& extra : {std::string(), "&deviceId=" + kPairStorage, std::string("&deviceId=")}) {
    auto r = follow.Do(httpclient::Request{"GET", pair_->AUrl(path + extra), session_, {}});
    ASSERT_TRUE(r) << extra << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << extra << ": " << r->body;
    EXPECT_EQ(r->body, text) << extra;
  }
}

}  // namespace
}  // namespace quillora::tests::appnode
