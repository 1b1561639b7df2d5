/*
 * Pins down the JSON text and the error messages of the codec by running sample records through
 * Encode, EncodeTo, Decode, DecodeInto and FromJson. Everything has a member for nearly each kind
 * of type the codec handles, often once with omitEmpty and once without, and populated() fills it
 * with values at the edges of their ranges. The tests compare whole strings, so a change in key
 * order, escaping or wording shows up here. Small custom types cover the hooks for a type's own
 * encoding, its emptiness and its errors.
 */
#include "kube/codec/codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

enum Phase : int32_t { kPhaseUnset = 0, kPhaseRunning = 2 };
// One byte wide, so that 256 is the first value the decoder must refuse.
enum class Small : uint8_t { kA = 1 };

// A custom type: written as a string "<n>s", never empty unless n == 0.
struct Seconds {
  int64_t n = 0;
  void EncodeJson(std::string& out) const { out.append("\"" + std::to_string(n) + "s\""); }
  // JSON null does not arrive here, because decodeValue resets the member first; other non-strings
  // do, and are refused.
  support::Result<void> DecodeJson(const nlohmann::json& j) {
    if (!j.is_string()) return support::Error("seconds must be a string");
    const auto& s = j.get_ref<const std::string&>();
    // The empty check must come first, since back() on an empty string is undefined.
    if (s.empty() || s.back() != 's') return support::Errorf("bad seconds {}", s);
    n = std::stoll(s.substr(0, s.size() - 1));
    return support::Ok();
  }
  // Makes omitEmpty drop a zero: in Everything{} `customOmit` is left out while `custom`, which
  // lacks the tag, is written as "0s".
  bool IsEmptyJson() const { return n == 0; }
  bool operator==(const Seconds&) const = default;
};

// A custom type without IsEmptyJson: never left out.
struct Opaque {
  std::string text;
  void EncodeJson(std::string& out) const { support::AppendJsonString(out, text); }
  support::Result<void> DecodeJson(const nlohmann::json& j) {
    // dump() keeps the quotes, so the JSON string "raw" is stored with them, as five characters.
    // Encoding and decoding are therefore not inverse for this type.
    text = j.dump();
    return support::Ok();
  }
  bool operator==(const Opaque&) const = default;
};

// Stands inlined in Everything, so its two keys appear beside the outer ones and not in an object
// of their own.
struct Meta {
  std::string Kind;
  std::string APIVersion;
  static constexpr auto json = kube::fields(
      kube::field("kind", &Meta::Kind, kube::omitEmpty),
      kube::field("apiVersion", &Meta::APIVersion, kube::omitEmpty));
  bool operator==(const Meta&) const = default;
};

// One key is always written and one is dropped when zero, so Inner{} encodes as {"name":""}.
struct Inner {
  std::string Name;
  int32_t Count = 0;
  static constexpr auto json = kube::fields(kube::field("name", &Inner::Name),
                                            kube::field("count", &Inner::Count, kube::omitEmpty));
  bool operator==(const Inner&) const = default;
};

// An empty table still makes a record: it encodes as {} and accepts any object.
struct Empty {
  static constexpr auto json = kube::fields();
  bool operator==(const Empty&) const = default;
};

// The order of the output comes from the table, not from the order of these members. A new member
// needs an entry in the table, or it is neither written nor read.
struct Everything {
  Meta TypeMeta;
  bool Flag = false;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  double F = 0;
  std::string Text;
  Phase Enum = kPhaseUnset;
  // Small has no enumerator for zero, yet the value 0 is legal for it and is written as 0.
  Small Scoped{};
  Inner Nested;
  Inner NestedOmit;
  Empty Nothing;
  std::vector<std::string> List;
  std::vector<Inner> ListOmit;
  std::optional<std::vector<int32_t>> MaybeList;
  std::optional<std::vector<int32_t>> MaybeListOmit;
  std::map<std::string, std::string> Map;
  std::map<std::string, Inner> MapOmit;
  std::optional<std::map<std::string, int64_t>> MaybeMap;
  std::optional<Inner> Pointer;
  std::optional<int64_t> PointerOmit;
  Seconds Custom;
  Seconds CustomOmit;
  Opaque Raw;
  // std::vector<bool> hands out proxies instead of bool references, so the decoder reads each
  // element into a local bool and pushes that.
  std::vector<bool> Bits;

