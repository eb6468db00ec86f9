/*
 * Checks the JPEG writers in process and the built program from outside, as a child process whose
 * exit status and two output streams are captured by run(). The program's inputs are made once per
 * suite with x265 and heif-enc and shared through static members, which stay null when a tool is
 * missing. Results are compared by exact message text, by the size and pixels of the decoded JPEG,
 * and by what is left in the temporary folder.
 */
#include "pictorn/converter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>


#include "pictorn/ormvale/heif/heif.h"
#include "pictorn/ormvale/libde265/pps.h"
#include "pictorn/ormvale/ormvale.h"
#include "pictorn/testing/fixture.h"

namespace pictorn {
namespace {

namespace t = pictorn::testing;
using quillora::base::Error;
using quillora::base::Fail;

// Records writes; fails once `failAfter` writes were taken.
class Recorder : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    // A refused write is neither counted nor recorded, so buf holds just what was accepted.
    if (failAfter >= 0 && writes >= failAfter) return Fail(std::string("disk full"));
    writes++;
    buf.append(p);
    return p.size();
  }
  std::string buf;
  int writes = 0;
  // A negative value means no limit, while 0 refuses the very first write.
  int failAfter = -1;
};

TEST(WriterSkipperTest, DropsTheFirstBytes) {
  Recorder r;
  writerSkipper w(&r, 2);
  EXPECT_EQ(*w.Write("a"), 1u);  // wholly inside the dropped bytes
  EXPECT_EQ(r.writes, 0);
  EXPECT_EQ(*w.Write("bcd"), 3u);  // straddles: the tail passes
  EXPECT_EQ(*w.Write("ef"), 2u);
  EXPECT_EQ(r.buf, "cdef");
  Recorder bad;
  bad.failAfter = 0;
  writerSkipper wb(&bad, 2);
  // Two of the three bytes are dropped and "z" still has to be passed on, so the target's error
  // comes back in place of a count.
  EXPECT_EQ(wb.Write("xyz").error().Text(), "disk full");
}

TEST(WriterExifTest, Segment) {
  Recorder r;
  // The literal becomes a string_view up to its first zero byte, so the block is the four bytes
  // "Exif" and the segment length is 4 + 2 = 6.
  auto w = newWriterExif(&r, "Exif\0\0MM");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("\xFF\xD8\xFF\xDB"));
  // The explicit 12 is needed because the length field holds a zero byte, which would otherwise
  // end the string. The literal is split after \x06 because the E of "Exif" is a hex digit and
  // would be read as part of the escape.
  EXPECT_EQ(r.buf, std::string("\xFF\xD8\xFF\xE1\x00\x06" "Exif" "\xFF\xDB", 12));
  Recorder none;
  auto w2 = newWriterExif(&none, "");
  ASSERT_TRUE((*w2)->Write("\xFF\xD8\xFF\xDB"));
  EXPECT_EQ(none.buf, "\xFF\xD8\xFF\xDB");
  // Too long for one segment: left out.
  Recorder big;
  // With its two length bytes this block would need 65536, one more than 16 bits can hold; the
  // next one needs 65535 and fits.
  ASSERT_TRUE(newWriterExif(&big, std::string(65534, 'x')));
  EXPECT_EQ(big.buf, "\xFF\xD8");
  ASSERT_TRUE(newWriterExif(&big, std::string(65533, 'x')));
  // The recorder still holds the 2 bytes of the call before. The rest is the start marker (2), the
  // APP1 marker with its length (4) and the block.
  EXPECT_EQ(big.buf.size(), 2u + 2 + 4 + 65533);
  Recorder bad;
  bad.failAfter = 0;
  // The header is written inside newWriterExif itself, so a failing target shows up before a
  // writer is ever returned.
  EXPECT_EQ(newWriterExif(&bad, "x").error().Text(), "disk full");
}

struct RunResult {
  // Stays -1 when the child did not end by exiting, for example when a signal killed it, so a
  // crash cannot pass for an exit status.
  int status = -1;
  std::string out, err;
};

