/*
 * Checks the zip file system against two sources of archives. The fixture has python3, which must
 * be on the PATH, pack ordinary entries into a temporary folder and opens the result through ToFS.
 * The byte-level tests assemble an archive in memory with BuildZip, where optional overrides make
 * a record disagree with the data it describes, and pass it to ZipFS::New through a memory file.
 * Faults in bounds or layout must refuse the whole archive there; faults in one entry's content,
 * such as a wrong CRC, must let the archive open and fail just that entry when it is opened or
 * read.
 */
#include "lib/zipfs/zipfs.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillora::zipfs {
namespace {

namespace fs = std::filesystem;

// A zip file written by python3's zipfile: entries name -> content, a name
// ending in "/" is a stored folder entry.
class ZipFsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "zipfs-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
    // afterwards dir_ holds the real, unique path.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the path even when python3 fails: ASSERT needs a void function, so the failure is
  // recorded with EXPECT and the caller goes on to open whatever is there. Each call overwrites
  // make.py in the same folder.
  std::string Make(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + name;
    std::string py = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    for (auto& [n, c] : entries) py += "z.writestr(" + Quote(n) + ", " + Quote(c) + ")\n";
    py += "z.close()\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 runs it.
    std::ofstream(dir_ + "/make.py") << py;
    EXPECT_EQ(std::system(("python3 " + dir_ + "/make.py " + path).c_str()), 0);
    return path;
  }
  // Makes a single-quoted Python literal, so it's becomes 'it\'s'. Line breaks are not escaped and
  // would end the literal early, so names and contents given to Make must hold none.
  static std::string Quote(const std::string& s) {
    std::string o = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') o += '\\';
      o += c;
    }
    return o + "'";
  }
  std::string dir_;
};

// The added "/" lets one comparison check order, names and which entries are folders.
std::vector<std::string> Names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (auto& i : v) out.push_back(i.name + (i.IsDir() ? "/" : ""));
  return out;
}

