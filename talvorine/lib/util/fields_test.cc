// The record operations over field tables, on small records shaped like the
// configuration's.
#include "talvorine/lib/util/fields.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvorine::util {
namespace {

// A size with its own default parser, like the configuration's.
struct Size {
  double Value = 0;
  std::string Unit;
  // Splits at the first space, so "1 %" gives 1 and "%", while "1%" has no space and fails.
  base::Status ParseDefault(std::string_view s) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return base::Fail("bad size " + std::string(s));
    Value = std::strtod(std::string(s.substr(0, sp)).c_str(), nullptr);
    Unit = s.substr(sp + 1);
    return base::Ok();
  }
  // Besides serving EXPECT_EQ, equality lets the is_zero hook compare a Size with a blank one.
  bool operator==(const Size&) const = default;
  static const Table& FieldTable() {
    static const Table t = MakeTable<Size>(
        "Size", {F<&Size::Value>("Value").XmlText().Json("value").Proto(1, ProtoType::Double),
                 F<&Size::Unit>("Unit").XmlAttr("unit").Json("unit").Proto(2, ProtoType::String)});
    return t;
  }
};

// An enumeration gets Kind::Int, so its default is the number as text, not the name.
enum class Tuning : int32_t { Auto = 0, Small = 1, Large = 2 };

}  // namespace

// The specialisation stands outside the unnamed namespace because it must be declared in a
// namespace enclosing the primary template. It also has to come before TypeOf<Tuning> is first
// used, or the text hooks would not be found.
template <>
struct TextForm<Tuning> {
  static std::string ToText(Tuning t) {
    switch (t) {
      case Tuning::Auto: return "auto";
      case Tuning::Small: return "small";
      case Tuning::Large: return "large";
    }
    return "unknown";
  }
  static base::Status FromText(Tuning& t, std::string_view s) {
    // Unknown text becomes Auto and still reports success.
    t = s == "small" ? Tuning::Small : s == "large" ? Tuning::Large : Tuning::Auto;
    return base::Ok();
  }
};

namespace {

// ID carries the "nodefault" mark and Addresses a list default, so one small record serves the
// copying test and the nested filling test.
struct Device {
  std::string ID;
  List<std::string> Addresses;
  static const Table& FieldTable() {
    static const Table t = MakeTable<Device>(
        "Device", {F<&Device::ID>("ID").XmlAttr("id").Json("deviceID").NoDefault(),
                   F<&Device::Addresses>("Addresses").Xml("address").Json("addresses").Default("dynamic")});
    return t;
  }
};

// Has a field for each kind that SetDefaults handles, plus maps, nested records and a pointer
// chain. Flag starts true and DatabaseTuning starts Large, so defaults that yield false and Auto
// are visible as changes.
struct Options {
  List<std::string> RawListenAddresses;
  bool GlobalAnnEnabled = false;
  bool Flag = true;
  int64_t LocalAnnPort = 0;
  uint32_t MaxConns = 0;
  double Ratio = 0;
  std::string MCAddr;
  Size MinHomeDiskFree;
  Tuning DatabaseTuning = Tuning::Large;
  Device Template;
  List<Device> Devices;
  Map<std::string, std::string> Labels;
  // Two levels of pointer, so that both filling and copying have to follow a chain.
  std::unique_ptr<std::unique_ptr<Device>> Nested;
  List<std::string> DeprecatedRelays;
  List<std::string> Plain;