// Runs the program with its output in files; TMPDIR as given ("" unsets),
// and PICTORN_THREADS when `threads` is not empty.
RunResult run(const std::vector<std::string>& args, const std::string& tmpdir = "", const std::string& threads = "") {
  // The program sits in the build tree's bin folder, beside this test's folder.
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin/Pictorn";
  // Each run captures into a folder of its own, removed again once both files have been read.
  std::string dir = t::TempDir();
  std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    // The variables are unset rather than inherited, so the environment of the test runner cannot
    // change a result.
    if (tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", tmpdir.c_str(), 1);
    if (threads.empty()) unsetenv("PICTORN_THREADS");
    else setenv("PICTORN_THREADS", threads.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. The pointers before it refer to
    // bin and args, which stay alive until the call.
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit ends the child at once; returning would let a second
    // copy of the test process carry on with the tests.
    _exit(127);
  }
  int st = 0;
  // The output files are complete only after the child has ended, so the wait has to come before
  // they are read.
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = t::ReadFile(outPath);
  r.err = t::ReadFile(errPath);
  t::RemoveDir(dir);
  return r;
}

// The entries "." and "..", which readdir also reports, are left out so that an empty folder gives
// an empty list. A folder that cannot be opened gives one as well.
std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> out;
  DIR* dir = opendir(d.c_str());
  if (dir == nullptr) return out;
  while (auto* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(dir);
  return out;
}

// Files made once: x265 pictures assembled into HEIF files, and heif-enc
// files from a JPEG carrying an EXIF block.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is made even without x265, since the flag and failure tests need no encoder.
    dir = new std::string(t::TempDir());
    if (t::HaveTool("x265")) {
      auto c = t::X265(t::Pattern(400, 300, 420), *dir);
      landscape = new std::string(*dir + "/landscape.heic");
      t::WriteFile(*landscape, t::SingleHeif(*c, 400, 300));
      std::vector<t::Coded> tiles;
      for (int r = 0; r < 2; r++)
        for (int col = 0; col < 2; col++)
          tiles.push_back(*t::X265(t::Pattern(512, 512, 420, col * 512, r * 512), *dir));
      grid = new std::string(*dir + "/grid.heic");
      // Four tiles of 512 by 512 cover 1024 by 1024, of which the grid declares 1000 by 800, so
      // the right and bottom edges have to be cut off.
      t::WriteFile(*grid, t::GridHeif(tiles, 2, 2, 1000, 800));
      // Slice data coded against other parameter sets: decodes with warnings.
      auto other = t::X265(t::Pattern(256, 256, 420), *dir);
      warn = new std::string(*dir + "/warn.heic");
      // The slice data comes from the 256 by 256 picture, while the parameter sets and the
      // declared size belong to a 512 by 512 tile.
      t::WriteFile(*warn, t::BuildHeif(1, {{1, "hvc1", other->data, false, {1, 2}}}, {t::HvcC(tiles[0]), t::Ispe(512, 512)}));
      // A grid whose declared size is 0 by 0: fails only at JPEG encoding.
      zeroSize = new std::string(*dir + "/zero.heic");
      t::WriteFile(*zeroSize, t::GridHeif({tiles[0]}, 1, 1, 0, 0));
    }
  }
  static void TearDownTestSuite() { t::RemoveDir(*dir); }
  void needX265() {
    if (landscape == nullptr) GTEST_SKIP() << "x265 is not installed";
  }
  static image::RGBA decodeJPEG(const std::string& data) {
    // A decoding failure is recorded and an empty picture returned, so the caller's size checks
    // fail too instead of reading a missing value.
    auto d = image::DecodeJPEG(data);
    EXPECT_TRUE(d);
    return d ? *d : image::RGBA{};
  }
  // `file` grown to exactly `size` bytes with a trailing box nobody reads.
  static std::string padded(const std::string& file, size_t size) {
    std::string data = t::ReadFile(file);
    // The 8 bytes are the box header, a 4-byte size and a 4-byte type. A file of 1000 bytes grown
    // to 6291456 gets 6290448 bytes of padding. The file must be at least 8 bytes shorter than
    // size, or the subtraction wraps around.
    std::string pad(size - data.size() - 8, 'p');
    std::string out = file + "-padded-" + std::to_string(size) + ".heic";
    t::WriteFile(out, data + t::Box("free", pad));
    return out;
  }
  static inline std::string* dir = nullptr;
  static inline std::string* landscape = nullptr;
  static inline std::string* grid = nullptr;
  static inline std::string* warn = nullptr;
  static inline std::string* zeroSize = nullptr;
};

