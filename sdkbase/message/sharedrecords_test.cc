// The shared JSON records (key order, omit rules), job cloning, the task
// record made from a job, and the stored storage pre-configuration.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/preconfig.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/taskinfo.h"
#include "utils/blockcipher.h"

namespace quillora::sdkbase::message {
namespace {

using base::ToJson;

// A default-made record shows which keys lack an omit rule: what appears here is written even at
// its zero value, and the rest are left out. Adding or dropping an omit rule in one of these
// records changes the expected text.
TEST(JsonRecords, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  EXPECT_EQ(ToJson(UserDevice{}), R"({"subscriberAllow":false})");
  EXPECT_EQ(ToJson(UserPhoneLoginResult{}), R"({"localDevDbID":0})");
  EXPECT_EQ(ToJson(UserPhoneLoginResponse{}), "{}");
  EXPECT_EQ(ToJson(RsyncJobInfo{}), R"({"error":""})");
  EXPECT_EQ(ToJson(NetInfoResult{}), R"({"result":{}})");
  EXPECT_EQ(ToJson(ServerUrl{}), R"({"tunnelAddr":"","peerAddr":"","peerForRequest":"","discAddr":"","localDns":null})");
  EXPECT_EQ(ToJson(TransportStatusResponse{}), R"({"success":0,"result":{"clients":null}})");
  EXPECT_EQ(ToJson(JobInfo{}), "{}");
  EXPECT_EQ(ToJson(UserVersionDevice{}), "{}");
}

// The fields are set in a different order from the expected text, which shows that key order comes
// from the record and not from the assignments. DeviceToken travels under the key deviceUUID, and
// the angle brackets and ampersand inside it are escaped.
TEST(JsonRecords, UserDeviceKeysInFieldOrder) {
  UserDevice d;
  d.RootPaths["main"].Name = "main";
  d.Feature = std::make_shared<DeviceFeature>();
  d.Feature->Search = true;
  d.RelativeDeviceId = "R";
  d.DiskTotal = 5;
  d.Owner = true;
  d.DeviceToken = "T<&>";
  d.DeviceId = "D";
  d.ID = 7;
  EXPECT_EQ(ToJson(d),
            R"({"id":7,"deviceId":"D","deviceUUID":"T\u003c\u0026\u003e","owner":true,"subscriberAllow":false,)"
            R"("diskTotal":5,"feature":{"search":true},"relativeDeviceId":"R","rootPaths":{"main":{"name":"main"}}})");
  // The indented form uses one tab per level and a space after the colon; the compared prefix is
  // 13 characters long, ending at the tab before the second key.
  EXPECT_EQ(d.String().substr(0, 13), "{\n\t\"id\": 7,\n\t");
  EXPECT_NE(d.String().find("\n\t\t\"search\": true\n\t},"), std::string::npos);

  // Reading back must undo the escapes and allocate Feature, which is a null pointer in a default
  // record; the ASSERT lines stop the test before a failed read is dereferenced.
  auto back = base::FromJson<UserDevice>(ToJson(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceToken, "T<&>");
  ASSERT_TRUE(back->Feature);
  EXPECT_TRUE(back->Feature->Search);
  EXPECT_EQ(back->RootPaths.at("main").Name, "main");
}

TEST(JsonRecords, NestedLoginAndJobRecords) {
  UserPhoneLoginResponse r;
  r.Success = 1;
  r.Result = std::make_shared<UserPhoneLoginResult>();
  r.Result->User = std::make_shared<User>();
  r.Result->User->UID = 3;
  r.Result->Devices.emplace_back().DeviceId = "A";
  EXPECT_EQ(ToJson(r),
            R"({"success":1,"result":{"user":{"uid":3},"localDevDbID":0,"devices":[{"deviceId":"A","subscriberAllow":false}]}})");

  RsyncJobResult jr;
  jr.Result.emplace_back().Key = "k";
  jr.Result[0].Childs.emplace_back().Err = "boom";
  jr.Result[0].WriteTotal = 9;
  // The key error is written for the job and its child even when empty, whereas key, writeTotal
  // and childs drop out of the child because they hold nothing.
  EXPECT_EQ(ToJson(jr), R"({"result":[{"key":"k","writeTotal":9,"error":"","childs":[{"error":"boom"}]}]})");

  TransportClientInfo c;
  c.LastPeerStatus = {true, false};
  EXPECT_EQ(ToJson(c),
            R"({"toDeviceId":"","shakeInfo":{"localNet":{},"remoteNet":{},)"
            R"("localNetStatus":{"innerTcpPing":false,"ipv4Ping":false,"ipv6Ping":false},)"
            R"("remoteNetStatus":{"innerTcpPing":false,"ipv4Ping":false,"ipv6Ping":false}},)"
            R"("peers":null,"forwarders":null,"lastPeerStatus":[true,false],"lastShakeTimeTick":0,"allFinished":false})");
}

// Clone appends the suffix to the key and to both relative paths. BasicInfo is the same object in
// both jobs, so a change made through one is seen through the other. ParentKey is not carried
// over, even though the source has one.
TEST(JobInfo, CloneSharesBasicInfo) {
  JobInfo j;
  j.Key = "K";
  j.ParentKey = "P";
  j.FromRelPath = "/x";
  j.ToRelPath = "/y";
  j.BasicInfo = std::make_shared<JobBasicInfo>();
  JobInfo c = j.Clone("/b");
  EXPECT_EQ(c.Key, "K/b");
  EXPECT_EQ(c.FromRelPath, "/x/b");
  EXPECT_EQ(c.ToRelPath, "/y/b");
  EXPECT_EQ(c.BasicInfo.get(), j.BasicInfo.get());
  EXPECT_TRUE(c.ParentKey.empty());
}

// An error outranks progress, so a job at 100 with an error is still a failure. Without one, 0 and
// 100 are exact matches and the values 1 to 99 count as transfer.
TEST(TaskInfo, TransferStatus) {
  struct Case {
    std::string err;
    int64_t progress;
    std::string want;
  } cases[] = {{"x", 100, "fail"}, {"x", 0, "fail"}, {"", 0, "waiting"},
               {"", 1, "transfer"}, {"", 99, "transfer"}, {"", 100, "finish"}};
  for (const auto& c : cases) {
    RsyncJobInfo j;
    j.Err = c.err;
    j.Progress = c.progress;
    EXPECT_EQ(TaskInfoFromJob(j, "", "").TransferStatus, c.want) << c.err << c.progress;
  }
}

TEST(TaskInfo, CopiedAndDerivedFields) {
  RsyncJobInfo j;
  j.Key = "k1";
  j.ParentKey = "p";
  j.FromDevice = "A";
  j.ToDevice = "B";
  j.FromRelPath = "main/photos/a.jpg";
  j.ToRelPath = "share/in";
  j.TotalSize = 3 * 1024 * 1024;
  j.WriteTotal = 1536;
  j.DownloadSpeed = 10;
  j.UploadSpeed = 20;
  j.Progress = 40;
  j.CopySubAction = "copy";
  j.DirCount = 4;
  j.DirTransfer = 2;
  // An empty viewer leaves Direction at 0 and RootPath empty. The conversion does not fill Id or
  // EndTimeTick, so both are expected empty below.
  TaskInfo t = TaskInfoFromJob(j, "", "");
  EXPECT_EQ(t.Key, "k1");
  EXPECT_EQ(t.FileName, "a.jpg");
  EXPECT_EQ(t.FileSize, "3145728");
  EXPECT_EQ(t.TransferSize, "1.5K");
  EXPECT_EQ(t.IconType, "image");
  EXPECT_EQ(t.Action, "copy");
  EXPECT_EQ(t.Speed, 20);
  EXPECT_EQ(t.Progress, 40);
  EXPECT_EQ(t.DirCount, 4);
  EXPECT_EQ(t.Direction, 0);
  EXPECT_TRUE(t.Id.empty());
  EXPECT_TRUE(t.EndTimeTick.empty());
  EXPECT_TRUE(t.RootPath.empty());

  RsyncJobInfo empty;
  t = TaskInfoFromJob(empty, "", "");
  EXPECT_EQ(t.FileSize, "0");
  EXPECT_EQ(t.TransferSize, "0B");
  EXPECT_EQ(t.FileName, ".");
  std::string enc = t.Marshal();
  // The text 0 is a non-empty string, so it is encoded although the number behind it is zero: a
  // length byte of 1, then the character. The literal is split because the hex escape would
  // otherwise take the 0 as another digit.
  EXPECT_NE(enc.find(std::string("\x62\x01" "0", 3)), std::string::npos);      // fileSize "0"
  EXPECT_NE(enc.find(std::string("\x92\x01\x02" "0B", 5)), std::string::npos);  // transferSize "0B"
  EXPECT_NE(t.MarshalJson().find(R"("fileSize":"0")"), std::string::npos);

  RsyncJobInfo idx;
  idx.CopySubAction = "root_index";
  idx.ToRelPath = "main";
  idx.FromRelPath = "photos";
  idx.DirTransfer = 12;
  EXPECT_EQ(TaskInfoFromJob(idx, "", "").FileName, "main,photos (12)");
}

// With viewer local the sending side is tested first, so D to D gives 1, and rootPath is set in
// that case alone: main/../share//a/ becomes /share/a. With a device as viewer both ends must
// match, so D to E seen by V gives 3 although D is the listed device.
TEST(TaskInfo, Direction) {
  struct Case {
    std::string viewer, listed, from, to, toRel;
    int32_t dir;
    std::string rootPath;
  } cases[] = {
      {"", "D", "D", "E", "main/x", 0, ""},
      {"local", "D", "D", "D", "main/photos", 1, "/main/photos"},
      {"local", "D", "D", "E", "main/../share//a/", 1, "/share/a"},
      {"local", "D", "E", "D", "main/x", 2, ""},
      {"local", "D", "E", "F", "main/x", 3, ""},
      {"V", "D", "V", "D", "main/x", 2, ""},
      {"V", "D", "D", "V", "main/x", 1, ""},
      {"V", "D", "A", "B", "main/x", 3, ""},
      {"V", "D", "D", "E", "main/x", 3, ""},
  };
  for (const auto& c : cases) {
    RsyncJobInfo j;
    j.FromDevice = c.from;
    j.ToDevice = c.to;
    j.ToRelPath = c.toRel;
    TaskInfo t = TaskInfoFromJob(j, c.viewer, c.listed);
    EXPECT_EQ(t.Direction, c.dir) << c.viewer << " " << c.from << "->" << c.to;
    EXPECT_EQ(t.RootPath, c.rootPath) << c.viewer << " " << c.from << "->" << c.to;
  }
}

TEST(TaskHistoryRing, KeepsTopLevelJobsInFiftySlots) {
  TaskHistoryRing ring;
  RsyncJobInfo child;
  child.ParentKey = "p";
  ring.Add(child);
  RsyncJobInfo stopped;
  stopped.Err = "task stopped";
  ring.Add(stopped);
  EXPECT_TRUE(ring.Take().TaskList.empty());

  // Jobs 0 to 49 fill the slots, then 50, 51 and 52 overwrite the first three, so the oldest one
  // left is 3.
  for (int i = 0; i < 53; i++) {
    RsyncJobInfo j;
    j.Key = std::to_string(i);
    j.UserToken = "owner";
    j.FromDevice = "A";
    ring.Add(j);
  }
  TaskInfoList list = ring.Take();
  ASSERT_EQ(list.TaskList.size(), 50u);
  EXPECT_EQ(list.TaskList.front().Key, "3");
  EXPECT_EQ(list.TaskList.back().Key, "52");
  EXPECT_EQ(list.TaskList.front().Id, "owner");
  EXPECT_EQ(list.TaskList.front().Direction, 0);
  EXPECT_TRUE(ring.Take().TaskList.empty());
}

const std::string kKey = "0123456789abcdef";

TEST(PreConfig, SaveAndLoad) {
  PreConfig cfg;
  // Loading refuses a wrong Magic, so it has to be set before saving for the round trip to
  // succeed.
  cfg.Magic = std::string(kDefaultPreConfigMagic);
  cfg.DeviceId = "DEV";
  cfg.SerialCode = "SN";
  cfg.RootDir = "/data";
  cfg.Uuid = "user";
  auto text = SavePreConfig(&cfg, kKey);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("DEV"), std::string::npos);  // enciphered
  auto back = LoadPreConfig(*text, kKey);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}

TEST(PreConfig, Failures) {
  auto nil = SavePreConfig(nullptr, kKey);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "nil config");

