/*
 * Table tests for the kind, the index number and the extension of a name, and for the images that
 * get no thumbnail.
 */
#include "utils/filekind.h"

#include <gtest/gtest.h>

namespace quillora::utils {
namespace {

// The edge cases are a dot in a directory name ("/a.b/c" has no extension), a name that is all
// extension (".zip" is an archive), a bare trailing dot, and a directory, whose extension is
// ignored.
TEST(FileKind, Icons) {
  struct Case {
    const char* path;
    bool dir;
    const char* want;
  };
  const Case cases[] = {
      {"A.JPG", false, "image"},   {"x.tar.gz", false, "archive"}, {"Makefile", false, "other"},
      {"x.zip", true, "dir"},      {"/a.b/c", false, "other"},     {"song.FLAC", false, "music"},
      {"clip.m4v", false, "video"}, {"main.go", false, "doc"},     {".zip", false, "archive"},
      {"x.", false, "other"},      {"IMG.CR2", false, "image"},
  };
  for (auto& c : cases) EXPECT_EQ(GetFileIcon(c.path, c.dir), c.want) << c.path;
  EXPECT_EQ(IconTypeValues().at("dir"), 0);
  EXPECT_EQ(IconTypeValues().at("archive"), 5);
  EXPECT_EQ(IconTypeValues().at("other"), 6);
  EXPECT_EQ(PathExt("a/b.c/d"), "");
  EXPECT_EQ(PathExt(".bashrc"), ".bashrc");
}

TEST(FileKind, Thumbnails) {
  EXPECT_FALSE(CanImageThumbnail("IMG.CR2"));
  EXPECT_FALSE(CanImageThumbnail("photo.dng"));
  EXPECT_TRUE(CanImageThumbnail("a.jpg"));
  // The check rules out two extensions only; it does not establish that the name is an image.
  EXPECT_TRUE(CanImageThumbnail("noext"));
}

}  // namespace
}  // namespace quillora::utils