TEST_F(ProgramTest, UsageAndFlags) {
  const std::string usage2 = "Usage: Pictorn -in <input file> -out <out file> \n";
  // Status 1 goes with missing file names, 2 with a flag that cannot be parsed and 0 with a
  // request for help. errHas needs to appear somewhere in the error output, not to be all of it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  } cases[] = {
      {{}, 1, usage2},
      {{"-in", "/nonexistent.heic"}, 1, usage2},  // the input is not opened
      {{"-mode", "file", "-in", "x"}, 1, usage2},
      {{"-bogus", "1"}, 2, "flag provided but not defined: -bogus\nUsage of Pictorn:\n"},
      {{"-width", "abc"}, 2, "invalid value \"abc\" for flag -width: parse error\n"},
      {{"-height=99999999999999999999"}, 2, "value out of range"},
      {{"-in"}, 2, "flag needs an argument: -in\n"},
      {{"-h"}, 0, "  -width int\n    \tOutput file (default 50)\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
  }
  RunResult r = run({});
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Two line ends in all mean that the list of flags is not printed here.
  EXPECT_EQ(r.err.rfind("Convert Hiec to Jpeg", 0), 0u);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
}

TEST_F(ProgramTest, ConvertFailures) {
  std::string jpeg = *dir + "/input.jpg";
  image::RGBA px{8, 8, std::string(8 * 8 * 4, '\x7f')};
  // A valid JPEG serves as the file that is not HEIF. It starts FF D8 FF E0 00 10 4A 46; read as a
  // box, the first four bytes are the size and the next four the type, hence the "\x00\x10JF" in
  // the messages.
  t::WriteFile(jpeg, *image::EncodeJPEG(px));
  std::string junk = *dir + "/junk.heic";
  // The ftyp box is well formed, so reading gets as far as meta. That box opens with 4 bytes of
  // version and flags, and 3 bytes run out before them.
  t::WriteFile(junk, t::Box("ftyp", "heic" + t::be32(0)) + t::Box("meta", std::string(3, '\0')));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-mode", "mem", "-in", *dir + "/missing.heic"},
       "convert failed:open " + *dir + "/missing.heic: No such file or directory\n"},
      {{"-mode", "mem", "-in", jpeg}, "convert failed:error reading \"ftyp\" box: got box type \"\\x00\\x10JF\" instead\n"},
      {{"-mode", "mem", "-in", junk}, "convert failed:error parsing read \"meta\" box: unexpected EOF\n"},
      {{"-in", jpeg, "-out", *dir + "/never.jpg"},
       "convert failed:error reading \"ftyp\" box: got box type \"\\x00\\x10JF\" instead\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    // The whole of the error output is compared, so an extra line fails the test as well.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The output file must not be created when the conversion fails.
  EXPECT_NE(access((*dir + "/never.jpg").c_str(), F_OK), 0);
}

TEST_F(ProgramTest, MemModeDefaultFill) {
  needX265();
  RunResult r = run({"-mode", "mem", "-in", *landscape});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.substr(0, 2), "\xFF\xD8");
  // Standard output holds the picture itself in this mode, so the report with the byte count goes
  // to standard error.
  EXPECT_EQ(r.err, "OK " + std::to_string(r.out.size()) + "\n");
  // No EXIF reaches the output.
  EXPECT_EQ(r.out.find("\xFF\xE1"), std::string::npos);
  auto p = decodeJPEG(r.out);
  EXPECT_EQ(p.Width, 50);
  EXPECT_EQ(p.Height, 50);
}

