#include "lib/multipart/multipart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quillora::multipart {
namespace {

// Hands out the data in reads of at most `step` bytes; the first read is
// `first` bytes long (to place a split anywhere).
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string data, size_t step, size_t first = 0) : data_(std::move(data)), step_(step), first_(first) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t want = step_;
    if (first_ > 0) {
      want = first_;
      first_ = 0;
    }
    size_t n = std::min({buf.size(), want, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_, first_;
};

struct SeenPart {
  std::string name;
  std::optional<std::string> file;
  std::string content;
};

// How a part's content is taken: copied out by Read, or lent by ReadView.
enum class Take { kRead, kView };
constexpr Take kTakes[] = {Take::kRead, Take::kView};
const char* Name(Take t) { return t == Take::kRead ? "Read" : "ReadView"; }

// Every part of the body with its content, taken in pieces of at most
// `piece` bytes; the error that ended the walk (EOF when it ended well).
std::pair<std::vector<SeenPart>, base::Error> ReadAll(base::Reader& body, std::string boundary, size_t piece = 7,
                                                      size_t max_header = 16 << 10, Take take = Take::kRead) {
  Reader mr(body, std::move(boundary), max_header);
  std::vector<SeenPart> out;
  while (true) {
    auto p = mr.NextPart();
    if (!p) return {out, p.error()};
    SeenPart s{(*p)->FormName(), (*p)->FileName(), ""};
    std::vector<char> buf(piece);
    while (true) {
      if (take == Take::kView) {
        auto v = (*p)->ReadView(piece);
        if (!v) return {out, v.error()};
        if (v->empty()) break;
        if (v->size() > piece) return {out, base::Error("a view longer than asked")};
        s.content.append(*v);
        continue;
      }
      auto n = (*p)->Read(buf);
      if (!n) return {out, n.error()};
      if (*n == 0) break;
      s.content.append(buf.data(), *n);
    }
    out.push_back(std::move(s));
  }
}

const std::string kBody =
    "preamble to skip\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"destination\"\r\n"
    "\r\n"
    " /D1/private \r\n"
    "--XyZ  \r\n"  // blanks after a delimiter are allowed
    "content-disposition: FORM-DATA; name=force\r\n"
    "\r\n"
    "TRUE\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"dir/sub\\\\a.txt\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line\r\n--XyZa not a delimiter\r\n--Xy\r\n-- still content\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"g\"; filename=\"plain\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

void CheckParts(const std::vector<SeenPart>& parts) {
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "destination");
  EXPECT_FALSE(parts[0].file);
  EXPECT_EQ(parts[0].content, " /D1/private ");
  EXPECT_EQ(parts[1].name, "force");
  EXPECT_EQ(parts[1].content, "TRUE");
  EXPECT_EQ(parts[2].file, std::optional<std::string>("a.txt"));
  EXPECT_EQ(parts[2].content, "line\r\n--XyZa not a delimiter\r\n--Xy\r\n-- still content");
  EXPECT_EQ(parts[3].file, std::optional<std::string>("\xC3\xA9t\xC3\xA9.txt"));
  EXPECT_EQ(parts[3].content, "");
}

TEST(Reader, PartsInOrderWithTheirNamesAndContent) {
  ChunkReader body(kBody, 1 << 20);
  auto [parts, end] = ReadAll(body, "XyZ");
  EXPECT_TRUE(end.Is(base::ErrEOF())) << end.Text();
  CheckParts(parts);
}

TEST(Reader, ADelimiterSplitAtAnyOffsetIsFound) {
  // One-byte reads of the body, and two reads split at every offset.
  for (Take take : kTakes) {
    SCOPED_TRACE(Name(take));
    {
      ChunkReader body(kBody, 1);
      auto [parts, end] = ReadAll(body, "XyZ", 1, 16 << 10, take);
      EXPECT_TRUE(end.Is(base::ErrEOF())) << end.Text();
      CheckParts(parts);
    }
    for (size_t at = 1; at < kBody.size(); ++at) {
      ChunkReader body(kBody, 1 << 20, at);
      auto [parts, end] = ReadAll(body, "XyZ", 3, 16 << 10, take);
      EXPECT_TRUE(end.Is(base::ErrEOF())) << "split at " << at << ": " << end.Text();
      CheckParts(parts);
    }
  }
}