  static constexpr auto json = kube::fields(
      kube::inlined(&Everything::TypeMeta), kube::field("flag", &Everything::Flag),
      kube::field("i8", &Everything::I8), kube::field("u16", &Everything::U16),
      kube::field("i32", &Everything::I32, kube::omitEmpty), kube::field("i64", &Everything::I64),
      kube::field("u64", &Everything::U64, kube::omitEmpty), kube::field("f", &Everything::F),
      kube::field("text", &Everything::Text),
      kube::field("enum", &Everything::Enum, kube::omitEmpty),
      kube::field("scoped", &Everything::Scoped), kube::field("nested", &Everything::Nested),
      kube::field("nestedOmit", &Everything::NestedOmit, kube::omitEmpty),
      kube::field("nothing", &Everything::Nothing), kube::field("list", &Everything::List),
      kube::field("listOmit", &Everything::ListOmit, kube::omitEmpty),
      kube::field("maybeList", &Everything::MaybeList),
      kube::field("maybeListOmit", &Everything::MaybeListOmit, kube::omitEmpty),
      kube::field("map", &Everything::Map),
      kube::field("mapOmit", &Everything::MapOmit, kube::omitEmpty),
      kube::field("maybeMap", &Everything::MaybeMap), kube::field("pointer", &Everything::Pointer),
      kube::field("pointerOmit", &Everything::PointerOmit, kube::omitEmpty),
      kube::field("custom", &Everything::Custom),
      kube::field("customOmit", &Everything::CustomOmit, kube::omitEmpty),
      kube::field("raw", &Everything::Raw, kube::omitEmpty),
      kube::field("bits", &Everything::Bits, kube::omitEmpty));
  // Covers the members even when they have no table entry, so the round trip test notices one that
  // was forgotten, provided populated() gives it a non-default value.
  bool operator==(const Everything&) const = default;
};

TEST(CodecTest, ZeroValueKeepsOnlyWhatGoWouldWrite) {
  // `nestedOmit` and `raw` stay in spite of omitEmpty: a record is never empty, and Opaque has no
  // IsEmptyJson. An absent optional gives null for `maybeList`, while `maybeListOmit` disappears.
  EXPECT_EQ(kube::Encode(Everything{}),
            R"({"flag":false,"i8":0,"u16":0,"i64":0,"f":0,"text":"","scoped":0,)"
            R"("nested":{"name":""},"nestedOmit":{"name":""},"nothing":{},"list":[],)"
            R"("maybeList":null,"map":{},"maybeMap":null,"pointer":null,"custom":"0s","raw":""})");
}

Everything populated() {
  Everything e;
  e.TypeMeta = {"Thing", "example.com/v1"};
  e.Flag = true;
  e.I8 = -128;
  e.U16 = 65535;
  e.I32 = -7;
  // The lowest int64 and the highest uint64 show that integers do not pass through a double, which
  // could not hold UINT64_MAX exactly.
  e.I64 = INT64_MIN;
  e.U64 = UINT64_MAX;
  e.F = 0.5;
  // The quote, the angle brackets, the ampersand, the line feed and U+2028 must come out escaped,
  // while é stays as plain UTF-8.
  e.Text = "a\"<b>&\n\u2028é";
  e.Enum = kPhaseRunning;
  e.Scoped = Small::kA;
  e.Nested = {"n", 3};
  e.List = {"x", ""};
  e.ListOmit = {{"a", 0}};
  // Present but empty, which is written as [] where an absent list would be null.
  e.MaybeList = std::vector<int32_t>{};
  e.MaybeListOmit = std::vector<int32_t>{1, 2};
  // Inserted out of order on purpose: the map sorts by bytes, so the output runs B, a, b.
  e.Map = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  e.MapOmit = {{"k", {"v", 1}}};
  e.MaybeMap = std::map<std::string, int64_t>{};
  e.Pointer = Inner{"p", 0};
  // A present zero is not empty, because omitEmpty asks an optional number only whether it has a
  // value; "pointerOmit":0 is written.
  e.PointerOmit = 0;
  e.Custom = {90};
  e.CustomOmit = {5};
  e.Raw = {"raw"};
  e.Bits = {true, false};
  return e;
}