TEST_F(ProgramTest, FileModeAndSizes) {
  needX265();
  std::string out = *dir + "/out.jpg";
  // One zero is enough to keep 400 by 300, even though the other dimension still has its default
  // of 50. The 0x20 case shows that a base prefix is accepted: it means 32.
  struct Case {
    std::vector<std::string> size;
    int w, h;
  } cases[] = {
      {{}, 50, 50}, {{"-width", "0"}, 400, 300}, {{"-height=0"}, 400, 300}, {{"-width", "100", "-height", "100"}, 100, 100},
      {{"-width", "0x20", "-height", "20"}, 32, 20},
  };
  for (const auto& c : cases) {
    // No -mode is given, which also tests that "file" is the default. Each run writes over the
    // same output file.
    std::vector<std::string> args = {"-in", *landscape, "-out", out};
    args.insert(args.end(), c.size.begin(), c.size.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // With the picture in a file, standard output is free for the report, which has no line end.
    EXPECT_EQ(r.out, "OK");
    auto p = decodeJPEG(t::ReadFile(out));
    EXPECT_EQ(p.Width, c.w);
    EXPECT_EQ(p.Height, c.h);
  }
  // 4:3 filled to 100 by 100: equal strips cut left and right, so the
  // picture's centre stays in the centre.
  auto full = decodeJPEG(run({"-mode", "mem", "-in", *landscape, "-width", "0"}).out);
  auto sq = decodeJPEG(run({"-mode", "mem", "-in", *landscape, "-width", "100", "-height", "100"}).out);
  // Reads the green byte as a measure of brightness. Pixels are stored row by row with 4 bytes
  // each, so in a picture 100 wide the one at 10, 50 has its green at (50 * 100 + 10) * 4 + 1 =
  // 20041.
  auto luma = [](const image::RGBA& p, int x, int y) {
    return static_cast<uint8_t>(p.Pix[(static_cast<size_t>(y) * p.Width + x) * 4 + 1]);
  };
  // Each output pixel covers 300 / 100 = 3 source pixels, so columns 10, 50 and 94 are compared
  // with source columns 79, 199 and 331. Row 50 matches row 150 because the full height is kept.
  // The tolerance of 12 takes up scaling and JPEG loss.
  for (int x : {10, 50, 94}) {
    // Output column x shows source column (x + 16.5) * 3.
    int sx = static_cast<int>((x + 16.5) * 3);
    EXPECT_NEAR(luma(sq, x, 50), luma(full, sx, 150), 12) << x;
  }
  // A negative size gives an empty picture, which cannot be encoded.
  RunResult neg = run({"-mode", "mem", "-in", *landscape, "-width", "-5", "-height", "5"});
  // Status 2 and "encode failed" show that the conversion itself went through and that the final
  // encoding refused the picture; a failed conversion gives 1.
  EXPECT_EQ(neg.status, 2);
  EXPECT_EQ(neg.err, "encode failed:jpeg: cannot encode a picture of 0x0\n");
  EXPECT_EQ(neg.out, "");
  // Another mode without -out converts, then fails to open.
  RunResult bad = run({"-mode", "other", "-in", *landscape});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "open failed:open : No such file or directory\n");
}

