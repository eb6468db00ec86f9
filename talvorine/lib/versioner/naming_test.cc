// Version names and tags: tagging, untagging and the tag's local time, the
// parameters' integers, and the factory with its error wrapper.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "talvorine/lib/versioner/internal.h"
#include "talvorine/lib/versioner/testutil_test.h"

namespace talvorine::versioner {
namespace {

// The tag shared by the untagging tests, as input and as expected result.
constexpr const char* T = "20240131-235959";

// The last "." of the final path element decides: "c.tar.gz" is split before ".gz", the dot in
// "d.v2/Makefile" does not count, and ".profile" is all extension, so its tag comes first.
TEST(TagFilename, InsertsTheTagBeforeTheExtension) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.txt", "report~T.txt"},    {"docs/report.pdf", "docs/report~T.pdf"},
      {"a/b/c.tar.gz", "a/b/c.tar~T.gz"}, {"Makefile", "Makefile~T"},
      {".profile", "~T.profile"},          {"d.v2/Makefile", "d.v2/Makefile~T"},
  };
  // The tag here is the letter "T", not the constant: the tag is inserted as given, without a
  // check that it names a time.
  for (const auto& c : cases) EXPECT_EQ(TagFilename(c.name, "T"), c.want) << c.name;
}

TEST(UntagFilename, Table) {
  struct {
    const char* path;
    const char* name;
    const char* tag;
  } cases[] = {
      {"report~20240131-235959.txt", "report.txt", T},
      {"a/b/c.tar~20240131-235959.gz", "a/b/c.tar.gz", T},
      {"~20240131-235959.profile", ".profile", T},
      {"Makefile~20240131-235959", "Makefile", T},
      {"notes.old~20240131-235959", "notes.old", T},  // no extension after the tag
      {"report.txt", "", ""},                         // no "~"
      {"a~b/c~20240131-235959.txt", "a~b/c.txt", T},   // "~" in a directory
      {"a~b/plain.txt", "a.txt", "b/plain"},           // the tag runs across the "/"; it reads as no time
      {"x~y~20240131-235959.txt", "x~y.txt", T},       // the last "~" that fits
      {"x~.txt", "", ""},                              // nothing between "~" and "."
      {"x~a.b.c", "", ""},                             // two dots after the tag
      {"x~a~b.c", "x~a.c", "b"},
      {"notes~20240131-235959.", "notes.", T},  // a name that ends in "."
      {"log~20240131-235959.20240131-235959", "log.20240131-235959", T},  // an extension like the tag
  };
  for (const auto& c : cases) {
    // A path without a tag gives two empty strings. The tag found need not be a time, as "b" and
    // "b/plain" show; timeOfTag is what rejects those.
    auto [name, tag] = UntagFilename(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(tag, c.tag) << c.path;
  }
}

// Each name must survive the round trip, including awkward ones: "..." becomes
// "..~20240131-235959." and comes back whole, and the "~" in "dir~x" is passed over because the
// later one fits.
TEST(UntagFilename, InvertsTagFilename) {
  for (const char* p : {"report.txt", "a/b/c.tar.gz", ".profile", "Makefile", "d.v2/Makefile", "dir~x/f.txt",
                        "sp ace/é.txt", "notes.", "...", "log.20240131-235959"}) {
    auto [name, tag] = UntagFilename(TagFilename(p, T));
    EXPECT_EQ(name, p);
    EXPECT_EQ(tag, T);
  }
}

TEST(Tag, LocalTimeToTheSecondAndBack) {
  base::TimePoint t = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999));
  std::string tag = tagOf(t);
  ASSERT_EQ(tag.size(), 15u);
  auto back = timeOfTag(tag);
  ASSERT_TRUE(back);
  // The 999 ms are cut off, not rounded up, so the tag reads back as second 1700000000.
  EXPECT_EQ(*back, base::TimePoint(std::chrono::seconds(1700000000)));
  // Impossible dates and times must be refused explicitly, because mktime would quietly turn
  // February 30 into March 1 and 24:59:59 into the next day.
  for (const char* bad : {"2024013-235959", "20240131 235959", "20241301-000000", "20240230-000000",
                          "20240131-245959", "20240131-236000", "2024013x-235959", "b/plain"}) {
    EXPECT_FALSE(timeOfTag(bad)) << bad;
  }
  // 2024 is a leap year, so February 29 is a real date.
  EXPECT_TRUE(timeOfTag("20240229-000000"));
}