TEST(Reader, ABodyCutShortIsAnErrorNeverAShortPart) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabcdef";
  struct Case {
    const char* what;
    std::string body;
  };
  for (const Case& c : {Case{"inside the content", head}, Case{"inside the delimiter", head + "\r\n--"},
                        Case{"inside the headers", std::string("--b\r\nContent-Disp")},
                        Case{"before any delimiter", std::string("just text")}}) {
    for (Take take : kTakes) {
      ChunkReader body(c.body, 2);
      auto [parts, end] = ReadAll(body, "b", 7, 16 << 10, take);
      EXPECT_TRUE(end.Is(base::ErrUnexpectedEOF())) << c.what << " " << Name(take) << ": " << end.Text();
      EXPECT_TRUE(parts.empty()) << c.what << " " << Name(take);
    }
  }
}

TEST(Reader, HeaderBlockPastItsLimitIsRefused) {
  std::string big = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(300, 'p') +
                    "\r\n\r\nv\r\n--b--\r\n";
  ChunkReader body(big, 64);
  auto [parts, end] = ReadAll(body, "b", 7, 256);
  EXPECT_TRUE(end.Is(ErrHeaderTooLarge())) << end.Text();
  // A header line that never ends is refused the same way, without
  // reading the rest of the body.
  std::string endless = "--b\r\nX: " + std::string(100000, 'q');
  ChunkReader body2(endless, 4096);
  auto [parts2, end2] = ReadAll(body2, "b", 7, 1024);
  EXPECT_TRUE(end2.Is(ErrHeaderTooLarge())) << end2.Text();
}

TEST(Reader, APartLeftUnreadIsSkipped) {
  ChunkReader body(kBody, 5);
  Reader mr(body, "XyZ");
  std::vector<std::string> names;
  while (auto p = mr.NextPart()) names.push_back((*p)->FormName());
  EXPECT_EQ(names, (std::vector<std::string>{"destination", "force", "f", "g"}));
  EXPECT_TRUE(mr.NextPart().error().Is(base::ErrEOF()));
}

TEST(Reader, FileNames) {
  struct Case {
    const char* disposition;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"form-data; name=\"a\"", std::nullopt},
      {"form-data; name=\"a\"; filename=\"\"", std::nullopt},
      {"form-data; name=\"a\"; filename=\"x.txt\"", "x.txt"},
      {"form-data; name=\"a\"; filename=\"C:\\\\Users\\\\me\\\\x.txt\"", "x.txt"},
      {"form-data; name=\"a\"; filename=\"../../etc/passwd\"", "passwd"},
      {"form-data; name=\"a\"; filename=\"folder/\"", ""},
      {"form-data; name=\"a\"; filename=\"..\"", ".."},
      {"form-data; name=a; filename=plain.bin", "plain.bin"},
  };
  for (const Case& c : cases) {
    std::string b = std::string("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nx\r\n--b--";
    ChunkReader body(b, 100);
    Reader mr(body, "b");
    auto p = mr.NextPart();
    ASSERT_TRUE(p) << c.disposition;
    EXPECT_EQ((*p)->FileName(), c.file) << c.disposition;
  }
}

