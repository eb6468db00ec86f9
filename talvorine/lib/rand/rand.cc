/*
 * Serves random bytes and numbers from a buffer that is refilled through a read function, by
 * default the system's getrandom. Read hands failures to its caller, while Uint64, and with it
 * Intn and String, ends the process instead. One mutex per source guards the buffer and its two
 * positions.
 */
#include "talvorine/lib/rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace talvorine::rand {

namespace {

constexpr size_t kBufferSize = 4096;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// May return fewer bytes than asked; ReadLocked loops over short counts. A call interrupted by a
// signal is simply repeated.
base::Result<size_t> OsRandom(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::ErrnoError("getrandom", errno));
  }
}

}  // namespace

SecureSource::SecureSource(ReadFunc rd) : rd_(std::move(rd)), buf_(kBufferSize) {}

std::pair<size_t, std::optional<base::Error>> SecureSource::ReadLocked(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // pos_ == end_ means that the buffer is used up, which also holds at the start, when both are
    // 0.
    if (pos_ == end_) {
      auto got = rd_(buf_.data(), buf_.size());
      if (!got) return {done, got.error()};
      // A read of nothing has to count as an error, or this loop would never end.
      if (*got == 0) return {done, base::ErrUnexpectedEOF()};
      pos_ = 0;
      end_ = *got;
    }
    size_t k = std::min(n - done, end_ - pos_);
    std::copy_n(buf_.data() + pos_, k, out + done);
    pos_ += k;
    done += k;
  }
  return {done, std::nullopt};
}

std::pair<size_t, std::optional<base::Error>> SecureSource::Read(char* buf, size_t n) {
  std::lock_guard lk(mut_);
  return ReadLocked(buf, n);
}

uint64_t SecureSource::Uint64() {
  unsigned char b[8];
  std::optional<base::Error> err;
  {
    std::lock_guard lk(mut_);
    err = ReadLocked(reinterpret_cast<char*>(b), 8).second;
  }
  if (err) Die("randomness failure: " + err->Text());
  uint64_t v = 0;
  // The first byte ends up highest: six zero bytes followed by 1 and 2 give 1 * 256 + 2 = 258.
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

void SecureSource::Seed(int64_t) { Die("SecureSource is not seedable"); }

SecureSource& SecureReader() {
  static SecureSource* s = new SecureSource(OsRandom);  // lives until the process ends
  return *s;
}

std::pair<size_t, std::optional<base::Error>> Read(char* buf, size_t n) { return SecureReader().Read(buf, n); }

int64_t Intn(SecureSource& src, int64_t n) {
  if (n <= 0) Die("invalid argument to Intn");
  // Rejection sampling keeps every value equally likely.
  uint64_t un = static_cast<uint64_t>(n);
  // The largest multiple of n that fits. For n = 55 the remainder is 15, so the top 16 values are
  // drawn again; keeping them would favour small results.
  uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  while (true) {
    uint64_t v = src.Uint64();
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

int64_t Intn(int64_t n) { return Intn(SecureReader(), n); }

std::string String(size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[static_cast<size_t>(Intn(static_cast<int64_t>(kAlphabet.size())))];
  return out;
}

}  // namespace talvorine::rand
