/*
 * Checks the single-file compressors against themselves and against the usual command line tools.
 * Sample gives a large but repetitive text, which is packed into a StringWriter, unpacked again
 * and compared byte for byte. The interop test does the same with one side replaced by a tool,
 * passing data through files in a temporary directory.
 */
#include "archiver/compress.h"

#include <gtest/gtest.h>

#include <memory>

#include "archiver/testutil_test.h"

namespace quillora::archiver {
namespace {

// Collects output in memory. It takes every write in full and never fails, so a failure seen in a
// test comes from the codec or the input.
struct StringWriter : base::Writer {
  std::string data;
  base::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
};

std::vector<std::unique_ptr<Compressor>> All() {
  std::vector<std::unique_ptr<Compressor>> v;
  v.push_back(std::make_unique<Gz>());
  v.push_back(std::make_unique<Bz2>());
  v.push_back(std::make_unique<Xz>());
  v.push_back(std::make_unique<Lz4>());
  v.push_back(std::make_unique<Snappy>());
  v.push_back(std::make_unique<Zstd>());
  v.push_back(std::make_unique<Brotli>());
  return v;
}

// Builds 300000 letters with a pattern that shifts by one every 13 characters: at i = 13 the index
// is (91 + 1) % 8 = 4, an 'e', where the multiplication alone would give 3. The whole repeats
// every 104 characters, so even the weakest codec shrinks it.
std::string Sample() {
  std::string s;
  for (int i = 0; i < 300000; i++) s += static_cast<char>("abcdefgh"[(i * 7 + i / 13) % 8]);
  return s;
}

TEST(Compressors, RoundTripAndGarbage) {
  std::string input = Sample();
  for (auto& c : All()) {
    // Reading uses up a reader, so every codec gets a fresh one over the same text.
    base::StringReader in(input);
    StringWriter packed;
    ASSERT_TRUE(c->Compress(in, packed)) << c->String();
    EXPECT_LT(packed.data.size(), input.size()) << c->String();
    base::StringReader pin(packed.data);
    StringWriter out;
    auto s = c->Decompress(pin, out);
    ASSERT_TRUE(s) << c->String() << ": " << s.error().Text();
    EXPECT_EQ(out.data, input) << c->String();
    // Bytes in no format fail at the start with nothing written (brotli has
    // no signature and fails where the data stops making sense).
    base::StringReader junk(std::string(100, 'j'));
    StringWriter nothing;
    EXPECT_FALSE(c->Decompress(junk, nothing)) << c->String();
    if (c->String() != "brotli") {
      EXPECT_TRUE(nothing.data.empty()) << c->String();
    }
  }
}

TEST(Compressors, CheckExtAndLevels) {
  Gz gz;
  EXPECT_TRUE(gz.CheckExt("/x/notes.gz"));
  // The extension is compared with its case, so .GZ is refused, and the message spells out the
  // expected form.
  EXPECT_EQ(gz.CheckExt("notes.GZ").error().Text(), "filename must have a .gz extension");
  Brotli br;
  EXPECT_TRUE(br.CheckExt("notes.br"));
  Zstd z;
  EXPECT_EQ(z.String(), "zstd");
  Bz2 bad;
  // bzip2 levels run from 1 to 9, so 42 must be refused, and before any byte reaches the output.
  bad.CompressionLevel = 42;
  base::StringReader in("x");
  StringWriter out;
  EXPECT_FALSE(bad.Compress(in, out));
  EXPECT_TRUE(out.data.empty());
}

TEST(Compressors, InteropWithCommandLineTools) {
  std::string root = testing::TempDir();
  std::string input = Sample();
  testing::WriteFile(root + "/plain", input);
  struct Case {
    std::unique_ptr<Compressor> c;
    std::string tool, ext;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<Gz>(), "gzip", ".gz"});
  cases.push_back({std::make_unique<Bz2>(), "bzip2", ".bz2"});
  cases.push_back({std::make_unique<Xz>(), "xz", ".xz"});
  cases.push_back({std::make_unique<Lz4>(), "lz4", ".lz4"});
  cases.push_back({std::make_unique<Zstd>(), "zstd", ".zst"});
  // Snappy is left out of this table; its coverage is the round trip above.
  cases.push_back({std::make_unique<Brotli>(), "brotli", ".br"});
  for (auto& k : cases) {
    // A tool that is not installed skips its case without failing the test.
    if (!testing::Have(k.tool)) continue;
    // Ours -> theirs.
    base::StringReader in(input);
    StringWriter packed;
    ASSERT_TRUE(k.c->Compress(in, packed));
    testing::WriteFile(root + "/ours" + k.ext, packed.data);
    ASSERT_EQ(testing::Sh(k.tool + " -dc " + root + "/ours" + k.ext + " > " + root + "/back"), 0) << k.tool;
    EXPECT_EQ(testing::ReadFile(root + "/back"), input) << k.tool;
    // Theirs -> ours, two streams one after the other where the tool allows.
    std::string cmd = k.tool + " -c " + root + "/plain > " + root + "/theirs" + k.ext;
    ASSERT_EQ(testing::Sh(cmd), 0) << cmd;
    std::string theirs = testing::ReadFile(root + "/theirs" + k.ext);
    // A file made of two complete streams must unpack to both contents in a row. Brotli has no
    // framing for that, so it gets one stream and one copy is expected.
    bool concat = k.tool != "brotli";
    base::StringReader tin(concat ? theirs + theirs : theirs);
    StringWriter out;
    auto s = k.c->Decompress(tin, out);
    ASSERT_TRUE(s) << k.tool << ": " << s.error().Text();
    EXPECT_EQ(out.data, concat ? input + input : input) << k.tool;
  }
  testing::Sh("rm -rf " + root);
}

}  // namespace
}  // namespace quillora::archiver