TEST_F(ZipFsTest, MadeUpFoldersAndNames) {
  auto z = ToFS(Make("web.zip", {{"index.html", "<p>hi</p>"}, {"js/app.js", "app()"}, {"js/lib/x.js", "x"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto top = (*z)->ReadDir(".");
  ASSERT_TRUE(top) << top.error().Text();
  // js is listed once although two entries lie below it, and js/lib/x.js does not show up at this
  // level.
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"index.html", "js/"}));
  auto js = (*z)->ReadDir("js");
  ASSERT_TRUE(js);
  EXPECT_EQ(Names(*js), (std::vector<std::string>{"app.js", "lib/"}));
  auto lib = (*z)->Open("js/lib");
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->dir);
  // Stat gives the base name, while the read error below carries the full path the folder was
  // opened with.
  EXPECT_EQ(lib->dir->Stat().name, "lib");
  EXPECT_TRUE(lib->dir->Stat().IsDir());
  char b[4];
  auto r = lib->dir->Read(std::span<char>(b, sizeof b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read js/lib: invalid argument");

  auto f = (*z)->ReadFile("js/lib/x.js");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, "x");
  auto idx = (*z)->Stat("index.html");
  ASSERT_TRUE(idx);
  // The uncompressed size: 3 + 2 + 4 bytes for the two tags and the text.
  EXPECT_EQ(idx->size, 9);
  EXPECT_FALSE(idx->IsDir());

  // "css" is well formed but matches nothing; the others are malformed, even where the cleaned
  // path would exist, as "js/" would. Both kinds must give the same error, with the name exactly
  // as asked for.
  for (const char* bad : {"css", "/index.html", "js/", "", "./index.html", "js/../index.html", "js//app.js"}) {
    auto o = (*z)->Open(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().Text(), std::string("open ") + bad + ": file does not exist") << bad;
  }
}

TEST_F(ZipFsTest, ReadDirCounts) {
  auto z = ToFS(Make("w.zip", {{"index.html", "i"}, {"d/a", "1"}, {"d/b", "2"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto o = (*z)->Open("d");
  ASSERT_TRUE(o && o->dir);
  auto one = o->dir->ReadDir(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(Names(*one), (std::vector<std::string>{"a"}));
  auto two = o->dir->ReadDir(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(Names(*two), (std::vector<std::string>{"b"}));
  auto end = o->dir->ReadDir(1);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  // With a count of 0 or less, having nothing left is an empty success and not end of stream, even
  // just after the EOF above.
  auto rest = o->dir->ReadDir(0);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_F(ZipFsTest, StoredFolderEntriesAndLargeFiles) {
  std::string big(3 << 20, 'q');
  // A different letter every 4096 bytes, cycling after 26, so that a block lost, repeated or
  // misplaced changes the content. At 3 MiB the file stays below kWholeInflateLimit and is
  // inflated in one go.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto z = ToFS(Make("w.zip", {{"assets/", ""}, {"assets/big.bin", big}, {"index.html", "i"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto top = (*z)->ReadDir(".");
  ASSERT_TRUE(top);
  // assets is both stored as an entry and implied by assets/big.bin, and must still be listed
  // once.
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"assets/", "index.html"}));
  auto got = (*z)->ReadFile("assets/big.bin");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == big);
  // Many files open at once, each with its own reader.
  auto a = (*z)->Open("assets/big.bin");
  auto b = (*z)->Open("index.html");
  ASSERT_TRUE(a && a->file && b && b->file);
  char buf[2];
  // The second file is read first, and gives 1 byte for a 2-byte buffer; the first must still
  // begin at its own first byte.
  auto n = b->file->Read(std::span<char>(buf, 2));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "i");
  auto m = a->file->Read(std::span<char>(buf, 2));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(buf, *m), big.substr(0, 2));
}

TEST_F(ZipFsTest, ToFSRefuses) {
  // A sound archive, refused just because the web front needs index.html.
  auto no_index = ToFS(Make("noindex.zip", {{"app.js", "x"}}));
  ASSERT_FALSE(no_index);
  EXPECT_NE(no_index.error().Text().find("open index.html: file does not exist"), std::string::npos)
      << no_index.error().Text();
  std::ofstream(dir_ + "/junk.zip") << "this is not a zip file at all";
  EXPECT_FALSE(ToFS(dir_ + "/junk.zip"));
  EXPECT_FALSE(ToFS(dir_ + "/missing.zip"));
}

// Archives written byte by byte, so that any field can lie.
struct ZEntry {
  std::string name;
  std::string data;  // uncompressed
  // BuildZip compresses for 8 alone; with any other value the data goes in as it is, which is
  // enough to test an unsupported method.
  uint16_t method = 0;
  uint16_t flags = 0;
  std::optional<std::string> packed;  // the data as stored; default: data, deflated when method is 8
  // Goes into the local header and the central record alike, so the two agree with each other and
  // differ only from the data.
  std::optional<uint32_t> crc;
  std::optional<uint64_t> usize, csize, offset;  // as the central record gives them
  // Changes the length field alone; the name's real bytes still follow the record.
  std::optional<uint16_t> name_len;
  std::optional<int32_t> mtime;  // an extended timestamp field
};
struct ZOpts {
  bool zip64 = false;
  // Written into the end records in place of the true values; the records themselves stay where
  // they are.
  std::optional<uint64_t> count, cd_offset;
};

// Little-endian, as zip fields are: 0x0403 is appended as 03 04. Higher bits are dropped without
// notice, here and in the two below, so a value too wide for its field needs the zip64 form.
void Put16(std::string& s, uint64_t v) {
  for (int i = 0; i < 2; ++i) s += static_cast<char>(v >> (8 * i));
}
void Put32(std::string& s, uint64_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
}

// Makes a raw deflate stream, without a zlib or gzip wrapper, as zip entries hold it. The output
// starts at the worst-case bound, so compression cannot run out of room, and is then cut to the
// length really written.
std::string Deflate(const std::string& in) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Lays out local headers with their data, then the central directory, the zip64 end records if
// asked for, and the end record. The central records are gathered in cd during the same pass,
// since each needs the offset its local header got.
std::string BuildZip(const std::vector<ZEntry>& entries, const ZOpts& o = {}) {
  std::string z, cd;
  for (const auto& e : entries) {
    // An explicit packed wins over the method, which is how garbage or a truncated stream gets in
    // under method 8.
    std::string packed = e.packed ? *e.packed : e.method == 8 ? Deflate(e.data) : e.data;
    uint32_t crc = e.crc ? *e.crc : libdeflate_crc32(0, e.data.data(), e.data.size());
    uint64_t off = z.size();
    Put32(z, 0x04034b50);
    Put16(z, 20);
    Put16(z, e.flags);
    Put16(z, e.method);
    Put32(z, 0);
    Put32(z, crc);
    Put32(z, packed.size());
    // The local header keeps the true sizes; the usize, csize and offset overrides reach the
    // central record only.
    Put32(z, e.data.size());
    Put16(z, e.name.size());
    Put16(z, 0);
    z += e.name + packed;

    uint64_t usize = e.usize.value_or(e.data.size()), csize = e.csize.value_or(packed.size());
    uint64_t offset = e.offset.value_or(off);
    std::string extra;
    if (o.zip64) {
      Put16(extra, 1);
      // Three 8-byte values, with the uncompressed size first, whereas the 32-bit fields of the
      // central record put the compressed size first.
      Put16(extra, 24);
      Put64(extra, usize);
      Put64(extra, csize);
      Put64(extra, offset);
    }
    if (e.mtime) {
      Put16(extra, 0x5455);
      // One flag byte, whose lowest bit says a modification time is present, and the 4-byte time.
      Put16(extra, 5);
      extra += '\1';
      Put32(extra, static_cast<uint32_t>(*e.mtime));
    }
    // A 32-bit field with all bits set sends the reader to the zip64 extra field, so a reader that
    // ignored that field would get wrong sizes and offsets.
    uint64_t sat = 0xffffffff;
    Put32(cd, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, which is what gives the upper half of the
    // external attributes below its meaning as a file mode.
    Put16(cd, 3 << 8 | 20);
    Put16(cd, 20);
    Put16(cd, e.flags);
    Put16(cd, e.method);
    Put32(cd, 0);
    Put32(cd, crc);
    Put32(cd, o.zip64 ? sat : csize);
    Put32(cd, o.zip64 ? sat : usize);
    Put16(cd, e.name_len.value_or(e.name.size()));
    Put16(cd, extra.size());
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, (e.name.ends_with("/") ? 040755u : 0100644u) << 16);
    Put32(cd, o.zip64 ? sat : offset);
    cd += e.name + extra;
  }
  // Must be taken before cd is appended, while the size of z is still the offset at which the
  // directory starts.
  uint64_t cd_offset = o.cd_offset.value_or(z.size()), count = o.count.value_or(entries.size());
  z += cd;
  if (o.zip64) {
    uint64_t rec = z.size();
    Put32(z, 0x06064b50);
    // The length of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 +
    // 4 * 8 = 44.
    Put64(z, 44);
    Put16(z, 45);
    Put16(z, 45);
    Put32(z, 0);
    Put32(z, 0);
    Put64(z, count);
    Put64(z, count);
    Put64(z, cd.size());
    Put64(z, cd_offset);
    Put32(z, 0x07064b50);
    Put32(z, 0);
    // The locator points back at the zip64 end record, so rec had to be noted before that record
    // was written.
    Put64(z, rec);
    Put32(z, 1);
  }
  Put32(z, 0x06054b50);
  Put16(z, 0);
  Put16(z, 0);
  Put16(z, o.zip64 ? 0xffff : count);
  Put16(z, o.zip64 ? 0xffff : count);
  Put32(z, o.zip64 ? 0xffffffff : cd.size());
  Put32(z, o.zip64 ? 0xffffffff : cd_offset);
  Put16(z, 0);
  return z;
}

// New takes over the descriptor, so it is not closed here. The write leaves its position at the
// end of the bytes, not at 0.
base::Result<std::shared_ptr<ZipFS>> FromBytes(const std::string& bytes) {
  int fd = memfd_create("zip", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return ZipFS::New(fd, static_cast<int64_t>(bytes.size()));
}

// Compressible text larger than what is inflated in one go.
std::string BigText() {
  std::string s;
  s.reserve(kWholeInflateLimit + (1 << 20));
  // Stops at 17 MiB or just over, 1 MiB past the limit, so that an entry recorded one byte short
  // is still streamed. The multiplier makes neighbouring lines differ (0, 7919, 15838), and the
  // numbers repeat only after 100003 lines.
  for (int64_t i = 0; s.size() < static_cast<size_t>(kWholeInflateLimit) + (1 << 20); ++i) {
    s += "line " + std::to_string(i * 7919 % 100003) + " of the bundle\n";
  }
  return s;
}

// Covers stored, whole-inflated (5007 bytes) and streamed (17 MiB) data, each sound and damaged.
// All entries share one archive, which also shows that a damaged entry leaves the others readable.
TEST(ZipFsBytes, ReadsEveryWayItsDataCanLie) {
  const std::string small = "<p>" + std::string(5000, 'x') + "</p>";
  const std::string big = BigText();
  auto z = FromBytes(BuildZip({
      {.name = "dir/", .data = ""},
      {.name = "stored.txt", .data = small},
      {.name = "deflated.txt", .data = small, .method = 8},
      {.name = "empty.txt", .data = "", .method = 8},
      {.name = "big.txt", .data = big, .method = 8},
      {.name = "bad-crc-stored", .data = small, .crc = 1},
      {.name = "bad-crc-deflated", .data = small, .method = 8, .crc = 1},
      {.name = "short-size", .data = small, .method = 8, .usize = small.size() - 1},
      {.name = "long-size", .data = small, .method = 8, .usize = small.size() + 1},
      {.name = "garbage", .data = small, .method = 8, .packed = std::string(64, '\xff')},
      {.name = "big-bad-crc", .data = big, .method = 8, .crc = 1},
      {.name = "big-short-size", .data = big, .method = 8, .usize = big.size() - 1},
      {.name = "big-long-size", .data = big, .method = 8, .usize = big.size() + 1},
      {.name = "big-cut", .data = big, .method = 8, .packed = Deflate(big).substr(0, 100000)},
      {.name = "shrunk", .data = small, .method = 1},
      {.name = "secret", .data = small, .method = 8, .flags = 1},
  }));
  ASSERT_TRUE(z) << z.error().Text();
  struct Case {
    const char* name;
    const std::string* want;  // null: the read fails with err
    const char* err;
  } cases[] = {
      {"stored.txt", &small, ""},
      {"deflated.txt", &small, ""},
      {"big.txt", &big, ""},
      {"bad-crc-stored", nullptr, "read: zip: checksum error"},
      {"bad-crc-deflated", nullptr, "zip: checksum error"},
      {"short-size", nullptr, "zip: uncompressed size differs from the recorded one"},
      {"long-size", nullptr, "zip: uncompressed size differs from the recorded one"},
      {"garbage", nullptr, "zip: invalid deflate data"},
      {"big-bad-crc", nullptr, "zip: checksum error"},
      {"big-short-size", nullptr, "zip: uncompressed size differs from the recorded one"},
      {"big-long-size", nullptr, "zip: uncompressed size differs from the recorded one"},
      {"big-cut", nullptr, "zip: unexpected EOF"},
      {"shrunk", nullptr, "open shrunk: zip: unsupported compression method 1"},
      {"secret", nullptr, "open secret: zip: encrypted entries are not supported"},
  };
  std::string empty;
  for (const auto& c : cases) {
    // Read in odd-sized pieces, so the streamed reader stops mid-block.
    std::string got;
    std::optional<base::Error> err;
    auto o = (*z)->Open(c.name);
    if (!o) {
      // A bad method or an encrypted entry already fails here; CRC, size and stream faults must
      // wait for Read.
      err = o.error();
    } else {
      ASSERT_TRUE(o->file) << c.name;
      // Failing entries may carry a false size, so for them the value is just compared with
      // itself.
      EXPECT_EQ(o->file->Stat().size, c.want ? static_cast<int64_t>(c.want->size()) : o->file->Stat().size);
      // At 40001 bytes a read, the big entry takes at least 446 reads, while the small ones fit in
      // one.
      std::string buf(40000 + 1, '\0');
      while (true) {
        auto n = o->file->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) {
          err = n.error();
          // The fault stays: a later read fails the same way.
          auto again = o->file->Read(std::span<char>(buf.data(), buf.size()));
          EXPECT_FALSE(again) << c.name;
          break;
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
    }
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
      EXPECT_TRUE(got == *c.want) << c.name << ": " << got.size() << " bytes";
    } else {
      ASSERT_TRUE(err) << c.name;
      // Matched as a part of the message, so that a prefix added on the way does not matter; a
      // leading "read: " in the table is dropped for the same reason.
      std::string want = std::string(c.err);
      if (want.starts_with("read: ")) want = want.substr(6);
      EXPECT_NE(err->Text().find(want), std::string::npos) << c.name << ": " << err->Text();
    }
  }
  // Zero bytes of content still make a non-empty deflate stream, so this goes through inflating
  // with a recorded size of 0.
  auto e = (*z)->ReadFile("empty.txt");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, "");
  // Stored as "dir/", but looked up without the slash, as valid names have none.
  auto d = (*z)->Stat("dir");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDir());
}

TEST(ZipFsBytes, Zip64RecordsAndTimes) {
  auto z = FromBytes(BuildZip({{.name = "index.html", .data = "hello", .method = 8, .mtime = 1700000000},
                               {.name = "a/b.txt", .data = "bee", .mtime = 1600000000}},
                              {.zip64 = true}));
  ASSERT_TRUE(z) << z.error().Text();
  auto i = (*z)->ReadFile("index.html");
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_EQ(*i, "hello");
  auto b = (*z)->ReadFile("a/b.txt");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, "bee");
  auto st = (*z)->Stat("index.html");
  ASSERT_TRUE(st);
  // The header's own time field is written as 0, so this value can come only from the timestamp
  // field, which a reader finds after stepping over the 28 bytes of the zip64 field.
  EXPECT_EQ(st->mtime, 1700000000);
  EXPECT_EQ(st->mode & 0777, 0644u);
}

