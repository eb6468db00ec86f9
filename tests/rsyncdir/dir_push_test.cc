// The directory push between two processes: a sending node here, an
// `rsyncpeer` receiver. Folders and links come from the path list, files
// from child pushes; "rsync" removes what the source lacks and keeps what it
// ignores; "move" removes only what was sent; a full receiver disk ends the
// job at once.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "easyrsync/dir_job.h"
#include "tests/rsyncpeer/testing_util_test.h"

namespace quillora::tests::rsyncpeer {
namespace {

namespace stdfs = std::filesystem;

class DirPushTest : public TwoProcessTest {
 protected:
  // Runs a directory push to the receiver; the job's error.
  std::string PushDir(const std::string& source, const std::string& dest, const std::string& action) {
    Warm();
    easyrsync::JobInfo ji;
    ji.Key = "rsync:/" + std::string(kReceiverId) + dest;
    ji.FromRelPath = source;
    ji.ToRelPath = dest;
    ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
    ji.BasicInfo->FromDevice = kSenderId;
    ji.BasicInfo->ToDevice = kReceiverId;
    ji.BasicInfo->UserToken = kUser;
    ji.BasicInfo->FromDeviceType = 1;
    ji.BasicInfo->ToDeviceType = 1;
    auto job = easyrsync::NewDirJob(source, dest, action, ji);
    EXPECT_TRUE(sender_->Manager().AddJob(job->Job()));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Children wait for their confirmations: start the checks at once.
    while (!job->jobBase.Closed().WaitFor(std::chrono::milliseconds(20))) {
      sender_->Manager().checkFinishesNow();
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the directory push never ended";
        (void)sender_->Manager().CancelJob(ji.Key, false);
        (void)job->jobBase.Closed().WaitFor(kBound);
        break;
      }
    }
    last_ = job->GetInfo();
    return last_.Err;
  }
  // The link to the receiver comes up on first use; a push starts once a
  // stream opens.
  void Warm() {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      auto s = sender_->OpenStream(kReceiverId);
      if (s) {
        (void)s->stream->Close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no stream to the receiver";
  }
  std::vector<std::string> List(const std::string& top) {
    std::vector<std::string> out;
    if (!stdfs::exists(top)) return out;
    for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().string().substr(top.size());
      if (it->is_symlink()) {
        rel += "->" + stdfs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        rel += "/";
      } else {
        rel += "=" + ReadFile(it->path().string());
      }
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Tree(const std::string& top) {
    stdfs::create_directories(top + "/a/b");
    stdfs::create_directories(top + "/empty");
    WriteFile(top + "/f1", "one");
    WriteFile(top + "/a/f2", RandomBytes(300000, 7));
    WriteFile(top + "/a/b/f3", "three");
    WriteFile(top + "/\x01" "ctl", "control");
    stdfs::create_symlink("f1", top + "/ln");
    ::chmod((top + "/a").c_str(), 0750);
  }
  easyrsync::RsyncJobInfo last_;
};

TEST_F(DirPushTest, CopyRsyncAndMove) {
  Tree(Src("t"));
  EXPECT_EQ(PushDir(Src("t"), Dst("t"), "copy"), "");
  EXPECT_EQ(last_.Progress, 100);
  EXPECT_EQ(List(Dst("t")), List(Src("t")));
  struct stat st;
  ASSERT_EQ(::stat(Dst("t/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // "rsync": the receiver's extras go, what the sender ignores stays.
  WriteFile(Src("t/.gitignore"), "*.log\n");
  WriteFile(Dst("t/a/extra"), "x");
  stdfs::create_directories(Dst("t/old/deep"));
  WriteFile(Dst("t/old/deep/x"), "x");
  WriteFile(Dst("t/mine.log"), "kept");
  stdfs::create_directories(Dst("t/.quillora_data"));
  EXPECT_EQ(PushDir(Src("t"), Dst("t"), "rsync"), "");
  EXPECT_FALSE(Exists(Dst("t/a/extra")));
  EXPECT_FALSE(Exists(Dst("t/old")));
  EXPECT_TRUE(Exists(Dst("t/mine.log")));
  EXPECT_TRUE(Exists(Dst("t/.quillora_data")));
  EXPECT_EQ(ReadFile(Dst("t/a/f2")), ReadFile(Src("t/a/f2")));

  // "move": only what was sent leaves the source.
  WriteFile(Src("t/a/b/keep.log"), "ignored");
  stdfs::create_directories(Src("t/.quillora_data/x"));
  WriteFile(Src("t/a/part.syn"), "sidecar");
  EXPECT_EQ(PushDir(Src("t"), Dst("m"), "move"), "");
  EXPECT_EQ(List(Src("t")), (std::vector<std::string>{"/.quillora_data/", "/.quillora_data/x/", "/a/", "/a/b/",
                                                     "/a/b/keep.log=ignored", "/a/part.syn=sidecar"}));
  EXPECT_EQ(ReadFile(Dst("m/a/b/f3")), "three");
  EXPECT_FALSE(Exists(Dst("m/a/b/keep.log")));
}

TEST_F(DirPushTest, EmptyAndFoldersOnly) {
  stdfs::create_directories(Src("e"));
  EXPECT_EQ(PushDir(Src("e"), Dst("e"), "copy"), "");
  EXPECT_TRUE(stdfs::is_directory(Dst("e")));
  EXPECT_EQ(last_.DirCount, 0);
  stdfs::create_directories(Src("d/x/y"));
  stdfs::create_symlink("x/y", Src("d/l"));
  EXPECT_EQ(PushDir(Src("d"), Dst("d"), "copy"), "");
  EXPECT_EQ(List(Dst("d")), List(Src("d")));
}

// A receiver root on a 16 MiB tmpfs: the job fails instead of going on
// through the tree. (The receiver's file server ends such a stream without
// an answer, so the sender sees the stream's end rather than the disk's
// text.)
TEST_F(DirPushTest, NoSpaceLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = Dst("small");
  stdfs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } um{mnt};
  stdfs::create_directories(Src("big"));
  for (int i = 0; i < 12; i++) WriteFile(Src("big/f" + std::to_string(10 + i)), RandomBytes(3 * kMiB, 40 + i));
  std::string err = PushDir(Src("big"), mnt + "/big", "copy");
  EXPECT_NE(err, "");
  EXPECT_LT(last_.DirTransfer, 12 + 1);
}

}  // namespace
}  // namespace quillora::tests::rsyncpeer
