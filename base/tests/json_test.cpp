/*
 * Exercises the JSON and CBOR readers and the JSON writer through one small record type. The three
 * nested StructSpec tables describe that record once, and the same tables then drive parsing from
 * text, from an already parsed nlohmann value and from CBOR bytes, so the tests can show where the
 * three inputs share rules and where they differ. Most reader tests reduce a parse to a string,
 * "ok" or the full error text, and compare that. The writer tests check escaping, number
 * formatting and comma placement on exact output.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bj = base::json;

namespace VELTHORNE_UNITY_ID {

struct Fn {
  std::string name;
  std::string arguments;
};
// The default of type survives when the input has no such key, which ValuesAndDefaults relies on.
struct Call {
  std::string id;
  std::string type = "function";
  Fn function;
};
struct Rec {
  std::string role;
  std::optional<std::uint32_t> max;
  std::vector<Call> calls;
  double temp = 0;
};

// The string is the name shown in error messages and need not match the C++ type. Each entry pairs
// a key with a function that reads its value straight into the field.
const bj::StructSpec<Fn> kFn{"ToolCallFunction",
                             {
                                 {"name", bj::Presence::kRequired, [](bj::Reader& r, Fn& f) { return bj::read_string(r, f.name); }},
                                 {"arguments", bj::Presence::kOptional,
                                  [](bj::Reader& r, Fn& f) { return bj::read_string(r, f.arguments); }},
                             }};
// The order of entries matters: a record may also arrive as an array, whose elements are matched
// to these entries by position. So ["a","t",["f"]] sets id, type and function.name.
const bj::StructSpec<Call> kCall{"ToolCall",
                                 {
                                     {"id", bj::Presence::kRequired, [](bj::Reader& r, Call& c) { return bj::read_string(r, c.id); }},
                                     {"type", bj::Presence::kOptional,
                                      [](bj::Reader& r, Call& c) { return bj::read_string(r, c.type); }},
                                     {"function", bj::Presence::kRequired,
                                      [](bj::Reader& r, Call& c) { return bj::read_struct(r, kFn, c.function); }},
                                 }};
// The record has one required key and three optional ones. max goes through read_opt, so an
// explicit null is accepted and leaves it empty, while any other value must fit an unsigned 32-bit
// integer.
const bj::StructSpec<Rec> kRec{
    "Rec",
    {
        {"role", bj::Presence::kRequired, [](bj::Reader& r, Rec& o) { return bj::read_string(r, o.role); }},
        {"max", bj::Presence::kOptional,
         [](bj::Reader& r, Rec& o) { return bj::read_opt(r, o.max, [](bj::Reader& rr, std::uint32_t& v) { return bj::read_u32(rr, v); }); }},
        {"calls", bj::Presence::kOptional,
         [](bj::Reader& r, Rec& o) {
           // Each element is read by the nested table, and its index enters the error path, as in
           // calls[1].
           return bj::read_seq(r, o.calls, [](bj::Reader& rr, Call& c) { return bj::read_struct(rr, kCall, c); });
         }},
        {"temp", bj::Presence::kOptional, [](bj::Reader& r, Rec& o) { return bj::read_f64(r, o.temp); }},
    }};

// Turns a parse into one comparable string. The error text starts with the path to the faulty
// value, if there is one, so the tables check path, message and position together.
std::string err_of(std::string_view text) {
  auto r = bj::struct_from_json(text, kRec);
  if (r) return "ok";
  return r.error().to_string_with_path();
}

// Unknown keys may repeat, known ones may not. In array form trailing optional fields may be left
// out, so ["x"] passes, but a missing required one is an invalid length and a surplus element is
// trailing characters. For a bad number the column is that of its last character: -1 fills columns
// 19 and 20 and reports 20. An unexpected map is reported just before its brace. A number too
// large for a double is refused, while one too small, such as 1e-999, is accepted.
TEST(JsonReader, RecordRules) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"role":"user"})", "ok"},
      {R"({"role":"user","unknown":{"a":[1,{"b":null}]},"unknown":3})", "ok"},
      {R"({"role":"a","role":"a"})", "duplicate field `role` at line 1 column 19"},
      {R"({"max":1})", "missing field `role` at line 1 column 9"},
      {"{\n\"max\":1\n}", "missing field `role` at line 3 column 1"},
      {R"({"role":1})", "role: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"role":"x","max":4294967296})", "max: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"role":"x","max":-1})", "max: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"role":"x","max":1.5})", "max: invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"role":"x","max":1e3})", "max: invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
      {R"({"role":"x","max":null,"temp":1})", "ok"},
      {R"({"role":"x","temp":"1"})", "temp: invalid type: string \"1\", expected f64 at line 1 column 22"},
      {R"({"role":"x","calls":{}})", "calls: invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"role":"x","calls":[{"id":"a","function":{"name":"f"}},{"id":"b"}]})",
       "calls[1]: missing field `function` at line 1 column 66"},
      {R"({"role":"x","calls":[["a","t"]]})", "calls[0]: invalid length 2, expected struct ToolCall with 3 elements at line 1 column 30"},
      {R"({"role":"x","calls":[["a","t",["f"]]]})", "ok"},
      {R"({"role":"x","calls":[["a","t",["f","",1]]]})", "calls[0][2]: trailing characters at line 1 column 38"},
      {R"({"role":"x","calls":[3]})", "calls[0]: invalid type: integer `3`, expected struct ToolCall at line 1 column 22"},
      {R"(["x"])", "ok"},
      {R"([])", "invalid length 0, expected struct Rec with 4 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"({"role":"x"} x)", "trailing characters at line 1 column 14"},
      {"{\"role\":\"x\"} \n\t\r", "ok"},
      {R"({"role":"x",})", "trailing comma at line 1 column 13"},
      {R"({"role":"x")", "EOF while parsing an object at line 1 column 11"},
      {R"({"role" "x"})", "expected `:` at line 1 column 9"},
      {R"({role:"x"})", "key must be a string at line 1 column 2"},
      {R"({"role":"x\q"})", "role: invalid escape at line 1 column 12"},
      {"{\"role\":\"a\x01\"}", "role: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"role\":\"\xff\"}", "role: invalid unicode code point at line 1 column 10"},
      {R"({"role":"x","temp":01})", "temp: invalid number at line 1 column 21"},
      {R"({"role":"x","temp":1e999})", "temp: number out of range at line 1 column 24"},
      {R"({"role":"x","temp":1e-999})", "ok"},
      {R"({"role":"\ud83d\ude00"})", "ok"},
      {R"({"role":"\ude00"})", "role: lone leading surrogate in hex escape at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(tru)", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(c.text), c.want) << c.text;
}

TEST(JsonReader, ValuesAndDefaults) {
  auto r = bj::struct_from_json(R"({"temp":1,"role":"\u00e9\n","calls":[{"id":"c","function":{"name":"n"}}]})", kRec);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->role, "\xc3\xa9\n");
  EXPECT_EQ(r->temp, 1.0);
  EXPECT_FALSE(r->max.has_value());
  ASSERT_EQ(r->calls.size(), 1u);
  EXPECT_EQ(r->calls[0].type, "function");
  EXPECT_EQ(r->calls[0].function.arguments, "");
  EXPECT_EQ(r->calls[0].function.name, "n");

  // The largest unsigned 32-bit value; the table above refuses the number one higher.
  auto full = bj::struct_from_json(R"({"role":"r","max":4294967295})", kRec);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->max, 4294967295u);
}

// Nesting: 127 levels of read values pass, 128 fail; skipped values have no limit.
TEST(JsonReader, DepthLimits) {
  // Builds balanced empty arrays: nested(2) is "[[]]", two levels.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // Reads into a generic value, the path on which nesting is counted. The limit test needs this,
  // because err_of sends the deep part through an unknown key, where it is skipped.
  auto read_any = [](const std::string& text) {
    nlohmann::json v;
    return bj::parse_json(text, [&](bj::Reader& r) { return bj::read_value(r, v); });
  };
  EXPECT_TRUE(read_any(nested(127)));
  auto deep = read_any(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(deep.error().is_syntax());

  // The record itself is level 1, so a value under a known key may use 126 more.
  const std::string skipped = "{\"role\":\"x\",\"junk\":" + nested(1000000) + "}";
  // With a million levels, a skip that used one call frame per level would be likely to run out of
  // stack.
  EXPECT_EQ(err_of(skipped), "ok");
  // Puts an object inside the arrays, so that skipping has to track both kinds of bracket and
  // close them in the right order.
  const std::string skipped_obj = "{\"role\":\"x\",\"junk\":" + std::string(200000, '[') + "{\"a\":1}" +
                                  std::string(200000, ']') + "}";
  EXPECT_EQ(err_of(skipped_obj), "ok");
  const std::string broken = "{\"role\":\"x\",\"junk\":" + std::string(100000, '[') + "}";
  // Skipping still checks syntax. The text before the brackets is 19 characters long, so after
  // 100000 of them the stray brace stands at column 100020.
  EXPECT_EQ(err_of(broken), "expected value at line 1 column 100020");
}

// Unlike a record, a generic value accepts a repeated key: the second b replaces the first. The
// dump lists a before b because nlohmann::json keeps object keys sorted by default.
TEST(JsonReader, GenericValueSortsKeysLastWins) {
  nlohmann::json v;
  auto s = bj::parse_json(R"({"b":1,"a":[true,null,-2,1.5,"s"],"b":2})", [&](bj::Reader& r) { return bj::read_value(r, v); });
  ASSERT_TRUE(s);
  EXPECT_EQ(v.dump(), R"({"a":[true,null,-2,1.5,"s"],"b":2})");
}

// Input that is already a tree has no text to point into, so the messages lack line and column but
// are otherwise worded as for text. The array case fills all four fields, and its fifth element is
// the surplus.
TEST(JsonValueReader, SameRulesWithoutPositions) {
  auto read = [](const nlohmann::json& v) {
    // A fresh record for each call keeps fields set by an earlier case out of the next one.
    Rec out;
    auto s = bj::parse_value(v, [&](bj::Reader& r) { return bj::read_struct(r, kRec, out); });
    return s ? std::string("ok") : s.error().to_string_with_path();
  };
  EXPECT_EQ(read(nlohmann::json::parse(R"({"role":"x","calls":[["a","t",["f"]]],"temp":-3,"z":[[[]]]})")), "ok");
  EXPECT_EQ(read(nlohmann::json::parse(R"({"max":1})")), "missing field `role`");
  EXPECT_EQ(read(nlohmann::json::parse(R"({"role":"x","max":-1})")), "max: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(nlohmann::json::parse(R"({"role":"x","calls":[{"id":"a"}]})")), "calls[0]: missing field `function`");
  EXPECT_EQ(read(nlohmann::json::parse(R"(["r",1,[],2.5,"extra"])")), "trailing characters");
  EXPECT_EQ(read(nlohmann::json(true)), "invalid type: boolean `true`, expected struct Rec");
}

// CBOR input goes through the same record rules.
TEST(CborReader, RecordRules) {
  using B = base::Bytes;
  // Input faults carry a byte offset, while record faults such as a missing field carry none. In
  // the trailing-byte case, one map byte, five for the key and two for the value make offset 8.
  auto err_cbor = [](const B& b) {
    auto r = bj::struct_from_cbor(base::BytesView(b), kRec);
    return r ? std::string("ok") : r.error().to_string_with_path();
  };
  // {"role":"x"}
  EXPECT_EQ(err_cbor(B{0xA1, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x'}), "ok");
  // tag 55799 in front, unknown int key with nested value, indefinite-length map.
  EXPECT_EQ(err_cbor(B{0xD9, 0xD9, 0xF7, 0xBF, 0x01, 0x82, 0xA0, 0x80, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0xFF}), "ok");
  // 0xA2 opens a map of two pairs; 0x64 and 0x61 open texts of four bytes and one byte.
  EXPECT_EQ(err_cbor(B{0xA2, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0x64, 'r', 'o', 'l', 'e', 0x61, 'x'}),
            "duplicate field `role`");
  EXPECT_EQ(err_cbor(B{0xA0}), "missing field `role`");
  // A map claiming 2^32 entries in 5 bytes is refused before any allocation.
  EXPECT_EQ(err_cbor(B{0xBA, 0xFF, 0xFF, 0xFF, 0xFF}), "unexpected end of input at offset 5");
  // A text claiming 2^63 bytes.
  EXPECT_EQ(err_cbor(B{0xA1, 0x64, 'r', 'o', 'l', 'e', 0x7B, 0x80, 0, 0, 0, 0, 0, 0, 0}),
            "role: unexpected end of input at offset 15");
  // max: half float 1.5 → invalid type for u32.
  EXPECT_EQ(err_cbor(B{0xA2, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0x63, 'm', 'a', 'x', 0xF9, 0x3E, 0x00}),
            "max: invalid type: floating point `1.5`, expected u32");
  // temp as half float reads as a double; null max reads as absent; undefined too.
  auto r = bj::struct_from_cbor(
      base::BytesView(B{0xA3, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0x64, 't', 'e', 'm', 'p', 0xF9, 0x3E, 0x00, 0x63, 'm', 'a', 'x', 0xF7}),
      kRec);
  ASSERT_TRUE(r);
  // The half float 0x3E00 has an exponent field of 15, equal to the bias, and a fraction of one
  // half, which gives 1.5.
  EXPECT_EQ(r->temp, 1.5);
  EXPECT_FALSE(r->max.has_value());
  // Invalid UTF-8 in a text.
  EXPECT_EQ(err_cbor(B{0xA1, 0x64, 'r', 'o', 'l', 'e', 0x61, 0xFF}).rfind("role: invalid utf-8", 0), 0u);
  // Trailing bytes are refused unless allowed.
  EXPECT_EQ(err_cbor(B{0xA1, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0x00}), "trailing characters at offset 8");
}

// Here a value under an unknown key does count towards the nesting limit, in contrast to JSON
// text, where skipping has none.
TEST(CborReader, DepthLimitCountsSkippedValues) {
  // The map announces two pairs but stops after the key j, so both copies must have a value
  // appended to be complete.
  base::Bytes b{0xA2, 0x64, 'r', 'o', 'l', 'e', 0x61, 'x', 0x61, 'j'};
  base::Bytes ok = b, deep = b;
  ok.insert(ok.end(), 255, 0x81);  // 255 arrays under the record map = 256 levels
  ok.push_back(0x00);
  // 0x81 is an array with one element, so each repeated byte adds one level. 256 of them plus the
  // map make 257, one more than passes; the final 0x00 is the innermost integer.
  deep.insert(deep.end(), 256, 0x81);
  deep.push_back(0x00);
  EXPECT_TRUE(bj::struct_from_cbor(base::BytesView(ok), kRec));
  auto r = bj::struct_from_cbor(base::BytesView(deep), kRec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonWriter, StringsAndFloats) {
  EXPECT_EQ(bj::quote("a\"\\\b\t\n\f\r\x01\x1f\xc3\xa9/"), "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9/\"");
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1.0"},     {0.1, "0.1"},       {1.5, "1.5"},   {-2.25, "-2.25"},     {0.0, "0.0"},
               {1e16, "1e16"},   {1e15, "1000000000000000.0"},      {123456.789, "123456.789"},
               {1e-5, "0.00001"}, {1e-6, "1e-6"},   {0.0001, "0.0001"}, {1.5e-7, "1.5e-7"}, {1e20, "1e20"},
               {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  // Whole numbers keep a ".0" so that they still read as floating point. The cases fix the switch
  // to exponent form: 1e15 and 1e-5 are written out, 1e16 and 1e-6 are not.
  for (const auto& c : cases) {
    std::string s;
    bj::write_f64(s, c.v);
    EXPECT_EQ(s, c.want);
  }
  std::string s;
  // JSON has no notation for infinity or NaN, so both are written as null; the NaN case is in the
  // next test.
  bj::write_f64(s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, "null");
}

TEST(JsonWriter, NestedContainersGetTheirCommas) {
  std::string out;
  // The writer appends to the caller's string, so that string must outlive it.
  bj::Writer w(out);
  // The chain mixes empty containers, nested ones and scalars, because the comma depends on
  // whether the current container already holds an element. The first number is the largest
  // unsigned 64-bit value, which a conversion to double would alter. raw inserts text that is
  // already JSON without quoting it.
  w.begin_object()
      .key("a").u64(18446744073709551615u)
      .key("b").begin_array().end_array()
      .key("c").begin_array().begin_object().end_object().boolean(false).null().f64(0.5).end_array()
      .key("d\"").strings({"x", "y\n"})
      .key("e").raw("{\"pre\":1}")
      .key("f").begin_object().key("g").f64(std::numeric_limits<double>::quiet_NaN()).end_object()
      .end_object();
  EXPECT_EQ(out, "{\"a\":18446744073709551615,\"b\":[],\"c\":[{},false,null,0.5],\"d\\\"\":[\"x\",\"y\\n\"],"
                 "\"e\":{\"pre\":1},\"f\":{\"g\":null}}");
  // Top-level values follow what was there.
  std::string two = "x=";
  // Existing text does not count as an earlier element, so no comma is written between "x=" and
  // the array.
  bj::Writer(two).begin_array().u64(1).u64(2).end_array();
  EXPECT_EQ(two, "x=[1,2]");
}

}  // namespace
