// A group stream of two members over two shaped links in the network lab
// (200 and 50 Mbit/s): a large transfer arrives intact while member 1 is
// cut off by the firewall and comes back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "groupconn/labtesting.h"
#include "groupconn/receiver.h"
#include "groupconn/sender.h"
#include "groupconn/stats.h"

namespace quillora::groupconn {
namespace {

using namespace std::chrono_literals;
using testing::GroupLab;
using testing::LabDialer;
using testing::SeqTap;

bool LongRun() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Bytes that do not repeat (xorshift), 8 at a time.
void Fill(std::string& buf, uint64_t& x) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

struct ReadResult {
  base::Status end;
  size_t bytes = 0;
  std::string sha;
};

TEST(GroupSenderLab, TwoShapedMembersCarryAStreamWholeThroughTheLossOfMemberOne) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  // 256 MiB with QUILLORA_LONG=1; 32 MiB otherwise.
  const size_t total = LongRun() ? size_t{256} << 20 : size_t{32} << 20;
  GroupLab lab("GroupSenderLab.TwoShapedMembers", 200000, 50000);
  auto main = lab.Connect(0);
  ASSERT_TRUE(main) << main.error().Text();
  auto mgr = std::make_shared<LabDialer>(lab);
  const int64_t held_before = ReceiverBuffers().held;
  ResetBufferPeaks();
  auto made_r = NewGroupReceiver(7, 2, 320, 32, {}, main->second, 0, {});
  ASSERT_TRUE(made_r);
  GroupReceiverPtr r = *made_r;
  mgr->SetReceiver(r);
  auto tap0 = std::make_shared<SeqTap>(main->first);
  auto made_s = NewGroupSender(7, 2, 2 << 20, 64, 1500, {}, tap0, 0, mgr);
  ASSERT_TRUE(made_s);
  GroupSenderPtr s = *made_s;
  s->InitStandby();

  auto reader = std::async(std::launch::async, [r] {
    ReadResult o;
    Sha256 sha;
    std::vector<char> buf(256 * 1024);
    while (true) {
      auto n = r->Read(buf);
      if (!n) {
        o.end = base::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      sha.Add(std::string_view(buf.data(), *n));
      o.bytes += *n;
    }
    o.sha = sha.Hex();
    return o;
  });
  // Ends everything when the test gives up, so that no task is left.
  auto abandon = [&] {
    (void)main->first->Close();
    (void)r->Close();
  };

  Sha256 sent;
  size_t written = 0;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::string chunk(64 * 1024, '\0');
  // Writes until cond holds (and at least `upto` bytes are written), for
  // at most two minutes.
  auto writeUntil = [&](size_t upto, const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (written < upto || !cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Fill(chunk, x);
      (void)s->SetWriteDeadline(base::RealClock().Now() + 30s);
      auto w = s->Write(chunk);
      if (!w) {
        ADD_FAILURE() << "write after " << written << " bytes: " << w.error().Text();
        return false;
      }
      sent.Add(chunk);
      written += chunk.size();
    }
    return true;
  };
  auto member1 = [&]() -> std::shared_ptr<SeqTap> {
    auto taps = mgr->Taps();
    return taps.empty() ? nullptr : taps.back();
  };

  auto balanced = [&] {
    bool yes = false;
    (void)s->Inspect([&](const GroupSender::View& v) {
      const auto& m = v.state.member(1);
      yes = !m.markClosed && !m.speedZero && v.state.table().items.size() == 2;
    });
    return yes;
  };
  // Both members carry frames of their own (member 1 past its probing).
  bool ok = writeUntil(total / 3, [&] { return member1() && member1()->Count() >= 64 && balanced(); });
  if (!ok) abandon();
  ASSERT_TRUE(ok) << "member 1 carried " << (member1() ? member1()->Count() : 0) << " frames";

  // Member 1 cut off: what it held goes again over member 0.
  lab.Cut(true);
  auto tap1 = member1();
  const size_t at0 = tap0->Count(), at1 = tap1->Count();
  // What member 1 took shortly before the cut and after it (into its
  // socket) never arrives that way.
  auto resent = [&] {
    auto took = tap1->Seqs(at1 > 256 ? at1 - 256 : 0);
    const std::set<uint32_t> held_by_1(took.begin(), took.end());
    size_t n = 0;
    for (uint32_t seq : tap0->Seqs(at0)) n += held_by_1.count(seq);
    return n;
  };
  ok = writeUntil(2 * total / 3, [&] { return resent() > 0; });
  if (!ok) abandon();
  ASSERT_TRUE(ok) << "no frame of member 1 went again over member 0";

  // Member 1 back: it takes its share again.
  lab.Cut(false);
  const size_t back = member1()->Count();
  auto rejoined = [&] {
    auto t = member1();
    return balanced() && (t != tap1 || t->Count() >= back + 64);
  };
  ok = writeUntil(total, rejoined);
  if (!ok) abandon();
  ASSERT_TRUE(ok) << "member 1 did not rejoin the balance";

  auto closed = s->Close();
  EXPECT_TRUE(closed) << closed.error().Text();
  ASSERT_TRUE(reader.wait_for(60s) == std::future_status::ready);
  ReadResult got = reader.get();
  EXPECT_TRUE(got.end) << got.end.error().Text();
  EXPECT_EQ(got.bytes, written);
  EXPECT_EQ(got.sha, sent.Hex());
  // The receiver never came near its bound (frames held ahead of a gap).
  const int64_t peak = ReceiverBuffers().peak - held_before;
  EXPECT_LT(peak, ReceiverBufferLimit(2, 320) / 2) << "receiver held " << peak << " buffers";
  RecordProperty("bytes", std::to_string(written));
  RecordProperty("receiver_peak_buffers", std::to_string(peak));
  RecordProperty("resent_frames", std::to_string(resent()));
  (void)r->Close();
}

}  // namespace
}  // namespace quillora::groupconn