  // An all-default configuration saves without error as an empty text; it is the later load that
  // fails, as it does for the word nil.
  PreConfig empty;
  auto text = SavePreConfig(&empty, kKey);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  for (std::string_view stored : {"", "nil"}) {
    auto r = LoadPreConfig(stored, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "empty config");
  }

  PreConfig wrong;
  wrong.Magic = std::string(kDefaultPreConfigMagic);
  // Flipping the lowest bit of the eighth character keeps the length, so the refusal comes from
  // comparing the content.
  wrong.Magic[7] ^= 1;
  wrong.DeviceId = "DEV";
  auto r = LoadPreConfig(*SavePreConfig(&wrong, kKey), kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "magic failed");

  // Text that does not decipher.
  r = LoadPreConfig("garbage", kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "magic failed");

  // A deciphered text that does not decode gives the decoding error.
  auto bad = utils::BlockEncrypt(kKey, std::string("\x0a\x09" "x", 3));
  ASSERT_TRUE(bad);
  r = LoadPreConfig(*bad, kKey);
  ASSERT_FALSE(r);
  PreConfig probe;
  // The prefix announces 9 bytes but one follows, so decoding fails. The expected message is taken
  // from Unmarshal itself, which keeps its wording out of this test.
  EXPECT_EQ(r.error().Text(), probe.Unmarshal(std::string("\x0a\x09" "x", 3)).error().Text());
}

}  // namespace
}  // namespace quillora::sdkbase::message
