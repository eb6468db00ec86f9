#include <gtest/gtest.h>

#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"

namespace quillora::base {
namespace {

struct Inner {
  std::string Name;
  bool On = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("name", &Inner::Name, kOmitEmpty), JsonField("on", &Inner::On));
  }
};

struct Outer {
  int64_t ID = 0;
  std::string Text;
  uint64_t Size = 0;
  bool Allow = false;
  std::vector<Inner> List;
  std::map<std::string, Inner> Table;
  std::shared_ptr<Inner> Maybe;
  Inner ByValue;
  std::string Err;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &Outer::ID, kOmitEmpty), JsonField("text", &Outer::Text, kOmitEmpty),
                      JsonField("size", &Outer::Size, kOmitEmpty), JsonField("allow", &Outer::Allow),
                      JsonField("list", &Outer::List, kOmitEmpty), JsonField("table", &Outer::Table, kOmitEmpty),
                      JsonField("maybe", &Outer::Maybe, kOmitEmpty), JsonField("byValue", &Outer::ByValue, kOmitEmpty),
                      JsonField("error", &Outer::Err));
  }
};

TEST(JsonRec, WriteInFieldOrderWithOmitEmpty) {
  Outer empty;
  EXPECT_EQ(ToJson(empty), R"({"allow":false,"byValue":{"on":false},"error":""})");
  Outer full;
  full.ID = -5;
  full.Text = "<&>";
  full.Size = 18446744073709551615ULL;
  full.Allow = true;
  full.List = {{"a", true}, {"", false}};
  full.Table = {{"z", {"zz", false}}, {"b", {"bb", true}}};
  full.Maybe = std::make_shared<Inner>(Inner{"m", true});
  full.Err = "e";
  std::string text = ToJson(full);
  EXPECT_EQ(text,
            R"({"id":-5,"text":"\u003c\u0026\u003e","size":18446744073709551615,"allow":true,)"
            R"("list":[{"name":"a","on":true},{"on":false}],"table":{"b":{"name":"bb","on":true},"z":{"name":"zz","on":false}},)"
            R"("maybe":{"name":"m","on":true},"byValue":{"on":false},"error":"e"})");
  auto back = FromJson<Outer>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(ToJson(*back), text);
}

TEST(JsonRec, ReadCaseInsensitiveIgnoresUnknownAndRejectsWrongKinds) {
  auto r = FromJson<Outer>(R"({"ID":7,"TEXT":"t","unknown":[1,2],"maybe":null,"list":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 7);
  EXPECT_EQ(r->Text, "t");
  EXPECT_EQ(r->Maybe, nullptr);
  EXPECT_FALSE(FromJson<Outer>(R"({"id":"7"})"));
  EXPECT_FALSE(FromJson<Outer>(R"({"size":-1})"));
  EXPECT_FALSE(FromJson<Outer>(R"({"allow":1})"));
  EXPECT_FALSE(FromJson<Outer>("{"));
  EXPECT_FALSE(FromJson<Outer>("[]"));
}

}  // namespace
}  // namespace quillora::base