TEST_F(ProgramTest, GridThroughTheProgram) {
  needX265();
  RunResult r = run({"-mode", "mem", "-in", *grid, "-width", "256", "-height", "256"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = decodeJPEG(r.out);
  EXPECT_EQ(p.Width, 256);
  EXPECT_EQ(p.Height, 256);
  auto f = decodeJPEG(run({"-mode", "mem", "-in", *grid, "-width", "0"}).out);
  // The full size is the one the grid declares, not the 1024 by 1024 that its tiles cover.
  EXPECT_EQ(f.Width, 1000);
  EXPECT_EQ(f.Height, 800);
}

TEST_F(ProgramTest, WarningsStayOffStandardOutput) {
  needX265();
  RunResult r = run({"-mode", "mem", "-in", *warn});
  ASSERT_EQ(r.status, 0) << r.err;
  // A warning printed to standard output would come before or inside the JPEG and corrupt it.
  EXPECT_EQ(r.out.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
}

TEST_F(ProgramTest, SixMiBBoundary) {
  needX265();
  // The limit is inclusive: 6291456 bytes stay in memory, and one byte more asks for a temporary
  // file.
  std::string atLimit = padded(*landscape, kInMemoryLimit);
  std::string above = padded(*landscape, kInMemoryLimit + 1);
  // A TMPDIR that does not exist shows when the temporary file is wanted.
  std::string missing = *dir + "/no-such-dir";
  RunResult mem = run({"-mode", "mem", "-in", atLimit}, missing);
  EXPECT_EQ(mem.status, 0) << mem.err;
  // The same large file succeeds at width 0, because a zero dimension keeps the JPEG in memory
  // whatever the input's size.
  RunResult zero = run({"-mode", "mem", "-in", above, "-width", "0"}, missing);
  EXPECT_EQ(zero.status, 0) << zero.err;
  RunResult disk = run({"-mode", "mem", "-in", above}, missing);
  EXPECT_EQ(disk.status, 1);
  std::string prefix = "convert failed:open " + missing + "/heif-";
  std::string suffix = ".jpg: No such file or directory\n";
  // The file name holds 16 random bytes as 32 hex digits, so only its surroundings can be compared
  // exactly. The length is asserted first because substr throws when its start lies past the end.
  ASSERT_EQ(disk.err.size(), prefix.size() + 32 + suffix.size()) << disk.err;
  EXPECT_EQ(disk.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(disk.err.substr(prefix.size() + 32), suffix);
  EXPECT_EQ(disk.err.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  // With a real TMPDIR the conversion works and leaves nothing behind.
  std::string tmp = t::TempDir();
  RunResult ok = run({"-mode", "mem", "-in", above}, tmp);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(decodeJPEG(ok.out).Width, 50);
  EXPECT_TRUE(listDir(tmp).empty());
  // A failure once the temporary file exists removes it too.
  RunResult failed = run({"-mode", "mem", "-in", padded(*zeroSize, kInMemoryLimit + 1)}, tmp);
  // The temporary file is created before the JPEG is encoded, so this failure happens while it
  // exists. Status 1 and "convert failed" place the error in the intermediate encoding, not in the
  // final one.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "convert failed:jpeg: cannot encode a picture of 0x0\n");
  EXPECT_TRUE(listDir(tmp).empty());
  // File mode with a large input: the same.
  RunResult again = run({"-in", above, "-out", *dir + "/big.jpg", "-width", "10", "-height", "10"}, tmp);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(listDir(tmp).empty());
  t::RemoveDir(tmp);
}

TEST_F(ProgramTest, HeifEncFiles) {
  if (!t::HaveTool("heif-enc")) GTEST_SKIP() << "heif-enc is not installed";
  // A source JPEG with an EXIF segment.
  image::RGBA src;
  src.Width = 320;
  src.Height = 240;
  // Red rises from 0 to 255 across the columns and green equals the row number, so the expected
  // colour of a pixel can be worked out from its position. The loops run row by row because Pix is
  // laid out that way.
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) {
      src.Pix += static_cast<char>(x * 255 / 319);
      src.Pix += static_cast<char>(y);
      src.Pix += static_cast<char>(128);
      src.Pix += static_cast<char>(255);
    }
  StringWriter w;
  auto sk = newWriterExif(&w, t::ExifBlock());
  // The encoder's start marker is dropped here, as newWriterExif has already written one ahead of
  // the EXIF segment.
  ASSERT_TRUE((*sk)->Write(*image::EncodeJPEG(src)));
  std::string jpg = *dir + "/src.jpg";
  t::WriteFile(jpg, w.buf);
  for (std::string chroma : {"420", "444"}) {
    std::string heic = *dir + "/enc-" + chroma + ".heic";
    std::string cmd = "heif-enc -q 90 -p chroma=" + chroma + " -o " + heic + " " + jpg + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    {
      int fd = open(heic.c_str(), O_RDONLY);
      ormvale::heif::FileReaderAt ra(fd, static_cast<int64_t>(t::ReadFile(heic).size()));
      auto e = ormvale::ExtractExif(ra);
      ASSERT_TRUE(e) << e.error().Text();
      // The length of 4 is passed because the pattern, the header of big-endian TIFF data,
      // contains a zero byte.
      EXPECT_NE(e->find("MM\0\x2a", 0, 4), std::string::npos);
      auto pic = ormvale::Decode(ra);
      ASSERT_TRUE(pic) << pic.error().Text();
      // The chroma format must come through unchanged; otherwise both rounds of the loop would
      // test the same decoding path.
      EXPECT_EQ(pic->Sub, chroma == "444" ? image::Subsample::k444 : image::Subsample::k420);
      close(fd);
    }
    RunResult r = run({"-mode", "mem", "-in", heic, "-width", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = decodeJPEG(r.out);
    EXPECT_EQ(p.Width, 320);
    EXPECT_EQ(p.Height, 240);
    // Colours survive the trip: red follows x, green follows y.
    auto px = [&](int x, int y, int c) { return static_cast<uint8_t>(p.Pix[(y * 320 + x) * 4 + c]); };
    // Column 160 was given 160 * 255 / 319 = 127 for red, and row 200 was given 200 for green; the
    // tolerance covers two lossy encodings.
    EXPECT_NEAR(px(160, 120, 0), 128, 12);
    EXPECT_NEAR(px(160, 200, 1), 200, 12);
    RunResult s = run({"-mode", "mem", "-in", heic});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(decodeJPEG(s.out).Width, 50);
  }
}

// Pictures of more than 8 bits: heif-enc files of 10 and 12 bits made from
// a 16-bit PNG and a 10-bit grid of x265 tiles, each beside the same
// picture made at 8 bits.
class DeepPictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves pairs null, which SetUp takes as the sign to skip each test before
    // its body runs.
    if (!t::HaveTool("heif-enc") || !t::HaveTool("x265")) return;
    dir = new std::string(t::TempDir());
    const int w = 320, h = 240;
    // Both PNG files come from the same 16-bit samples, so a pair differs in depth and not in
    // content.
    auto rgb = t::PatternRGB16(w, h);
    std::string png16 = *dir + "/deep.png", png8 = *dir + "/flat.png";
    t::WriteFile(png16, t::Png(w, h, 16, rgb));
    t::WriteFile(png8, t::Png(w, h, 8, t::Down8(rgb)));
    // Returns the path of the new file, or an empty string when heif-enc fails; the tests check
    // for the empty string and report it.
    auto enc = [&](const std::string& png, const std::string& args, const std::string& name) {
      std::string out = *dir + "/" + name + ".heic";
      std::string cmd = "heif-enc -q 90 " + args + " -o " + out + " " + png + " >/dev/null 2>&1";
      return std::system(cmd.c_str()) == 0 ? out : "";
    };
    pairs = new std::vector<Pair>();
    for (std::string chroma : {"420", "422", "444"}) {
      std::string ref = enc(png8, "-p chroma=" + chroma, "ref-" + chroma);
      // The first pair pushed is the 10-bit 4:2:0 one, and the threads test relies on finding it
      // at index 0. The 12-bit picture shares the 8-bit reference of its chroma format.
      pairs->push_back({"10 bits " + chroma, enc(png16, "-b 10 -p chroma=" + chroma, "b10-" + chroma), ref});
      if (chroma == "420") pairs->push_back({"12 bits 420", enc(png16, "-b 12 -p chroma=420", "b12-420"), ref});
    }
    // A 2 by 3 grid of 10-bit tiles, and the same tiles made at 8 bits.
    std::vector<t::Coded> deep, flat;
    for (int r = 0; r < 2; r++) {
      for (int c = 0; c < 3; c++) {
        // One 16-bit pattern per tile, taken at the tile's own offset, feeds both encodings. Tiles
        // are added row by row.
        auto raw = t::Pattern(256, 192, 420, c * 256, r * 192, 16);
        deep.push_back(*t::X265(raw, *dir, 20, 10));
        flat.push_back(*t::X265(t::To8(raw), *dir, 20, 8));
      }
    }
    grid10 = *dir + "/grid10.heic";
    // Three columns of 256 and two rows of 192 cover 768 by 384, cut to 700 by 350.
    t::WriteFile(grid10, t::GridHeif(deep, 2, 3, 700, 350));
    std::string grid8 = *dir + "/grid8.heic";
    t::WriteFile(grid8, t::GridHeif(flat, 2, 3, 700, 350));
    pairs->push_back({"10-bit grid", grid10, grid8});
  }
  static void TearDownTestSuite() {
    // dir is null when the tools were missing, since this runs even after an early return from the
    // set-up.
    if (dir) t::RemoveDir(*dir);
  }
  void SetUp() override {
    if (pairs == nullptr) GTEST_SKIP() << "heif-enc or x265 is not installed";
  }
  struct Pair {
    std::string name, deep, flat;
  };
  static inline std::string* dir = nullptr;
  static inline std::vector<Pair>* pairs = nullptr;
  static inline std::string grid10;
};

TEST_F(DeepPictureTest, ConvertLikeTheirEightBitPictures) {
  for (const auto& p : *pairs) {
    ASSERT_FALSE(p.deep.empty() || p.flat.empty()) << p.name << ": heif-enc failed";
    RunResult deep = run({"-mode", "mem", "-in", p.deep, "-width", "0"});
    RunResult flat = run({"-mode", "mem", "-in", p.flat, "-width", "0"});
    ASSERT_EQ(deep.status, 0) << p.name << ": " << deep.err;
    ASSERT_EQ(flat.status, 0) << p.name << ": " << flat.err;
    auto a = image::DecodeJPEG(deep.out);
    auto b = image::DecodeJPEG(flat.out);
    ASSERT_TRUE(a && b) << p.name;
    // The sizes have to agree first, because the pixels are then compared position by position.
    ASSERT_EQ(a->Width, b->Width) << p.name;
    ASSERT_EQ(a->Height, b->Height) << p.name;
    // Both pictures have been through lossy coding at different depths, so they are required to be
    // close, not equal.
    EXPECT_GE(t::PsnrRGB(a->Pix, b->Pix), 30.0) << p.name;
    // A thumbnail too.
    RunResult small = run({"-mode", "mem", "-in", p.deep, "-width", "64", "-height", "64"});
    EXPECT_EQ(small.status, 0) << p.name << ": " << small.err;
  }
}

// The threads setting changes how fast, not what: one thread, the default
// and values that are not a count give the same bytes, for the grid (its
// pool) and for a single image whose stream has wavefront rows (the
// decoder's own threads).
TEST_F(DeepPictureTest, ThreadsSettingKeepsTheOutput) {
  const std::string& single = (*pairs)[0].deep;
  ASSERT_FALSE(single.empty());
  {
    ormvale::heif::StringReaderAt ra(t::ReadFile(single));
    ormvale::heif::File f(&ra);
    auto it = f.PrimaryItem();
    ASSERT_TRUE(it) << it.error().Text();
    ASSERT_TRUE(it->HevcConfig());
    // Without this check the comparison below could pass on a stream that gives the decoder
    // nothing to do in parallel.
    ASSERT_TRUE(ormvale::libde265::ParallelDecodable(it->HevcConfig()->AsHeader()))
        << "heif-enc no longer writes wavefront rows: the single image would not test the decoder's threads";
  }
  for (const std::string& in : {grid10, single}) {
    // One thread sets the reference; the values in the loop include the empty string, which makes
    // run() unset the variable and so tests the default.
    RunResult base = run({"-mode", "mem", "-in", in, "-width", "0"}, "", "1");
    ASSERT_EQ(base.status, 0) << base.err;
    for (std::string threads : {"", "0", "3", "64", "many"}) {
      RunResult r = run({"-mode", "mem", "-in", in, "-width", "0"}, "", threads);
      ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole JPEG files.
      EXPECT_TRUE(r.out == base.out) << in << ", PICTORN_THREADS=" << threads;
    }
  }
}

}  // namespace
}  // namespace pictorn
