/*
 * Tests the trie in three ways: small tries with answers worked out by hand, long random runs
 * mirrored in a std::map, and the slot tables themselves, read back from a JSON save. Queries
 * return slot ids, so Keys turns them into strings for comparison, which has to happen before the
 * trie changes again. CheckTables walks the rings of empty slots and the parent links, and so can
 * find damage that lookups do not touch. The random generators have fixed seeds, so a failing run
 * can be repeated.
 */
#include "cedar/cedar.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <unistd.h>
#include <cstring>

namespace quillora::cedar {
namespace {

// Keeps the order and number of the ids, so comparing the result also checks enumeration order. An
// id without a key becomes its error text in angle brackets, which shows up in the failure
// message.
std::vector<std::string> Keys(const Cedar& c, const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) {
    auto k = c.Key(id);
    out.push_back(k ? *k : "<" + k.error().Text() + ">");
  }
  return out;
}

TEST(Cedar, NewTrie) {
  Cedar c;
  auto st = c.Status();
  EXPECT_EQ(st.size, 256);
  EXPECT_EQ(st.capacity, 256);
  // One block of 256 slots exists from the start, and the root is the one node counted.
  EXPECT_EQ(st.nodes, 1);
  auto g = c.Get("a");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ErrNoPath());
  auto k = c.Key(0);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), ErrInvalidKey());
  // No key at all: the enumeration yields the root's base slot, no key.
  auto ids = c.PrefixPredict("", 0);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(c.Key(ids[0]));
  EXPECT_FALSE(c.Value(ids[0]));
}