TEST(CodecTest, PopulatedValueRoundTrips) {
  const Everything e = populated();
  const std::string text = kube::Encode(e);
  EXPECT_EQ(text,
            R"({"kind":"Thing","apiVersion":"example.com/v1","flag":true,"i8":-128,"u16":65535,)"
            R"("i32":-7,"i64":-9223372036854775808,"u64":18446744073709551615,"f":0.5,)"
            R"("text":"a\"\u003cb\u003e\u0026\n\u2028é","enum":2,"scoped":1,)"
            R"("nested":{"name":"n","count":3},"nestedOmit":{"name":""},"nothing":{},)"
            R"("list":["x",""],"listOmit":[{"name":"a"}],"maybeList":[],"maybeListOmit":[1,2],)"
            R"("map":{"B":"0","a":"1","b":"2"},"mapOmit":{"k":{"name":"v","count":1}},)"
            R"("maybeMap":{},"pointer":{"name":"p"},"pointerOmit":0,"custom":"90s",)"
            R"("customOmit":"5s","raw":"raw","bits":[true,false]})");

  // Opaque keeps the JSON text of what it was given, so compare it separately.
  auto back = kube::Decode<Everything>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Raw.text, R"("raw")");
  // Puts the original text back so that the comparison below covers the remaining members.
  back->Raw = e.Raw;
  EXPECT_EQ(*back, e);

  // EncodeTo must append to what the string already holds, not replace it.
  std::string appended = "prefix";
  kube::EncodeTo(appended, e.Nested);
  EXPECT_EQ(appended, R"(prefix{"name":"n","count":3})");
}

TEST(CodecTest, NullAbsentAndEmptyDecodeDistinctly) {
  struct Case {
    std::string_view json;
    std::optional<std::vector<int32_t>> maybe_list;
    std::optional<std::map<std::string, int64_t>> maybe_map;
  };
  // A missing key leaves the nullopt that Decode starts from, null assigns a fresh nullopt, and []
  // or {} first creates the container and then finds nothing to put in it.
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"maybeList":null,"maybeMap":null})", std::nullopt, std::nullopt},
      {R"({"maybeList":[],"maybeMap":{}})", std::vector<int32_t>{},
       std::map<std::string, int64_t>{}},
      {R"({"maybeList":[4],"maybeMap":{"a":1}})", std::vector<int32_t>{4},
       std::map<std::string, int64_t>{{"a", 1}}},
  };
  for (const auto& c : cases) {
    auto e = kube::Decode<Everything>(c.json);
    ASSERT_TRUE(e.has_value()) << c.json << ": " << e.error().Message();
    EXPECT_EQ(e->MaybeList, c.maybe_list) << c.json;
    EXPECT_EQ(e->MaybeMap, c.maybe_map) << c.json;
  }
}

TEST(CodecTest, NullResetsAndMissingKeepsMembers) {
  Everything e = populated();
  // Starts from filled members, since on a default value a reset could not be told from a member
  // left alone.
  ASSERT_TRUE(kube::DecodeInto(
      R"({"text":null,"pointer":null,"nested":null,"custom":null,"list":null,"i32":null})", e));
  EXPECT_EQ(e.Text, "");
  // Null is handled before the optional branch, so the pointer becomes absent instead of holding a
  // default Inner.
  EXPECT_EQ(e.Pointer, std::nullopt);
  EXPECT_EQ(e.Nested, Inner{});
  EXPECT_EQ(e.Custom, Seconds{});
  EXPECT_TRUE(e.List.empty());
  EXPECT_EQ(e.I32, 0);
  // Untouched by the document:
  EXPECT_EQ(e.I64, INT64_MIN);
  EXPECT_EQ(e.TypeMeta.Kind, "Thing");
  EXPECT_EQ(e.Map.size(), 3u);

  // Lists and maps are replaced, not merged.
  ASSERT_TRUE(kube::DecodeInto(R"({"map":{"z":"9"},"listOmit":[{"name":"q"}]})", e));
  EXPECT_EQ(e.Map, (std::map<std::string, std::string>{{"z", "9"}}));
  // The list is cleared and its elements are built anew, so a count missing from the document is 0
  // and not a leftover.
  EXPECT_EQ(e.ListOmit, (std::vector<Inner>{{"q", 0}}));
}