// Archives whose records point outside the file, into the central
// directory or into each other are refused whole.
TEST(ZipFsBytes, RefusesHostileDirectories) {
  const std::string text(300, 't');
  // Builds the same two-entry archive each time and lets spoil change the entries or options
  // first, so each case differs from the sound one by its own fault.
  auto two = [&](const std::function<void(std::vector<ZEntry>&, ZOpts&)>& spoil) {
    std::vector<ZEntry> es = {{.name = "index.html", .data = text}, {.name = "app.js", .data = text, .method = 8}};
    ZOpts o;
    spoil(es, o);
    return BuildZip(es, o);
  };
  const std::string good = two([](auto&, auto&) {});
  // The numbers below follow from the layout. A local header takes 30 bytes plus the name, so the
  // data of index.html fills 40 to 340, and the header of app.js starts at 340. Offset 40 is thus
  // a data byte, and a size of 310 ends at 350, inside that header. The file ends with a 52-byte
  // central record for app.js and a 22-byte end record, so 60 bytes before the end is within that
  // central record.
  struct Case {
    const char* what;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"empty file", "", "not a valid zip file"},
      {"cut before its end record", good.substr(0, good.size() - 5), "not a valid zip file"},
      {"local header past the file", two([](auto& es, auto&) { es[1].offset = 1 << 20; }),
       "app.js: local header out of bounds"},
      {"local header in the central directory", two([&](auto& es, auto&) { es[1].offset = good.size() - 60; }),
       "app.js: local header out of bounds"},
      {"offset to a byte that is no header", two([](auto& es, auto&) { es[1].offset = 40; }),
       "app.js: bad local header"},
      {"data running into the central directory", two([](auto& es, auto&) { es[1].csize = 1000; }),
       "app.js: data out of bounds"},
      {"huge size", two([](auto& es, auto& o) {
         // Negative once read as a signed 64-bit size. It needs zip64, as the 32-bit field would
         // keep only the low half, which is 0.
         es[1].csize = uint64_t{1} << 63;
         o.zip64 = true;
       }),
       "app.js: size out of range"},
      {"two records for one entry", two([](auto& es, auto&) { es[1].offset = 0; }), "entries overlap"},
      {"data over the next header", two([](auto& es, auto&) { es[0].csize = es[0].usize = 310; }),
       "entries overlap"},
      {"stored sizes that differ", two([](auto& es, auto&) { es[0].usize = 299; }), "index.html: stored sizes differ"},
      {"name past the record", two([](auto& es, auto&) { es[1].name_len = 0xffff; }),
       "central directory record runs past its end"},
      {"NUL in a name", two([](auto& es, auto&) { es[1].name = std::string("app\0.js", 7); }),
       "entry name holds a NUL byte"},
      {"central directory past its end record", two([](auto&, auto& o) { o.cd_offset = 700; }),
       "central directory out of bounds"},
      {"more entries than records", two([](auto& es, auto& o) {
         // The directory becomes 106 + 52 = 158 bytes, and three records need at least 3 * 46 =
         // 138, so the count passes as possible and the fault shows at the third record. With the
         // 10-byte name it would be 108 bytes, and the count itself would be refused, as in the
         // next case.
         es[0].name = std::string(60, 'a');  // room in the central directory for three short records
         o.count = 3;
       }),
       "bad central directory record"},
      {"more entries than could fit", two([](auto&, auto& o) { o.count = 1000; }),
       "too many entries for the central directory"},
  };
  // The unspoiled archive must open; otherwise the refusals below would prove nothing about their
  // faults.
  ASSERT_TRUE(FromBytes(good));
  for (const auto& c : cases) {
    auto z = FromBytes(c.bytes);
    ASSERT_FALSE(z) << c.what;
    EXPECT_NE(z.error().Text().find(c.err), std::string::npos) << c.what << ": " << z.error().Text();
  }
}

}  // namespace
}  // namespace quillora::zipfs