// The reader that keeps hours reads every tag as mktime does, also on the
// days a zone's offset changes, by an hour or by half an hour.
TEST(Tag, ReaderAgreesAcrossOffsetChanges) {
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may change or invalidate the text that getenv points to.
  std::string old = saved ? saved : "";
  struct {
    const char* tz;
    const char* days[2];
  } zones[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {"20240331", "20241027"}},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", {"20241006", "20240407"}},
  };
  for (const auto& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    // A new reader for each zone, since the hours it remembers hold only for the zone they were
    // read in. Within a zone it is shared by both days, so later tags of an hour come from memory.
    tagReader reader;
    for (const char* day : z.days) {
      // Steps of 97 s give about 37 tags an hour with varying seconds. For s = 9700 the time is
      // "024140", which on 20240331 lies in the hour the first zone skips; even there both
      // readings must agree.
      for (int s = 0; s < 86400; s += 97) {
        std::string tag = fmt::format("{}-{:02}{:02}{:02}", day, s / 3600, s / 60 % 60, s % 60);
        EXPECT_EQ(reader.read(tag), timeOfTag(tag)) << z.tz << " " << tag;
      }
    }
  }
  // A TZ that was not set is removed again instead of being left as an empty variable, and tzset
  // makes the C library take up the change.
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Params, DecimalIntegersElseTheDefault) {
  config::FolderConfiguration cfg;
  struct {
    const char* text;
    int64_t want;
  } cases[] = {{"7", 7}, {"+7", 7}, {"-3", -3}, {"", 5}, {"7x", 5}, {" 7", 5}, {"0x10", 5},
               {"99999999999999999999", 5}, {"++7", 5}};
  // The whole text must be one integer: a sign is accepted, while blanks, trailing letters and
  // hexadecimal are not. A number too large for int64_t gives the fallback and is not clamped.
  for (const auto& c : cases) {
    cfg.Versioning.Params["keep"] = c.text;
    EXPECT_EQ(intParam(cfg, "keep", 5), c.want) << c.text;
  }
  EXPECT_EQ(intParam(cfg, "missing", 5), 5);
}

TEST(New, FourTypesAndTheErrorContext) {
  testing::Folder f;
  // A copy, so the type changes below leave f.cfg as it was.
  config::FolderConfiguration cfg = f.cfg;
  cfg.Versioning.Type = "Simple";  // letter case counts
  auto bad = New(cfg);
  ASSERT_FALSE(bad);
  // No versioner exists yet at this point, so the text carries no "... versioner: ..." prefix like
  // the ones checked below.
  EXPECT_EQ(bad.error().Text(), "requested versioning type \"Simple\" does not exist");
  for (const char* type : {"simple", "staggered", "trashcan", "external"}) {
    cfg.Versioning.Type = type;
    EXPECT_TRUE(New(cfg)) << type;
  }

  auto ext = f.Make("external");
  auto list = ext->GetVersions();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "external versioner: get versions: version restoration not supported with the current versioner");
  // The wrapper adds the type and the operation to the text but keeps the cause, so callers can
  // still test for it.
  EXPECT_TRUE(list.error().Is(ErrRestoreUnsupported()));
  auto restore = ext->Restore("a", f.clock.Now());
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().Text(),
            "external versioner: restore: version restoration not supported with the current versioner");
  // Cleaning succeeds without doing anything, since this versioner keeps no versions of its own.
  EXPECT_TRUE(ext->Clean(base::Background()));

  f.Write("d/x", "x");
  auto simple = f.Make("simple");
  // Writing "d/x" made "d" a directory. It has no versions either, yet the error names the
  // directory, so that check is reported first.
  auto onto = simple->Restore("d", f.clock.Now());
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Text(), "simple versioner: restore: cannot restore on top of a directory");
  EXPECT_TRUE(onto.error().Is(ErrRestoreOntoDirectory()));
}

TEST(FileVersion, JSONTimesCarryTheLocalOffset) {
  base::TimePoint t(std::chrono::seconds(1700000000));
  base::JsonWriter w;
  FileVersion{t, t, 42}.WriteJSON(w);
  // The expected text is built with the offset in force at t, so the test holds in whatever zone
  // it runs.
  std::string off = base::FormatRFC3339(t, base::LocalOffset(t));
  EXPECT_EQ(w.str(), "{\"versionTime\":\"" + off + "\",\"modTime\":\"" + off + "\",\"size\":42}");
}

}  // namespace
}  // namespace talvorine::versioner
