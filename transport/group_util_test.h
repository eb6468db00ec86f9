// Helpers of the group stream tests: a route that sends a long stream of
// pseudo-random bytes, and the reader that checks what arrives.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "transport/testing_util_test.h"

namespace quillora::transport {

// The bytes SinkStream sends for seed, in order: xorshift64 words.
class PatternBytes {
 public:
  explicit PatternBytes(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Fills out with the next bytes (a multiple of 8 except at the end).
  void Next(std::span<char> out) {
    for (size_t i = 0; i < out.size(); i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(out.data() + i, &x_, std::min<size_t>(8, out.size() - i));
    }
  }

 private:
  uint64_t x_;
};

// "/test/source" on d's peer router: reads an 8-byte count and an 8-byte
// seed (little-endian) and writes that many PatternBytes, each write with
// its own bounded deadline.
inline void AddSourceRoute(TestDevice& d) {
  d.GetP2PRouter().Handle("POST", "/test/source",
                          [](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
                             const msgrouter::Params&) -> base::Status {
                            (void)s->SetReadDeadline(Soon());
                            char head[16];
                            if (auto r = base::ReadFull(*s, head); !r) return r;
                            uint64_t n = 0, seed = 0;
                            for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(head[i]);
                            for (int i = 15; i >= 8; --i) seed = (seed << 8) | static_cast<uint8_t>(head[i]);
                            PatternBytes gen(seed);
                            std::string chunk(64 * 1024, '\0');
                            base::Status st = base::Ok();
                            for (uint64_t done = 0; done < n && st;) {
                              size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, chunk.size()));
                              gen.Next(std::span<char>(chunk.data(), k));
                              (void)s->SetWriteDeadline(Soon());
                              auto w = s->Write(std::string_view(chunk.data(), k));
                              if (!w) st = base::Fail(w.error());
                              done += k;
                            }
                            auto c = s->Close();
                            return st ? c : st;
                          });
}

// Asks the source for n bytes of seed over s and reads them: the digest of
// what came and of what should have come, or the error.
inline Transfer SourceStream(const base::ConnPtr& s, uint64_t n, uint64_t seed) {
  Transfer t;
  (void)s->SetDeadline(Soon());
  if (auto w = conn::PackConnMessage(*s, TestMsg("/test/source")); !w) {
    t.error = w.error().Text();
    return t;
  }
  std::string head(16, '\0');
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(n >> (8 * i));
  for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<char>(seed >> (8 * i));
  if (auto w = s->Write(head); !w) {
    t.error = w.error().Text();
    return t;
  }
  EVP_MD_CTX* got = EVP_MD_CTX_new();
  EVP_MD_CTX* want = EVP_MD_CTX_new();
  EVP_DigestInit_ex(got, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(want, EVP_sha256(), nullptr);
  PatternBytes gen(seed);
  std::string buf(64 * 1024, '\0'), expect(64 * 1024, '\0');
  uint64_t done = 0;
  while (done < n) {
    (void)s->SetReadDeadline(Soon());
    auto r = s->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<uint64_t>(n - done, buf.size()))));
    if (!r || *r == 0) {
      t.error = r ? "the stream ended early" : r.error().Text();
      break;
    }
    EVP_DigestUpdate(got, buf.data(), *r);
    done += *r;
  }
  // The expected bytes come in the source's 64 KiB chunks.
  for (uint64_t made = 0; made < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - made, expect.size()));
    gen.Next(std::span<char>(expect.data(), k));
    EVP_DigestUpdate(want, expect.data(), k);
    made += k;
  }
  unsigned char a[32], b[32];
  unsigned int la = 0, lb = 0;
  EVP_DigestFinal_ex(got, a, &la);
  EVP_DigestFinal_ex(want, b, &lb);
  EVP_MD_CTX_free(got);
  EVP_MD_CTX_free(want);
  t.answered.assign(reinterpret_cast<char*>(a), la);
  t.sent.assign(reinterpret_cast<char*>(b), lb);
  (void)s->Close();
  return t;
}

}  // namespace quillora::transport
