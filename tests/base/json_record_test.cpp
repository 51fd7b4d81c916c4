#include "base/json_record.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace demo {

enum class Level { info, warn };
TAVLINOR_ENUM(Level, {Level::info, "info"}, {Level::warn, "warn"});

struct Item {
    std::string name;
    double weight = 1.0;
};
TAVLINOR_RECORD(Item,
    json::field("name", &Self::name),
    json::field("weight", &Self::weight, json::kDefault));

struct Event {
    std::string id;
    std::optional<std::string> label;
    std::uint32_t count = 3;
    std::vector<Item> items;
    Level level = Level::info;
    std::map<std::string, std::int64_t> counters;
    base::json::Value extra;
    std::optional<std::string> note;
};
TAVLINOR_RECORD(Event,
    json::field("id", &Self::id),
    json::field("label", &Self::label),
    json::field("count", &Self::count, json::kDefault),
    json::field("items", &Self::items, json::kDefault),
    json::field("level", &Self::level, json::kDefault),
    json::field("counters", &Self::counters, json::kDefault),
    json::field("extra", &Self::extra, json::kDefault),
    json::field("note", &Self::note, json::kSkipIfNone));

// A request record that tolerates keys it does not know.
struct Lenient {
    std::string id;
};
TAVLINOR_RECORD_WITH(Lenient, (json::RecordOptions{.unknown = json::Unknown::ignore}),
    json::field("id", &Self::id));

// A stored record that refuses keys it does not know.
struct Closed {
    bool on = false;
};
TAVLINOR_RECORD_WITH(Closed, (json::RecordOptions{.unknown = json::Unknown::refuse, .all_default = true}),
    json::field("on", &Self::on));

struct Small {
    std::uint8_t a = 0;
    std::int16_t b = 0;
    std::int64_t c = 0;
};
TAVLINOR_RECORD(Small,
    json::field("a", &Self::a, json::kDefault),
    json::field("b", &Self::b, json::kDefault),
    json::field("c", &Self::c, json::kDefault));

}  // namespace demo

