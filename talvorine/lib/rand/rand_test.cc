// The source's byte order, buffering and failures, texts and shuffles.
#include "talvorine/lib/rand/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace talvorine::rand {
namespace {

// Serves fixed bytes, then fails.
struct Fixed {
  // The test keeps a shared pointer to this object and the source a lambda around it, so both see
  // the same reads count.
  std::string bytes;
  size_t pos = 0;
  int reads = 0;
  base::Result<size_t> operator()(char* buf, size_t n) {
    reads++;
    // Fails only once all bytes are handed out; before that a request for more gets a short count.
    if (pos == bytes.size()) return base::Fail("generator gone");
    size_t k = std::min(n, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, k, buf);
    pos += k;
    return k;
  }
};

TEST(SecureSource, BigEndianAndTopBitCleared) {
  // The explicit length 8 is needed because the literal starts with zero bytes, at which a plain C
  // string would end.
  auto fixed = std::make_shared<Fixed>(Fixed{std::string("\0\0\0\0\0\0\x01\x02", 8) + std::string(8, '\xff')});
  SecureSource src([fixed](char* b, size_t n) { return (*fixed)(b, n); });
  EXPECT_EQ(src.Uint64(), 258u);
  // Eight 0xff bytes without the top bit are 2^63 - 1.
  EXPECT_EQ(src.Int63(), 9223372036854775807);
  EXPECT_EQ(fixed->reads, 1);  // both from one buffered read
}

TEST(SecureSource, ReadReturnsErrorWithCount) {
  auto fixed = std::make_shared<Fixed>(Fixed{"abc"});
  SecureSource src([fixed](char* b, size_t n) { return (*fixed)(b, n); });
  char buf[8];
  auto [n, err] = src.Read(buf, sizeof buf);
  // The first read delivers three of the eight bytes and the second fails, so the count and the
  // error come back together.
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "generator gone");
}

TEST(SecureSourceDeathTest, FailureAndSeedStopTheProgram) {
  SecureSource src([](char*, size_t) -> base::Result<size_t> { return base::Fail("no entropy"); });
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
  EXPECT_DEATH(src.Uint64(), "randomness failure: no entropy");
  EXPECT_DEATH(src.Seed(1), "SecureSource is not seedable");
}

TEST(Rand, Strings) {
  EXPECT_EQ(kAlphabet.size(), 55u);
  EXPECT_EQ(String(0), "");
  std::string s = String(32);
  EXPECT_EQ(s.size(), 32u);
  // These are the characters left out of the alphabet because they are easily confused.
  EXPECT_EQ(s.find_first_of("018lBIO"), std::string::npos);
  std::set<char> seen;
  // 50 strings of 64 characters make 3200 draws, enough to expect every character of the alphabet
  // to turn up.
  for (int i = 0; i < 50; i++) {
    for (char c : String(64)) seen.insert(c);
  }
  for (char c : seen) EXPECT_NE(kAlphabet.find(c), std::string_view::npos);
}

TEST(Rand, IntnRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; i++) {
    int64_t v = Intn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  // With 1000 draws the chance of missing one of five values is negligible, so a gap points to a
  // wrong range.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Rand, ShuffleKeepsElementsAndSkipsSingletons) {
  auto fixed = std::make_shared<Fixed>(Fixed{""});
  SecureSource src([fixed](char* b, size_t n) { return (*fixed)(b, n); });
  std::vector<int> one{7};
  Shuffle(one, src);  // would die if it drew a number
  EXPECT_EQ(one, std::vector<int>{7});
  EXPECT_EQ(fixed->reads, 0);

  std::vector<int> v{1, 2, 3, 4, 5, 6, 7, 8};
  Shuffle(v);
  // A multiset ignores order but keeps duplicates, so the check holds for any shuffle result and
  // still notices a lost or doubled element.
  std::multiset<int> got(v.begin(), v.end());
  EXPECT_EQ(got, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace talvorine::rand
