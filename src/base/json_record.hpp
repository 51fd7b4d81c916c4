#pragma once
// Strict JSON records.
//
// Stored files and IPC requests are read one precise way: keys matched exactly,
// a key given twice refused, a missing key filled from the field's default or
// refused, wrong types refused with a message naming what was found and what
// was expected, and a record also accepted as an array of its values in field
// order. Records are written with their keys in declared order; plain
// nlohmann::json objects (assembled at run time) are written in byte order of
// their keys. Numbers are written the way the stored files have always been
// written: integers as integers, floats in shortest round-trip form with a
// ".0" when integral ("1.0", "0.1", "1e20").
//
// Declaring a record (at namespace scope, in the namespace of the type):
//
//   struct Event {
//       std::string id;
//       std::optional<std::string> label;   // absent key reads as nullopt, written as null
//       std::uint32_t count = 3;            // member initialiser is the default
//       std::vector<Item> items;            // Item declared with TAVLINOR_RECORD too
//   };
//   TAVLINOR_RECORD(Event,
//       json::field("id", &Self::id),
//       json::field("label", &Self::label),
//       json::field("count", &Self::count, json::kDefault),
//       json::field("items", &Self::items, json::kDefault));
//
// Members of type std::map<std::string, T> and json::Value follow plain JSON
// rules: a key given twice inside them keeps the later value.
//
//   auto event = base::json::from_text<Event>(bytes);      // Result<Event>
//   std::string text = base::json::to_pretty(event, true);  // with final newline

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace base::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------
// Unknown keys and read options

enum class Unknown {
    inherit,  // a record declared this way follows the read's policy
    ignore,
    refuse,   // "unknown field `x`, expected one of `a`, `b`"
};

struct ReadOptions {
    // The policy for records declared with Unknown::inherit (the default).
    Unknown unknown = Unknown::ignore;
};

// Stored files ignore keys they do not know; request records refuse them.
inline constexpr ReadOptions kStoredFile{Unknown::ignore};
inline constexpr ReadOptions kRequest{Unknown::refuse};

// ---------------------------------------------------------------------------
// Plain values

// Parses one JSON document. Refuses a key given twice in any object, at any
// depth ("duplicate field `k` at line L column C"), trailing characters and
// nesting deeper than 128. Error texts end with " at line L column C".
Result<Value> parse_strict(std::string_view text);

// Same syntax checks, but a later duplicate key replaces the earlier one.
Result<Value> parse_lenient(std::string_view text);

enum class Style { compact, pretty };

// Writes a value: compact ("{\"a\":1}") or pretty (two-space indentation,
// "\"key\": value", empty containers as [] and {}), optionally with "\n".
std::string dump(const Value& value, Style style = Style::compact, bool final_newline = false);

// The text of a float as the writer prints it ("1.0", "1e20", "-0.0").
// Non-finite numbers are written as null.
std::string format_double(double value);
// The same for a 32-bit float, with its own shortest digits ("0.1", not
// "0.10000000149011612").
std::string format_float(float value);

// ---------------------------------------------------------------------------
// Reader and Writer: the token interfaces behind from_text/from_value. Only
// needed for hand-written Codec specialisations.

enum class Kind { null, boolean, number, string, array, object };

struct Number {
    enum Type { u64, i64, f64 } type = u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class Reader {
public:
    explicit Reader(ReadOptions options) : options_(options) {}
    virtual ~Reader() = default;
    const ReadOptions& options() const { return options_; }

    // Kind of the next value (skipping whitespace); a syntax error otherwise.
    virtual Result<Kind> peek() = 0;
    virtual Status null() = 0;
    virtual Result<bool> boolean() = 0;
    virtual Result<Number> number() = 0;
    virtual Result<std::string> string() = 0;
    virtual Status begin_object() = 0;
    // Next key of the open object (its value follows); false once the object
    // ended (the closing brace is consumed).
    virtual Result<bool> next_key(std::string& key) = 0;
    virtual Status begin_array() = 0;
    // True when another element follows; false once the array ended.
    virtual Result<bool> next_element() = 0;
    virtual Status skip() = 0;
    // The next value as a plain value (duplicate keys: the later wins).
    virtual Result<Value> value() = 0;
    // Adds the position suffix when reading text.
    virtual std::string error(std::string message) = 0;
    // The message for surplus elements of an array-form record.
    virtual std::string trailing_elements(std::size_t expected) = 0;