  static const Table& FieldTable() {
    static const Table t = MakeTable<Options>(
        "OptionsConfiguration",
        {
            F<&Options::RawListenAddresses>("RawListenAddresses")
                .Xml("listenAddress")
                .Json("listenAddresses")
                .Proto(1, ProtoType::String)
                .Default("default"),
            F<&Options::GlobalAnnEnabled>("GlobalAnnEnabled").Xml("globalAnnounceEnabled").Default("true"),
            F<&Options::Flag>("Flag").Default("True"),
            F<&Options::LocalAnnPort>("LocalAnnPort").Default("21027"),
            F<&Options::MaxConns>("MaxConns").Default("8"),
            F<&Options::Ratio>("Ratio").Default("0.5"),
            F<&Options::MCAddr>("MCAddr").Default("[ff12::8384]:21027"),
            F<&Options::MinHomeDiskFree>("MinHomeDiskFree").Default("1 %"),
            F<&Options::DatabaseTuning>("DatabaseTuning").Default("0").Restart(),
            F<&Options::Template>("Template"),
            F<&Options::Devices>("Devices"),
            F<&Options::Labels>("Labels"),
            F<&Options::Nested>("Nested"),
            F<&Options::DeprecatedRelays>("DeprecatedRelays").Default("a, b"),
            F<&Options::Plain>("Plain"),
        });
    return t;
  }
};

TEST(Fields, SetDefaultsByKind) {
  Options o;
  SetDefaults(o);
  EXPECT_TRUE(o.RawListenAddresses.IsNil());  // lists wait for FillNilSlices
  EXPECT_TRUE(o.GlobalAnnEnabled);
  EXPECT_FALSE(o.Flag);  // only "true" is true
  EXPECT_EQ(o.LocalAnnPort, 21027);
  EXPECT_EQ(o.MaxConns, 8u);
  EXPECT_DOUBLE_EQ(o.Ratio, 0.5);
  EXPECT_EQ(o.MCAddr, "[ff12::8384]:21027");
  // Size is a record with a default, so its ParseDefault is called and its fields are not visited
  // one by one.
  EXPECT_EQ(o.MinHomeDiskFree, (Size{1, "%"}));
  // "0" went through ParseInt and set_int; the names in TextForm play no part in defaults.
  EXPECT_EQ(o.DatabaseTuning, Tuning::Auto);
  EXPECT_TRUE(o.Template.Addresses.IsNil());  // recursed, list left alone
}

struct BadDefault {
  int64_t N = 0;
  static const Table& FieldTable() {
    static const Table t = MakeTable<BadDefault>("BadDefault", {F<&BadDefault::N>("N").Default("x1")});
    return t;
  }
};
struct BadSize {
  Size S;
  static const Table& FieldTable() {
    static const Table t = MakeTable<BadSize>("BadSize", {F<&BadSize::S>("S").Default("1%")});
    return t;
  }
};

// Each death statement runs in a child process, and its stderr is matched against the pattern, so
// the records here stay as they were. The last case calls the untyped form because the template
// takes one record type for both sides.
TEST(FieldsDeathTest, DefaultsThatDoNotParseStopTheProgram) {
  BadDefault b;
  EXPECT_DEATH(SetDefaults(b), "parsing \"x1\"");
  BadSize s;
  EXPECT_DEATH(SetDefaults(s), "bad size 1%");
  Options o;
  Device d;
  EXPECT_DEATH(CopyMatchingTag(Options::FieldTable(), &o, Device::FieldTable(), &d, "restart",
                               [](std::string_view) { return true; }),
               "non equal types: OptionsConfiguration != Device");
}

TEST(Fields, CopyMatchingTagByRestartAndNoDefault) {
  Options from, to;
  from.DatabaseTuning = Tuning::Small;
  from.LocalAnnPort = 9;
  from.Nested = std::make_unique<std::unique_ptr<Device>>(std::make_unique<Device>(Device{"x", {}}));
  CopyMatchingTag(from, to, "restart", [](std::string_view v) { return v == "true"; });
  EXPECT_EQ(to.DatabaseTuning, Tuning::Small);
  // LocalAnnPort has no restart mark, so its tag is "" and the predicate refuses it.
  EXPECT_EQ(to.LocalAnnPort, 0);

  // The opposite predicate now copies the remaining fields, Nested among them.
  CopyMatchingTag(from, to, "restart", [](std::string_view v) { return v != "true"; });
  EXPECT_EQ(to.LocalAnnPort, 9);
  ASSERT_NE(to.Nested, nullptr);
  EXPECT_EQ((*to.Nested)->ID, "x");
  EXPECT_NE(to.Nested.get(), from.Nested.get());  // a deep copy

  // Clearing the "nodefault" fields: copy them from a zero record.
  Device zero, tmpl{"dev1", {"tcp://a"}};
  CopyMatchingTag(zero, tmpl, "nodefault", [](std::string_view v) { return v == "true"; });
  EXPECT_EQ(tmpl.ID, "");
  EXPECT_EQ(tmpl.Addresses, (std::vector<std::string>{"tcp://a"}));
}

TEST(Fields, FillNilAtAnyDepth) {
  Options o;
  // A list with an entry is not nil even though SetPresent was never called, so FillNil goes into
  // the entry instead of marking the list and returning.
  o.Devices.emplace_back();
  FillNil(o);
  EXPECT_FALSE(o.RawListenAddresses.IsNil());
  EXPECT_TRUE(o.RawListenAddresses.empty());
  EXPECT_FALSE(o.Template.Addresses.IsNil());
  EXPECT_FALSE(o.Devices[0].Addresses.IsNil());
  EXPECT_FALSE(o.Labels.IsNil());
  ASSERT_NE(o.Nested, nullptr);  // the pointer chain is filled
  ASSERT_NE(*o.Nested, nullptr);
  EXPECT_FALSE((*o.Nested)->Addresses.IsNil());
  EXPECT_FALSE(o.DeprecatedRelays.IsNil());

  Options d;
  FillNilExceptDeprecated(d);
  EXPECT_TRUE(d.DeprecatedRelays.IsNil());
  // Plain is filled, which shows that only the name prefix kept DeprecatedRelays absent.
  EXPECT_FALSE(d.Plain.IsNil());
}

TEST(Fields, FillNilSlicesOnlyWhenAbsent) {
  Options o;
  // Plain would be passed over in any case, since a field without a default is skipped before its
  // list is looked at.
  o.Plain.SetPresent();
  ASSERT_TRUE(FillNilSlices(o).has_value());
  EXPECT_EQ(o.RawListenAddresses, (std::vector<std::string>{"default"}));
  EXPECT_EQ(o.DeprecatedRelays, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.Plain.empty());  // no default tag

  Options present;
  present.RawListenAddresses.SetPresent();  // decoded as an empty list
  (void)FillNilSlices(present);
  EXPECT_TRUE(present.RawListenAddresses.empty());

  // Spaces on either side of each piece are trimmed: " a ", "b" and "  c " become "a", "b" and
  // "c".
  struct Spaced {
    List<std::string> L;
    static const Table& FieldTable() {
      static const Table t = MakeTable<Spaced>("Spaced", {F<&Spaced::L>("L").Default(" a ,b,  c ")});
      return t;
    }
  } s;
  (void)FillNilSlices(s);
  EXPECT_EQ(s.L, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Fields, TableDescribesFormsForCodecs) {
  const Table& t = Options::FieldTable();
  const Field* f = t.Find("RawListenAddresses");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->xml, "listenAddress");
  EXPECT_EQ(f->json, "listenAddresses");
  EXPECT_EQ(f->proto, 1);
  EXPECT_EQ(f->Tag("default"), "default");
  EXPECT_EQ(t.Find("DatabaseTuning")->Tag("restart"), "true");
  // An unmarked field answers "", not "false", so predicates have to allow for both.
  EXPECT_EQ(t.Find("LocalAnnPort")->Tag("restart"), "");

  // A codec walks the table and reaches values through the type hooks.
  Options o;
  o.DatabaseTuning = Tuning::Large;
  const Field* tuning = t.Find("DatabaseTuning");
  EXPECT_EQ(tuning->type->kind, Kind::Int);
  // The kind is Int, yet to_text is set as well: the text hooks are chosen apart from the kind, so
  // a codec can prefer the name to the number.
  EXPECT_EQ(tuning->type->to_text(tuning->Ptr(&o)), "large");
  ASSERT_TRUE(tuning->type->from_text(tuning->Ptr(&o), "small").has_value());
  EXPECT_EQ(o.DatabaseTuning, Tuning::Small);

  const Field* size = t.Find("MinHomeDiskFree");
  EXPECT_EQ(size->type->kind, Kind::Record);
  // record() leads from the field to the table of its type, which is how a codec goes down into
  // nested records.
  EXPECT_EQ(size->type->record().Find("Unit")->xml_kind, XmlKind::Attribute);

  const Field* labels = t.Find("Labels");
  std::string key = "k";
  // slot creates the missing entry for "k" and returns its value's address, which the element type
  // then writes. The key must be a std::string, because slot casts the bare pointer to the map's
  // key type.
  labels->type->elem->set_string(labels->type->slot(labels->Ptr(&o), &key), "v");
  EXPECT_EQ(o.Labels.at("k"), "v");
  // SetDefaults was not run on this record, so MCAddr is still empty, which is what zero means for
  // a string.
  EXPECT_TRUE(t.Find("MCAddr")->type->is_zero(t.Find("MCAddr")->Ptr(&o)));
}

}  // namespace
}  // namespace talvorine::util