TEST(CodecTest, UnknownAndDifferentlyCasedKeysAreIgnored) {
  // "I64" carries a string, which would fail with a type error if keys were matched without regard
  // to case.
  auto e = kube::Decode<Everything>(
      R"({"Text":"no","TEXT":"no","unknown":{"deep":[1,2,{"x":null}]},"text":"yes","I64":"bad"})");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->Text, "yes");
  EXPECT_EQ(e->I64, 0);
}

TEST(CodecTest, DuplicateKeysLastWins) {
  // The parser keeps a single value per key, so the duplicate is already gone when the codec looks
  // up "name".
  auto e = kube::Decode<Inner>(R"({"name":"first","name":"second"})");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->Name, "second");
}

TEST(CodecTest, InlinedKeysDecodeAtTheSameLevel) {
  // "typeMeta" counts as an unknown key, because an inlined member has no key of its own; the "no"
  // inside it must not reach Kind.
  auto e = kube::Decode<Everything>(R"({"kind":"K","apiVersion":"v1","typeMeta":{"kind":"no"}})");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->TypeMeta, (Meta{"K", "v1"}));
}

TEST(CodecTest, RangeAndTypeErrorsNameTheKeyPath) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Range errors show the value and type errors only the kind: 65536 for a uint16 gives "number
  // 65536", 1 for a bool just "number". 9223372036854775808 is one above the int64 maximum and
  // arrives as unsigned. 1.0 and 1e3 are parsed as floats, so an integer member refuses them
  // although they are whole. For listOmit[1].name the decoders add "name", then "[1]", then
  // "listOmit". The last case fails at the root, where no path exists.
  const Case cases[] = {
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into field u16 of type uint16"},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field u16 of type uint16"},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into field i8 of type int8"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into field i32 of type int32"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
      {R"({"u64":-1})", "json: cannot unmarshal number -1 into field u64 of type uint64"},
      {R"({"i32":1.5})", "json: cannot unmarshal number 1.5 into field i32 of type int32"},
      {R"({"i32":1.0})", "json: cannot unmarshal number 1 into field i32 of type int32"},
      {R"({"i64":1e3})", "json: cannot unmarshal number 1000 into field i64 of type int64"},
      {R"({"scoped":256})", "json: cannot unmarshal number 256 into field scoped of type uint8"},
      {R"({"enum":"Running"})", "json: cannot unmarshal string into field enum of type int32"},
      {R"({"flag":1})", "json: cannot unmarshal number into field flag of type bool"},
      {R"({"text":5})", "json: cannot unmarshal number into field text of type string"},
      {R"({"f":"1"})", "json: cannot unmarshal string into field f of type float64"},
      {R"({"nested":[]})", "json: cannot unmarshal array into field nested of type object"},
      {R"({"nested":{"count":"3"}})",
       "json: cannot unmarshal string into field nested.count of type int32"},
      {R"({"listOmit":[{"name":"a"},{"name":true}]})",
       "json: cannot unmarshal bool into field listOmit[1].name of type string"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field list of type array"},
      {R"({"mapOmit":{"k":{"count":2147483648}}})",
       "json: cannot unmarshal number 2147483648 into field mapOmit[k].count of type int32"},
      {R"({"map":{"a":1}})", "json: cannot unmarshal number into field map[a] of type string"},
      {R"({"pointer":{"name":{}}})",
       "json: cannot unmarshal object into field pointer.name of type string"},
      {R"({"maybeList":[1,"2"]})",
       "json: cannot unmarshal string into field maybeList[1] of type int32"},
      {R"({"kind":7})", "json: cannot unmarshal number into field kind of type string"},
      {R"({"custom":"12"})", "json: field custom: bad seconds 12"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto e = kube::Decode<Everything>(c.json);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().Message(), c.error) << c.json;
  }
}