TEST(Cedar, PrefixesAndExtensions) {
  Cedar c;
  // The longest key goes in first, so "a" and "ab" must gain values on nodes that already have
  // children, while "abcd" later gives a child to a node that so far only held a value.
  ASSERT_TRUE(c.Insert("abc", 3));
  ASSERT_TRUE(c.Insert("a", 1));  // a prefix of a stored key
  ASSERT_TRUE(c.Insert("ab", 2));
  ASSERT_TRUE(c.Insert("b", 4));
  ASSERT_TRUE(c.Insert("abcd", 5));  // extends a stored key
  EXPECT_EQ(*c.Get("a"), 1);
  EXPECT_EQ(*c.Get("ab"), 2);
  EXPECT_EQ(*c.Get("abc"), 3);
  EXPECT_EQ(*c.Get("b"), 4);
  EXPECT_EQ(*c.Get("abcd"), 5);
  ASSERT_TRUE(c.Delete("abcd"));

  EXPECT_EQ(Keys(c, c.PrefixPredict("a", 0)), (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(Keys(c, c.PrefixPredict("a", 2)), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(Keys(c, c.PrefixPredict("", 0)), (std::vector<std::string>{"a", "ab", "abc", "b"}));
  EXPECT_TRUE(c.PrefixPredict("x", 0).empty());
  EXPECT_EQ(Keys(c, c.PrefixMatch("abcd", 0)), (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(Keys(c, c.PrefixMatch("abcd", 1)), (std::vector<std::string>{"a"}));
  for (int64_t id : c.PrefixMatch("abcd", 0)) EXPECT_TRUE(c.Value(id));
  // Matches come shortest first, so index 1 is "ab", whose value is 2.
  EXPECT_EQ(*c.Value(c.PrefixMatch("abc", 0)[1]), 2);

  auto [id, st] = c.Jump("ab", 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(*c.Value(id), 2);
  // The walk fails at 'x' and reports the slot reached by "ab", the same one the complete jump
  // returned.
  auto [partial, miss] = c.Jump("abx", 0);
  EXPECT_FALSE(miss);
  EXPECT_EQ(partial, id);
  // An empty path gives 0 even when the start is another slot.
  EXPECT_EQ(c.Jump("", id).first, 0);
}

TEST(Cedar, ValuesAndErrors) {
  Cedar c;
  // A negative number in a slot means a base and UnsetValue means no value yet, so neither can be
  // stored. The refusal must come before any path is built: the lookup below expects no path, not
  // a missing value.
  EXPECT_EQ(c.Insert("k", -1).error(), ErrInvalidValue());
  EXPECT_EQ(c.Insert("k", UnsetValue).error(), ErrInvalidValue());
  EXPECT_EQ(c.Get("k").error(), ErrNoPath());
  ASSERT_TRUE(c.Insert("key", 0));
  EXPECT_EQ(c.Get("ke").error(), ErrNoValue());  // only a path
  EXPECT_EQ(c.Delete("ke").error(), ErrNoPath());
  EXPECT_EQ(*c.Get("key"), 0);
  ASSERT_TRUE(c.Update("key", 5));
  ASSERT_TRUE(c.Update("new", 7));
  EXPECT_EQ(*c.Get("key"), 5);
  EXPECT_EQ(*c.Get("new"), 7);
  // 5 - 6 is -1, and 5 + INT64_MAX does not fit in 64 bits. Both updates are refused and the
  // stored 5 stays.
  EXPECT_EQ(c.Update("key", -6).error(), ErrInvalidValue());
  EXPECT_EQ(c.Update("key", INT64_MAX).error(), ErrInvalidValue());
  EXPECT_EQ(*c.Get("key"), 5);
  // For a key without a value the delta itself would be stored, so -1 is refused, and no path may
  // be left behind.
  EXPECT_EQ(c.Update("other", -1).error(), ErrInvalidValue());
  EXPECT_EQ(c.Get("other").error(), ErrNoPath());
  // 'a' and 'a\0' are one entry.
  ASSERT_TRUE(c.Insert("a", 1));
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal.
  ASSERT_TRUE(c.Insert(std::string("a\0", 2), 9));
  EXPECT_EQ(*c.Get("a"), 9);
}

TEST(Cedar, DeleteTheOnlyKey) {
  Cedar c;
  ASSERT_TRUE(c.Insert("only", 1));
  ASSERT_TRUE(c.Delete("only"));
  EXPECT_EQ(c.Get("only").error(), ErrNoPath());
  EXPECT_EQ(c.Get("o").error(), ErrNoPath());  // the root has no first child
  EXPECT_EQ(c.Delete("only").error(), ErrNoPath());
  // The whole chain of slots for the key is released, leaving the root as in a new trie.
  EXPECT_EQ(c.Status().nodes, 1);
  auto ids = c.PrefixPredict("", 0);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(c.Key(ids[0]));
  // And the trie works on.
  ASSERT_TRUE(c.Insert("again", 2));
  EXPECT_EQ(Keys(c, c.PrefixPredict("", 0)), std::vector<std::string>{"again"});
}

// The root's base is 1, so a first byte 1 would land on the root itself.
TEST(Cedar, FirstByteOneIsAKeyOfItsOwn) {
  Cedar c;
  // If byte 1 led back to the root, "\x01abc" would be found as "abc" with value 1, and "\x01" as
  // the empty key with value 2.
  ASSERT_TRUE(c.Insert("abc", 1));
  ASSERT_TRUE(c.Insert("", 2));
  // The literal is split because a hex escape takes in every hex digit that follows, and a, b and
  // c are hex digits.
  EXPECT_EQ(c.Get("\x01" "abc").error(), ErrNoPath());
  EXPECT_EQ(c.Get("\x01").error(), ErrNoPath());
  ASSERT_TRUE(c.Insert("\x01" "abc", 3));
  ASSERT_TRUE(c.Insert("\x01", 4));
  EXPECT_EQ(*c.Get("abc"), 1);
  EXPECT_EQ(*c.Get(""), 2);
  EXPECT_EQ(*c.Get("\x01" "abc"), 3);
  EXPECT_EQ(*c.Get("\x01"), 4);
  EXPECT_EQ(Keys(c, c.PrefixPredict("\x01", 0)), (std::vector<std::string>{"\x01", "\x01" "abc"}));
  EXPECT_EQ(Keys(c, c.PrefixMatch("\x01" "abcd", 0)), (std::vector<std::string>{"\x01", "\x01" "abc"}));
  ASSERT_TRUE(c.Delete("\x01"));
  EXPECT_EQ(*c.Get(""), 2);
  EXPECT_EQ(*c.Get("\x01" "abc"), 3);
}

TEST(Cedar, DeletePathKeepsKeysBelow) {
  Cedar c;
  ASSERT_TRUE(c.Insert("abc", 1));
  ASSERT_TRUE(c.Insert("abd", 2));
  // "ab" is a node with two children and no value, so there is no entry to delete and the branch
  // must survive.
  EXPECT_EQ(c.Delete("ab").error(), ErrNoPath());
  EXPECT_EQ(*c.Get("abc"), 1);
  EXPECT_EQ(*c.Get("abd"), 2);
}

TEST(Cedar, WideFamiliesMove) {
  Cedar c;
  std::map<std::string, int64_t> want;
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so the 300 numbers are distinct and arrive scattered: 0,
    // 919, 838, 757.
    std::string k = "k" + std::to_string(i * 7919 % 1000);
    ASSERT_TRUE(c.Insert(k, i));
    want[k] = i;
  }
  // Byte 0 ends a key, so labels run from 1 to 255. The children of one node lie within one block
  // of 256 slots, so this family cannot stay in a block where others hold more than one slot.
  for (int b = 1; b < 256; ++b) {
    std::string k = "x" + std::string(1, static_cast<char>(b));
    ASSERT_TRUE(c.Insert(k, 1000 + b));
    want[k] = 1000 + b;
  }
  for (const auto& [k, v] : want) {
    auto g = c.Get(k);
    ASSERT_TRUE(g) << k;
    EXPECT_EQ(*g, v);
  }
  auto ids = c.PrefixPredict("x", 0);
  ASSERT_EQ(ids.size(), 255u);
  auto keys = Keys(c, ids);
  // Key order compares unsigned bytes: 0x80 sorts after 0x7f even where char is signed.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  }));
}

TEST(Cedar, SaveAndLoad) {
  Cedar c;
  for (const char* k : {"alpha", "alp", "beta", "gamma/delta"}) ASSERT_TRUE(c.Insert(k, static_cast<int64_t>(strlen(k))));
  std::ostringstream sink;
  EXPECT_EQ(c.Save(sink, "xml").error(), ErrInvalidDataType());
  for (const char* type : {"json", "JSON", "cbor", "CBOR"}) {
    std::stringstream s;
    ASSERT_TRUE(c.Save(s, type)) << type;
    if (std::string(type) == "json") {
      const std::string text = s.str();
      // Field names, field order and the final newline are compared as text, since a parser would
      // not show a change in them.
      EXPECT_TRUE(text.starts_with("{\"Array\":[{\"Value\":")) << text.substr(0, 40);
      EXPECT_EQ(text.back(), '\n');
      EXPECT_NE(text.find("\"Ninfos\":[{\"Sibling\":"), std::string::npos);
      EXPECT_NE(text.find("\"Blocks\":[{\"Prev\":"), std::string::npos);
      EXPECT_NE(text.find("\"MaxTrial\":1}"), std::string::npos);
    }
    Cedar d;
    ASSERT_TRUE(d.Load(s, type)) << type;
    EXPECT_EQ(*d.Get("alpha"), 5);
    EXPECT_EQ(*d.Get("gamma/delta"), 11);
    EXPECT_EQ(Keys(d, d.PrefixPredict("al", 0)), (std::vector<std::string>{"alp", "alpha"}));
    // Inserting after the load needs the block rings and empty slots to be restored, not just the
    // stored keys.
    ASSERT_TRUE(d.Insert("alpine", 6));
    EXPECT_EQ(*d.Get("alpine"), 6);
  }
  Cedar d;
  // Well-formed JSON of the wrong shape: a number where the list of slots belongs.
  std::istringstream junk("{\"Array\": 3}");
  EXPECT_FALSE(d.Load(junk, "json"));
  std::istringstream empty("");
  EXPECT_EQ(d.Load(empty, "gob").error(), ErrInvalidDataType());
  EXPECT_EQ(d.Status().nodes, 1);  // a failed load leaves the trie as it was

  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/quillora-cedar-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(c.SaveToFile(tmpl, "json"));
  Cedar e;
  ASSERT_TRUE(e.LoadFromFile(tmpl, "json"));
  EXPECT_EQ(*e.Get("beta"), 4);
  unlink(tmpl);
  EXPECT_FALSE(e.LoadFromFile("/nonexistent/dir/file", "json"));
}

TEST(Cedar, PredictChannel) {
  Cedar c;
  for (const char* k : {"a", "ab", "abc", "b"}) ASSERT_TRUE(c.Insert(k, 1));
  {
    // The capacity of 1 is less than the three matching ids, so they cannot all be queued at once.
    // The scope ends the channel, and with it the task, before the next case.
    auto ch = c.PrefixPredictChannel("a", 0, 1);
    std::vector<int64_t> ids;
    while (auto id = ch->Receive()) ids.push_back(*id);
    EXPECT_EQ(ids, c.PrefixPredict("a", 0));
  }
  {
    auto ch = c.PrefixPredictChannel("", 2, 0);
    std::vector<int64_t> ids;
    while (auto id = ch->Receive()) ids.push_back(*id);
    EXPECT_EQ(Keys(c, ids), (std::vector<std::string>{"a", "ab"}));
  }
  {
    auto ch = c.PrefixPredictChannel("zz", 0, 4);
    EXPECT_FALSE(ch->Receive());
  }
  {
    auto ch = c.PrefixPredictChannel("", 0, 0);  // abandoned: the task still ends
    // One id of four is taken, so leaving the scope must end a task that still has ids to deliver.
    EXPECT_TRUE(ch->Receive());
  }
}

// The saved record shows the slot tables: every block's ring of empty slots
// has Num members, all empty; every slot in use hangs below its parent's base.
void CheckTables(const Cedar& c) {
  // A failing ASSERT returns from this function only; the calling test is marked failed but
  // carries on.
  std::stringstream s;
  ASSERT_TRUE(c.Save(s, "json"));
  auto j = nlohmann::json::parse(s);
  const auto& arr = j["Array"];
  const int64_t size = j["Size"];
  for (int64_t b = 0; b < size / 256; ++b) {
    const auto& blk = j["Blocks"][b];
    const int64_t num = blk["Num"];
    // A full block has no ring, so its Ehead leads nowhere useful.
    if (num == 0) continue;
    int64_t e = blk["Ehead"], count = 0;
    do {
      // Links are stored negated and -0 is 0, which reads as in use, so slot 0 can never be a ring
      // member.
      ASSERT_LT(arr[e]["Check"].get<int64_t>(), 0) << "slot " << e;
      ASSERT_EQ(e >> 8, b);
      const int64_t nxt = -arr[e]["Check"].get<int64_t>();
      ASSERT_EQ(-arr[nxt]["Value"].get<int64_t>(), e) << "ring links of block " << b;
      e = nxt;
      // Stops a broken ring that never comes back to Ehead; a block has only 256 slots.
      ASSERT_LE(++count, 256);
    } while (e != blk["Ehead"].get<int64_t>());
    ASSERT_EQ(count, num) << "block " << b;
  }
  // Slot 0 is the root and has no parent to check.
  for (int64_t i = 1; i < size; ++i) {
    const int64_t p = arr[i]["Check"];
    if (p < 0) continue;
    ASSERT_GE(arr[p]["Check"].get<int64_t>(), 0) << "parent of " << i;
    const int64_t pv = arr[p]["Value"];
    ASSERT_LT(pv, 0) << "parent of " << i << " has no children";
    // A child differs from its parent's base only in the low eight bits. A Value of -513 gives
    // base 512, so slots 512 to 767 pass, while 768 gives 256 and fails.
    ASSERT_LT((~pv) ^ i, 256) << "slot " << i;
  }
}

// Every first byte under the root fills block 0 to its last empty slot;
// releasing one afterwards must keep its ring sound.
TEST(Cedar, FullRootBlock) {
  Cedar c;
  ASSERT_TRUE(c.Insert("", 0));
  // The root, the slot for the empty key and these 254 children make 256, the whole block.
  for (int b = 2; b < 256; ++b) ASSERT_TRUE(c.Insert(std::string(1, static_cast<char>(b)), b));
  CheckTables(c);
  // The first release has to start a ring in a block that has none; the second joins a ring of
  // one.
  ASSERT_TRUE(c.Delete("\x05"));
  ASSERT_TRUE(c.Delete("z"));
  CheckTables(c);
  ASSERT_TRUE(c.Insert("z", 1));
  ASSERT_TRUE(c.Insert("\x05", 2));
  CheckTables(c);
  EXPECT_EQ(*c.Get(""), 0);
  for (int b = 2; b < 256; ++b) {
    if (b == 5 || b == 'z') continue;
    ASSERT_EQ(*c.Get(std::string(1, static_cast<char>(b))), b);
  }
  EXPECT_EQ(*c.Get("z"), 1);
}

TEST(Cedar, TablesStayConsistent) {
  std::mt19937 rng(9);
  Cedar c;
  std::map<std::string, int64_t> m;
  for (int op = 0; op < 40000; ++op) {
    std::string k = "/Users/u" + std::to_string(rng() % 50) + "/" + std::to_string(rng() % 3000);
    // About a third of the steps delete, often a key that is not stored, so the status is ignored.
    if (rng() % 3 == 0) {
      (void)c.Delete(k);
      m.erase(k);
    } else {
      ASSERT_TRUE(c.Insert(k, op));
      m[k] = op;
    }
    if (op % 10000 == 9999) CheckTables(c);
  }
  CheckTables(c);
  // Overwriting a key must not count it twice, nor may a failed delete lower the count.
  EXPECT_EQ(c.Status().keys, static_cast<int64_t>(m.size()));
  for (const auto& [k, v] : m) ASSERT_EQ(*c.Get(k), v);
}

// Tries of millions of slots live in separately mapped memory; one given
// room up front, or less room than it grows to, holds the same keys.
TEST(Cedar, LargeTriesWithAndWithoutRoomMadeFirst) {
  // At 16 bytes a node, 1 << 18 slots take exactly 4 MiB, the size from which an array is mapped
  // on its own. With 1 << 21 slots the two-byte ninfo array reaches it too.
  for (int64_t room : {int64_t{0}, int64_t{1} << 18, int64_t{1} << 21}) {
    SCOPED_TRACE(room);
    std::mt19937 rng(21);
    Cedar c;
    if (room > 0) c.Reserve(room);
    std::map<std::string, int64_t> m;
    for (int i = 0; i < 40000; ++i) {
      std::string k = "/data/u" + std::to_string(rng() % 40) + "/" + std::to_string(rng()) + ".bin";
      ASSERT_TRUE(c.Insert(k, i));
      m[k] = i;
    }
    EXPECT_GT(c.Size(), int64_t{1} << 18) << "past the size that is mapped on its own";
    for (const auto& [k, v] : m) ASSERT_EQ(*c.Get(k), v) << k;
    std::vector<std::string> want;
    for (const auto& [k, v] : m) want.push_back(k);
    // std::string compares bytes as unsigned, so the map's order is the trie's key order.
    EXPECT_EQ(Keys(c, c.PrefixPredict("", 0)), want);
  }
}

// Random inserts, updates and deletes against a std::map, with prefix
// queries checked on the way.
TEST(Cedar, AgainstStdMap) {
  std::mt19937 rng(5);
  for (int round = 0; round < 6; ++round) {
    Cedar c;
    std::map<std::string, int64_t> m;
    // Odd rounds use four characters, so keys often repeat and share prefixes; even rounds spread
    // wide and include bytes above 0x7f.
    const std::string alphabet = round % 2 ? "ab/c" : "abcdefghijklmnopqrstuvwxyz/._-0123456789\xc3\xa9\xff";
    auto randomKey = [&] {
      std::string k;
      // Lengths run from 1 to 8. The empty key is never made, which is why the search for stored
      // prefixes below starts at length 1.
      const size_t len = 1 + rng() % 8;
      for (size_t i = 0; i < len; ++i) k += alphabet[rng() % alphabet.size()];
      return k;
    };
    for (int op = 0; op < 6000; ++op) {
      const std::string k = randomKey();
      switch (rng() % 4) {
        case 0:
        case 1: {
          const auto v = static_cast<int64_t>(rng() % 100000);
          ASSERT_TRUE(c.Insert(k, v));
          m[k] = v;
          break;
        }
        case 2: {
          auto s = c.Delete(k);
          // Delete must succeed exactly when the map held the key.
          EXPECT_EQ(static_cast<bool>(s), m.erase(k) == 1) << k;
          break;
        }
        case 3: {
          const auto d = static_cast<int64_t>(rng() % 10);
          ASSERT_TRUE(c.Update(k, d));
          // The map starts a new key at 0, which matches Update storing the delta itself.
          m[k] += d;
          break;
        }
      }
      if (op % 100 != 0) continue;
      // Exact lookups.
      for (const auto& [key, v] : m) {
        auto g = c.Get(key);
        ASSERT_TRUE(g) << key;
        ASSERT_EQ(*g, v) << key;
      }
      // Prefix enumeration in key order.
      const std::string prefix = k.substr(0, rng() % (k.size() + 1));
      std::vector<std::string> want;
      // Keys sharing a prefix are neighbours in the map, starting at the first key not less than
      // the prefix.
      for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) want.push_back(it->first);
      auto ids = c.PrefixPredict(prefix, 0);
      ASSERT_EQ(Keys(c, ids), want) << "prefix " << prefix;
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(*c.Value(ids[i]), m[want[i]]);
      // Stored prefixes of a key.
      std::vector<std::string> prefixes;
      for (size_t n = 1; n <= k.size(); ++n) {
        if (m.count(k.substr(0, n))) prefixes.push_back(k.substr(0, n));
      }
      ASSERT_EQ(Keys(c, c.PrefixMatch(k, 0)), prefixes) << k;
    }
    // Delete everything: the trie is empty again.
    for (const auto& [key, v] : m) ASSERT_TRUE(c.Delete(key)) << key;
    EXPECT_EQ(c.Status().nodes, 1);
    // The one id left is the root's base slot, as in a new trie, and not a key.
    EXPECT_EQ(c.PrefixPredict("", 0).size(), 1u);
  }
}

}  // namespace
}  // namespace quillora::cedar
