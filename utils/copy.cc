/*
 * Copies one stream into another in a read-write loop, with cancellation, rate and length control
 * added by wrapping the source reader. CopyContext puts the rate limiter next to the source, the
 * cancellation check around it and the byte limit outermost, then lets CopyBuffer pull through
 * that chain. The wrappers hold bare references and live on the stack of the copying call.
 * Throughout, a read of zero bytes means the end of the data.
 */
#include "utils/copy.h"

#include <algorithm>
#include <vector>

namespace quillora::utils {

using base::Fail;
using base::Result;

namespace {

// Fails reads once the context is done, so that a cancelled copy stops
// within one buffer instead of running to the end of the stream.
class ctxReader final : public base::Reader {
 public:
  ctxReader(base::Reader& r, base::ContextPtr ctx) : r_(r), ctx_(std::move(ctx)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (auto err = ctx_->Err()) return Fail(*err);
    return r_.Read(buf);
  }

 private:
  base::Reader& r_;
  base::ContextPtr ctx_;
};

// A token bucket in front of a reader: rate tokens a second, at most twice
// the rate, full at the start.
class rateReader final : public base::Reader {
 public:
  rateReader(base::Reader& r, int64_t rate, base::Clock& clock)
      : r_(r), rate_(rate), tokens_(2.0 * static_cast<double>(rate)), last_(clock.Now()), clock_(clock) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    // Tokens are charged after the read, for the bytes it really returned. With rate 1000 and the
    // full bucket of 2000, a read of 5000 bytes leaves -3000 tokens and a sleep of 3 seconds.
    if (n && *n > 0) Take(static_cast<double>(*n));
    return n;
  }

 private:
  void Take(double k) {
    Refill();
    tokens_ -= k;
    if (tokens_ < 0) {
      auto wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9));
      clock_.Sleep(wait);
      // Credits the time just slept, which brings the balance back up to about zero.
      Refill();
    }
  }
  void Refill() {
    base::TimePoint now = clock_.Now();
    double secs = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(2.0 * static_cast<double>(rate_), tokens_ + secs * static_cast<double>(rate_));
  }
  base::Reader& r_;
  int64_t rate_;
  double tokens_;
  base::TimePoint last_;
  base::Clock& clock_;
};

// Reads at most n bytes of r.
class limitReader final : public base::Reader {
 public:
  limitReader(base::Reader& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t{0};
    // Shrinks the request so that bytes beyond the limit stay unread in the source.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = r_.Read(buf);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  base::Reader& r_;
  int64_t left_;
};

// A null or background context gets no wrapper, which spares a check on each read.
bool Cancellable(const base::ContextPtr& ctx) { return ctx && ctx != base::Background(); }

}  // namespace

Result<int64_t> CopyBuffer(const base::ContextPtr& ctx, base::Writer& w, base::Reader& r, std::span<char> buf) {
  std::optional<ctxReader> cr;
  base::Reader* src = &r;
  if (Cancellable(ctx)) src = &cr.emplace(r, ctx);
  std::vector<char> own;
  if (buf.empty()) {
    own.resize(32 * 1024);
    buf = own;
  }
  int64_t total = 0;
  while (true) {
    auto k = src->Read(buf);
    if (!k) return Fail(k.error());
    if (*k == 0) return total;
    auto wn = w.Write(std::string_view(buf.data(), *k));
    if (wn && *wn > 0) total += static_cast<int64_t>(*wn);
    if (!wn) return Fail(wn.error());
    if (*wn != *k) return Fail(base::ErrShortWrite());
  }
}

Result<int64_t> CopyContext(const base::ContextPtr& ctx, base::Writer& w, base::Reader& r, int64_t rate, int64_t n,
                            base::Clock& clock) {
  std::optional<rateReader> rr;
  base::Reader* src = &r;
  if (rate > 0) src = &rr.emplace(*src, rate, clock);
  std::optional<ctxReader> cr;
  if (Cancellable(ctx)) src = &cr.emplace(*src, ctx);
  // The context check already sits in the chain, so CopyBuffer gets none.
  if (n <= 0) return CopyBuffer(nullptr, w, *src);
  limitReader lr(*src, n);
  auto copied = CopyBuffer(nullptr, w, lr);
  if (!copied) return copied;
  // The source ended early; the bytes it did give have already been written to w.
  if (*copied < n) return Fail(base::ErrEOF());
  return copied;
}

Result<std::string> ReadAllLimit(base::Reader& r) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < kReadAllLimit) {
    size_t want = std::min(sizeof buf, kReadAllLimit - out.size());
    auto n = r.Read(std::span(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace quillora::utils