TEST(CodecTest, BoundaryIntegersDecode) {
  // These are the last values that fit, next to the ones refused in the table above. "f":3 is
  // parsed as an integer and converted to double.
  auto e = kube::Decode<Everything>(
      R"({"i8":-128,"u16":65535,"i64":-9223372036854775808,"u64":18446744073709551615,"f":3})");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->I8, -128);
  EXPECT_EQ(e->U16, 65535);
  EXPECT_EQ(e->I64, INT64_MIN);
  EXPECT_EQ(e->U64, UINT64_MAX);
  EXPECT_EQ(e->F, 3.0);
}

// Adds nothing to its base; it exists so that As<FailDetail>() has a distinct type to look for.
struct FailDetail : support::ErrorDetail {};
struct Failing {
  void EncodeJson(std::string& out) const { out.append("0"); }
  support::Result<void> DecodeJson(const nlohmann::json&) {
    return support::Error("no", std::make_shared<FailDetail>());
  }
};
// Places Failing inside a list and a field, so that its error has a path and goes through the
// wrapping branch of ToError.
struct Holder {
  std::vector<Failing> Items;
  static constexpr auto json = kube::fields(kube::field("items", &Holder::Items));
};

TEST(CodecTest, CustomErrorsStayReachable) {
  // The element is 1 because a null would be reset without calling DecodeJson, and nothing would
  // fail.
  auto h = kube::Decode<Holder>(R"({"items":[1]})");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "json: field items[0]: no");
  // The detail must survive the wrapping, not just the text of the message.
  EXPECT_NE(h.error().As<FailDetail>(), nullptr);
}

TEST(CodecTest, MalformedDocumentsFailCleanly) {
  // Covers empty and cut-off text, a missing value, trailing text, bad UTF-8, single quotes and a
  // number too large for a double. Some raise other nlohmann exceptions than a parse error, so the
  // codec catches std::exception.
  const std::string_view cases[] = {
      "", "{", R"({"name":})", R"({"name":"a"} x)", "\"\xff\"", "{'a':1}", "1e400",
  };
  for (auto text : cases) {
    auto e = kube::Decode<Inner>(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_TRUE(e.error().Message().starts_with("json: ")) << e.error().Message();
  }

  // 10001 levels, one more than allowed. The closing brackets make the document well formed, so
  // the depth check alone can refuse it.
  std::string deep(kube::kMaxJsonDepth + 1, '[');
  deep.append(kube::kMaxJsonDepth + 1, ']');
  auto d = kube::Decode<std::vector<int>>(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "json: document nested deeper than 10000 levels");

  // Brackets inside strings do not count towards the depth.
  std::string quoted = "\"" + std::string(20000, '[') + R"(\"")";
  auto q = kube::Decode<std::string>(quoted);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->size(), 20001u);
}

TEST(CodecTest, StringEscapesDecodeToText) {
  auto s = kube::Decode<std::string>(R"("\u003cb\u003e \ud83d\ude00 \" \\ \/ \b\f\n\r\t é")");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, "<b> \xF0\x9F\x98\x80 \" \\ / \b\f\n\r\t é");
  // The text is not restored as it was written: the angle brackets are escaped again, but the
  // slash and the emoji are written plainly.
  EXPECT_EQ(kube::Encode(*s), R"("\u003cb\u003e 😀 \" \\ / \b\f\n\r\t é")");
}

TEST(CodecTest, FromJsonDecodesAParsedDocument) {
  // The caller does the parsing here, so FromJson neither checks the depth nor reports syntax
  // errors.
  auto doc = nlohmann::json::parse(R"({"name":"x","count":4})");
  Inner in;
  ASSERT_TRUE(kube::FromJson(doc, in));
  EXPECT_EQ(in, (Inner{"x", 4}));
}

}  // namespace