namespace {

namespace json = base::json;

struct ErrorCase {
    const char* text;
    const char* message;
};

TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\n  \"x\": {\"b\": 1, \"b\": 2}\n}", "duplicate field `b` at line 2 column 19"},
        {"[{\"k\":[{\"z\":1,\"z\":1}]}]", "duplicate field `z` at line 1 column 17"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_strict(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
}

TEST(JsonParse, DeepNestingIsRefusedNotOverflowed) {
    std::string deep(127, '[');
    deep += std::string(127, ']');
    EXPECT_TRUE(json::parse_strict(deep));
    std::string deeper(100000, '[');
    auto parsed = json::parse_strict(deeper);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, ValuesAndNumberKinds) {
    auto v = json::parse_strict(
        R"({"s":"\ud83d\ude00 \u00e9\n\/","big":18446744073709551615,"over":18446744073709551616,)"
        R"("min":-9223372036854775808,"negzero":-0,"tiny":1e-400,"f":2.5E+2})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["s"], "\xF0\x9F\x98\x80 \xC3\xA9\n/");
    EXPECT_TRUE((*v)["big"].is_number_unsigned());
    EXPECT_EQ((*v)["big"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE((*v)["over"].is_number_float());
    EXPECT_EQ((*v)["min"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*v)["negzero"].is_number_float());
    EXPECT_TRUE(std::signbit((*v)["negzero"].get<double>()));
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
    EXPECT_EQ((*v)["f"].get<double>(), 250.0);

    // The lenient parse keeps the later of two equal keys.
    auto lenient = json::parse_lenient(R"({"a":1,"a":{"b":2}})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(json::dump(*lenient), R"({"a":{"b":2}})");
}

TEST(JsonWrite, FloatsPrintLikeTheStoredFiles) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},           {0.1, "0.1"},       {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},     {0.00001, "0.00001"}, {1e-6, "1e-6"},
        {123.456, "123.456"},   {0.0, "0.0"},       {-0.0, "-0.0"},
        {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
        {12345678.9, "12345678.9"}, {1.2345678901234567e21, "1.2345678901234568e21"},
        {NAN, "null"},          {INFINITY, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json::format_double(value), text) << text;

    const std::pair<float, const char*> floats[] = {
        {0.1f, "0.1"}, {1.0f, "1.0"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
        {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(json::format_float(value), text) << text;
}

TEST(JsonWrite, PrettyAndCompactLayout) {
    auto v = json::parse_strict(
        R"({"b":[1,{"z":null,"y":[]}],"a":{},"B":"\u0001\"\\\n\u007f\u00e9","\u00e9":true,"n":-3,"f":2.0})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::dump(*v),
              "{\"B\":\"\\u0001\\\"\\\\\\n\x7f\xC3\xA9\",\"a\":{},\"b\":[1,{\"y\":[],\"z\":null}],"
              "\"f\":2.0,\"n\":-3,\"\xC3\xA9\":true}");
    EXPECT_EQ(json::dump(*v, json::Style::pretty, true),
              "{\n"
              "  \"B\": \"\\u0001\\\"\\\\\\n\x7f\xC3\xA9\",\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"y\": [],\n"
              "      \"z\": null\n"
              "    }\n"
              "  ],\n"
              "  \"f\": 2.0,\n"
              "  \"n\": -3,\n"
              "  \"\xC3\xA9\": true\n"
              "}\n");
    EXPECT_EQ(json::dump(json::Value::array(), json::Style::pretty), "[]");
    EXPECT_EQ(json::dump(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonRecord, ReadsDefaultsAndWritesInDeclaredOrder) {
    auto e = json::from_text<demo::Event>(R"({"id":"e1","unknown":[1,{"x":2}],"extra":{"k":[1.5]}})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->id, "e1");
    EXPECT_FALSE(e->label);
    EXPECT_EQ(e->count, 3u);
    EXPECT_EQ(e->level, demo::Level::info);
    EXPECT_EQ(json::to_compact(*e),
              R"({"id":"e1","label":null,"count":3,"items":[],"level":"info","counters":{},"extra":{"k":[1.5]}})");

    e->label = "L";
    e->note = "n";
    e->level = demo::Level::warn;
    e->items = {{"first", 2.0}, {"second", 0.5}};
    e->counters = {{"b", -1}, {"a", 7}};
    e->extra = nullptr;
    std::string pretty = json::to_pretty(*e, true);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"id\": \"e1\",\n"
              "  \"label\": \"L\",\n"
              "  \"count\": 3,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"name\": \"first\",\n"
              "      \"weight\": 2.0\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"second\",\n"
              "      \"weight\": 0.5\n"
              "    }\n"
              "  ],\n"
              "  \"level\": \"warn\",\n"
              "  \"counters\": {\n"
              "    \"a\": 7,\n"
              "    \"b\": -1\n"
              "  },\n"
              "  \"extra\": null,\n"
              "  \"note\": \"n\"\n"
              "}\n");
    auto back = json::from_text<demo::Event>(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_pretty(*back, true), pretty);
}

TEST(JsonRecord, RefusalsNameTheFieldAndPosition) {
    const ErrorCase cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {"{\"count\":1}", "missing field `id` at line 1 column 11"},
        {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
        {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
        {"{\"id\":\"a\",\"count\":\"x\\n\"}",
         "invalid type: string \"x\\n\", expected u32 at line 1 column 23"},
        {"{\"id\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {"{\"id\":\"a\",\"count\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"{\"id\":\"a\",\"count\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
        {"{\"id\":\"a\",\"count\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 22"},
        {"{\"id\":\"a\",\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 18"},
        {"{\"id\":\"a\",\"items\":[[]]}",
         "invalid length 0, expected struct Item with 2 elements at line 1 column 21"},
        {"{\"id\":\"a\",\"items\":[\"x\"]}", "invalid type: string \"x\", expected struct Item at line 1 column 22"},
        {"{\"id\":\"a\",\n\"items\":[\n{\"weight\":2}]}", "missing field `name` at line 3 column 12"},
        {"{\"id\":\"a\",\"level\":\"loud\"}",
         "unknown variant `loud`, expected `info` or `warn` at line 1 column 24"},
        {"{\"id\":\"a\",\"counters\":{\"x\":\"1\"}}",
         "invalid type: string \"1\", expected i64 at line 1 column 29"},
        {"[\"a\",null,1,[],\"info\",{},null,null,9]", "trailing characters at line 1 column 36"},
        {"[\"a\"]", "invalid length 1, expected struct Event with 8 elements at line 1 column 5"},
        {"\"a\"", "invalid type: string \"a\", expected struct Event at line 1 column 3"},
        {"{\"id\":\"a\"} {}", "trailing characters at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto e = json::from_text<demo::Event>(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error(), c.message) << c.text;
    }
}

TEST(JsonRecord, ArrayFormReadsFieldsInOrder) {
    auto e = json::from_text<demo::Event>(R"(["a","L",7,[["n"]],"warn",{"x":-1},[],null])");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->label, "L");
    EXPECT_EQ(e->count, 7u);
    ASSERT_EQ(e->items.size(), 1u);
    EXPECT_EQ(e->items[0].name, "n");
    EXPECT_EQ(e->items[0].weight, 1.0);
    EXPECT_EQ(e->level, demo::Level::warn);
    EXPECT_EQ(e->counters.at("x"), -1);
    EXPECT_EQ(e->extra, json::Value::array());
}

TEST(JsonRecord, UnknownKeysFollowRecordThenReadPolicy) {
    json::Value request = {{"id", "a"}, {"zzz", 1}};
    EXPECT_TRUE(json::from_value<demo::Event>(request));
    auto refused = json::read_request<demo::Event>(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "unknown field `zzz`, expected one of `id`, `label`, `count`, `items`, `level`, "
              "`counters`, `extra`, `note`");
    EXPECT_TRUE(json::read_request<demo::Lenient>(request));

    auto closed = json::from_text<demo::Closed>("{\"on\":true,\"off\":1}");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "unknown field `off`, expected `on` at line 1 column 16");
    auto empty = json::from_text<demo::Closed>("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->on);
}

TEST(JsonRecord, FromValueUsesTheSameTextsWithoutPosition) {
    const std::pair<json::Value, const char*> cases[] = {
        {json::Value::object(), "missing field `id`"},
        {{{"id", 1}}, "invalid type: integer `1`, expected a string"},
        {{{"id", "a"}, {"count", -5}}, "invalid value: integer `-5`, expected u32"},
        {{{"id", "a"}, {"items", {{{"name", "x"}, {"weight", "heavy"}}}}},
         "invalid type: string \"heavy\", expected f64"},
        {json::Value::array({"a", nullptr, 1, json::Value::array(), "info", json::Value::object(), nullptr, nullptr, 0}),
         "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& [value, message] : cases) {
        auto e = json::from_value<demo::Event>(value);
        ASSERT_FALSE(e) << value.dump();
        EXPECT_EQ(e.error(), message);
    }
}

TEST(JsonRecord, IntegerRangesPerWidth) {
    const ErrorCase cases[] = {
        {"{\"a\":256}", "invalid value: integer `256`, expected u8 at line 1 column 8"},
        {"{\"b\":-32769}", "invalid value: integer `-32769`, expected i16 at line 1 column 11"},
        {"{\"c\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {"{\"c\":1e3}", "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto s = json::from_text<demo::Small>(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error(), c.message);
    }
    auto s = json::from_text<demo::Small>(R"({"a":255,"b":-32768,"c":-9223372036854775808})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->a, 255);
    EXPECT_EQ(s->b, -32768);
    EXPECT_EQ(s->c, INT64_MIN);
}

}  // namespace

namespace demo {
struct Flags {
    std::vector<bool> bits;
    std::optional<Item> item;
};
TAVLINOR_RECORD(Flags,
    json::field("bits", &Self::bits),
    json::field("item", &Self::item, json::kSkipIfNone));
}  // namespace demo

namespace {

TEST(JsonRecord, BoolVectorsAndSkippedOptionalRecords) {
    auto f = base::json::from_text<demo::Flags>(R"({"bits":[true,false],"item":null})");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->bits, (std::vector<bool>{true, false}));
    EXPECT_EQ(base::json::to_compact(*f), R"({"bits":[true,false]})");
    f->item = demo::Item{"x", 0.5};
    EXPECT_EQ(base::json::to_compact(*f), R"({"bits":[true,false],"item":{"name":"x","weight":0.5}})");
}

}  // namespace

namespace {

TEST(JsonRecord, RawKeepsRecordOrderInsideRunTimeObjects) {
    demo::Item item{"n", 2.0};
    std::map<std::string, base::json::Raw> answer{
        {"zeta", base::json::to_raw(item)}, {"alpha", base::json::Raw{R"({"b":1,"a":[]})"}},
        {"broken", base::json::Raw{"{\"a\":"}}};
    EXPECT_EQ(base::json::to_compact(answer),
              R"({"alpha":{"b":1,"a":[]},"broken":null,"zeta":{"name":"n","weight":2.0}})");
    EXPECT_EQ(base::json::to_pretty(std::map<std::string, base::json::Raw>{{"x", base::json::to_raw(item)}}),
              "{\n  \"x\": {\n    \"name\": \"n\",\n    \"weight\": 2.0\n  }\n}");
    auto back = base::json::from_text<std::map<std::string, base::json::Raw>>(R"({"k": {"z": 1, "a": [1.0, "s"]}})");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at("k").text, R"({"z":1,"a":[1.0,"s"]})");
}

}  // namespace