TEST(BoundaryOf, TypesAndBoundaries) {
  struct Case {
    const char* content_type;
    const char* boundary;  // nullptr: refused
    const base::Error* err;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", nullptr},
      {"Multipart/Form-Data; boundary=\"a b:c\"", "a b:c", nullptr},
      {"multipart/mixed; charset=utf-8; boundary=zz", "zz", nullptr},
      {"application/json", nullptr, &ErrNotMultipart()},
      {"", nullptr, &ErrNotMultipart()},
      {"multipart/form-data", nullptr, &ErrNoBoundary()},
      {"multipart/form-data; boundary=\"\"", nullptr, &ErrNoBoundary()},
      {"multipart/form-data; boundary=", nullptr, &ErrNotMultipart()},
  };
  for (const Case& c : cases) {
    auto b = BoundaryOf(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error().Text();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b) << c.content_type;
      EXPECT_TRUE(b.error().Is(*c.err)) << c.content_type << ": " << b.error().Text();
    }
  }
  EXPECT_FALSE(BoundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(Reader, ContentFullOfLineEndsAndNearDelimitersComesOutWholeForAnyReadSizes) {
  // Line ends, runs of "\r" and delimiters that miss by their last byte or
  // by what follows them, with the body and the content read in pieces of
  // every kind: parts of a buffer handed out while the rest waits must not
  // be searched past a delimiter or lose a byte.
  std::string content;
  for (int i = 0; i < 400; ++i) {
    content += "\r\r\n-\r\n--XyZa\r\n--Xy\r\n--XyZ-x";
    content += std::string(static_cast<size_t>(i % 7), '\r');
    content += static_cast<char>('a' + i % 26);
  }
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + content +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\n\r\r\n--XyZ--\r\n";
  for (Take take : kTakes) {
    for (size_t step : {size_t{1}, size_t{5}, size_t{64}, size_t{4099}, size_t{1} << 20}) {
      for (size_t piece : {size_t{1}, size_t{4}, size_t{100}, size_t{1} << 18}) {
        SCOPED_TRACE(fmt::format("{} step {} piece {}", Name(take), step, piece));
        ChunkReader r(body, step);
        auto [parts, end] = ReadAll(r, "XyZ", piece, 16 << 10, take);
        EXPECT_TRUE(end.Is(base::ErrEOF())) << end.Text();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_TRUE(parts[0].content == content);
        EXPECT_EQ(parts[1].content, "\r");
      }
    }
  }
}

TEST(Reader, ALargePartPassesThroughAFixedBuffer) {
  // 64 MiB of content made of near-delimiters: all of it comes out, in
  // reads no larger than the reader's buffer.
  const std::string unit = "\r\n--bound\r\n--boun";
  std::string content;
  while (content.size() < (64u << 20)) content += unit;
  std::string b = "--bound!\r\n\r\n" + content + "\r\n--bound!--";
  ChunkReader body(std::move(b), 1 << 16);
  Reader mr(body, "bound!");
  auto p = mr.NextPart();
  ASSERT_TRUE(p);
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  bool same = true;
  while (true) {
    auto n = (*p)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && same; ++i) same = buf[i] == content[total + i];
    total += *n;
  }
  EXPECT_EQ(total, content.size());
  EXPECT_TRUE(same);
}

TEST(Reader, LentContentComesInLongRunsWhateverTheBodysReadSizes) {
  // A 1 MiB part arriving in 4 KiB reads: its views gather the reads, so
  // a consumer writing each view makes a few large writes, not one per
  // read; the content stays whole and in order.
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>("\r\n-ab"[i % 5]);
  ChunkReader body("--b\r\n\r\n" + content + "\r\n--b--\r\n", 4096);
  Reader mr(body, "b");
  auto p = mr.NextPart();
  ASSERT_TRUE(p) << p.error().Text();
  std::string got;
  std::vector<size_t> runs;
  while (true) {
    auto v = (*p)->ReadView(256 << 10);
    ASSERT_TRUE(v) << v.error().Text();
    if (v->empty()) break;
    runs.push_back(v->size());
    got.append(*v);
  }
  EXPECT_TRUE(got == content);
  ASSERT_FALSE(runs.empty());
  for (size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_GE(runs[i], size_t{128} << 10) << "run " << i;
  EXPECT_LE(runs.size(), 8u);
  EXPECT_TRUE(mr.NextPart().error().Is(base::ErrEOF()));
}

}  // namespace
}  // namespace quillora::multipart