    // The messages below are complete, position included.
    // "invalid type: {found}, expected {expected}". Consumes the offending
    // value when it is a scalar, so the position points after it.
    std::string invalid_type(std::string_view expected);
    // The same for a number already read.
    std::string invalid_number_type(const Number& found, std::string_view expected);
    // "invalid value: integer `300`, expected u8" and the like.
    std::string invalid_value(const Number& found, std::string_view expected);

private:
    ReadOptions options_;
};

class Writer {
public:
    explicit Writer(Style style = Style::compact) : style_(style) {}
    void null();
    void boolean(bool v);
    void number(std::uint64_t v);
    void number(std::int64_t v);
    void number(double v);
    void number(float v);
    void string(std::string_view v);
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void value(const Value& v);
    // Copies one value from `reader` as it comes, keys in their given order.
    Status copy(Reader& reader);
    std::string take(bool final_newline = false);

private:
    void before_value();
    void newline_indent();
    std::string out_;
    Style style_;
    int depth_ = 0;
    bool first_ = true;      // no element yet in the open container
    bool after_key_ = false;
};

// Custom types: specialise Codec<T> with
//   static std::string expected();                 // e.g. "a string"
//   static Status read(Reader&, T&);
//   static void write(Writer&, const T&);
template <class T, class = void>
struct Codec;

// JSON text carried as it is, keys in their own order: for putting records
// inside objects assembled at run time without losing their declared order.
//   std::map<std::string, json::Raw> answer{{"task", json::to_raw(task)}, {"ok", json::Raw{"true"}}};
// Reading a Raw keeps the value's text (compact) in document order.
struct Raw {
    std::string text;  // one complete JSON value
    bool operator==(const Raw&) const = default;
};
template <class T>
Raw to_raw(const T& value);

template <>
struct Codec<Raw> {
    static std::string expected() { return "any valid JSON value"; }
    static Status read(Reader& reader, Raw& out);
    static void write(Writer& writer, const Raw& value);
};

// ---------------------------------------------------------------------------
// Declared records

enum FieldFlags : unsigned {
    kRequired = 0,
    kDefault = 1,      // a missing key keeps the member's default-initialised value
    kSkipIfNone = 2,   // an empty optional is left out when writing
};

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member, unsigned flags = kRequired) {
    return {key, member, flags};
}

struct RecordOptions {
    Unknown unknown = Unknown::inherit;
    bool all_default = false;  // every field behaves as kDefault
};

template <class R, class... F>
struct RecordDesc {
    const char* name;
    RecordOptions options;
    std::tuple<F...> fields;
};

template <class R, class... F>
constexpr RecordDesc<R, F...> make_record(const char* name, RecordOptions options, F... fields) {
    return {name, options, std::tuple<F...>(fields...)};
}

template <class E, std::size_t N>
struct EnumDesc {
    const char* name;
    std::array<std::pair<E, const char*>, N> items;
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> make_enum(const char* name, const std::pair<E, const char*> (&items)[N]) {
    EnumDesc<E, N> desc{name, {}};
    for (std::size_t i = 0; i < N; ++i) desc.items[i] = items[i];
    return desc;
}

// Declares the fields of Type, in order. Inside the list, `Self` is Type and
// `json` is base::json.
#define TAVLINOR_RECORD(Type, ...) \
    TAVLINOR_RECORD_WITH(Type, ::base::json::RecordOptions{}, __VA_ARGS__)

// Same, with record options, e.g.
//   TAVLINOR_RECORD_WITH(Req, (json::RecordOptions{.unknown = json::Unknown::ignore}), ...)
#define TAVLINOR_RECORD_WITH(Type, record_options, ...)                                 \
    [[maybe_unused]] constexpr auto tavlinor_json_record(const Type*) {                 \
        using Self = Type;                                                              \
        namespace json = ::base::json;                                                  \
        return ::base::json::make_record<Type>(#Type, record_options, __VA_ARGS__);     \
    }

// Declares an enum written as strings:
//   TAVLINOR_ENUM(Level, {Level::info, "info"}, {Level::warn, "warn"});
#define TAVLINOR_ENUM(Type, ...)                                                        \
    [[maybe_unused]] constexpr auto tavlinor_json_enum(const Type*) {                   \
        return ::base::json::make_enum<Type>(#Type, {__VA_ARGS__});                     \
    }

template <class T>
concept DeclaredRecord = requires { tavlinor_json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept DeclaredEnum = requires { tavlinor_json_enum(static_cast<const T*>(nullptr)); };

// ---------------------------------------------------------------------------
// Reading and writing typed values

template <class T>
Status read(Reader& reader, T& out);
template <class T>
void write(Writer& writer, const T& value);
// What the reader names when a T is expected ("u64", "a string", "struct Event").
template <class T>
std::string expected_text();

// Reads one document of type T from text; error texts end with
// " at line L column C".
template <class T>
Result<T> from_text(std::string_view text, ReadOptions options = kStoredFile);

// Reads a T from an already parsed value (no position suffix).
template <class T>
Result<T> from_value(const Value& value, ReadOptions options = kStoredFile);

// An IPC request record: unknown keys refused unless the record says ignore.
template <class T>
Result<T> read_request(const Value& value) { return from_value<T>(value, kRequest); }

template <class T>
std::string to_text(const T& value, Style style = Style::compact, bool final_newline = false);
template <class T>
std::string to_pretty(const T& value, bool final_newline = false) {
    return to_text(value, Style::pretty, final_newline);
}
template <class T>
std::string to_compact(const T& value, bool final_newline = false) {
    return to_text(value, Style::compact, final_newline);
}

// A T as a plain value. Objects in a plain value are in byte order of keys,
// so a record's declared order is lost: write records with to_text.
template <class T>
Value to_value(const T& value);

}  // namespace base::json

#include "base/json_record_impl.hpp"
