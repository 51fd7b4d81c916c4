#include "base/json_record.hpp"

#include "base/utf8.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace base::json {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::f64: return "floating point `" + format_double(n.f) + "`";
    }
    return {};
}

std::string one_of(const char* const* names, std::size_t count) {
    std::string out;
    if (count == 1) return std::string("`") + names[0] + "`";
    if (count == 2) return std::string("`") + names[0] + "` or `" + names[1] + "`";
    out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    utf8::Decoded d = utf8::decode(s, i);
    return d.ok ? d.length : 0;
}

// ---------------------------------------------------------------------------
// Reading text

class TextReader final : public Reader {
public:
    TextReader(std::string_view text, ReadOptions options) : Reader(options), s_(text) {}

    Result<Kind> peek() override {
        TRY(prepare());
        if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing a value"));
        switch (s_[pos_]) {
            case 'n': return Kind::null;
            case 't':
            case 'f': return Kind::boolean;
            case '"': return Kind::string;
            case '[': return Kind::array;
            case '{': return Kind::object;
            case '-': return Kind::number;
            default:
                if (s_[pos_] >= '0' && s_[pos_] <= '9') return Kind::number;
                return fail(err_peek("expected value"));
        }
    }

    Status null() override {
        TRY(prepare());
        return ident("null");
    }

    Result<bool> boolean() override {
        TRY(prepare());
        if (pos_ < s_.size() && s_[pos_] == 't') {
            TRY(ident("true"));
            return true;
        }
        TRY(ident("false"));
        return false;
    }

    Result<Number> number() override {
        TRY(prepare());
        return parse_number();
    }

    Result<std::string> string() override {
        TRY(prepare());
        std::string out;
        TRY(parse_string(out));
        return out;
    }

    Status begin_object() override {
        TRY(prepare());
        TRY(enter());
        ++pos_;  // '{'
        first_.push_back(true);
        return ok();
    }

    Result<bool> next_key(std::string& key) override {
        skip_ws();
        if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing an object"));
        bool first = first_.back();
        char c = s_[pos_];
        if (c == '}') {
            ++pos_;
            first_.pop_back();
            --depth_;
            return false;
        }
        if (!first) {
            if (c != ',') return fail(err_peek("expected `,` or `}`"));
            ++pos_;
            skip_ws();
            if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing a value"));
            if (s_[pos_] == '}') return fail(err_peek("trailing comma"));
        }
        if (s_[pos_] != '"') return fail(err_peek("key must be a string"));
        first_.back() = false;
        key.clear();
        TRY(parse_string(key));
        skip_ws();
        colon_pending_ = true;
        return true;
    }

    Status begin_array() override {
        TRY(prepare());
        TRY(enter());
        ++pos_;  // '['
        first_.push_back(true);
        return ok();
    }

    Result<bool> next_element() override {
        skip_ws();
        if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing a list"));
        char c = s_[pos_];
        if (c == ']') {
            ++pos_;
            first_.pop_back();
            --depth_;
            return false;
        }
        if (!first_.back()) {
            if (c != ',') return fail(err_peek("expected `,` or `]`"));
            ++pos_;
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ']') return fail(err_peek("trailing comma"));
        }
        first_.back() = false;
        return true;
    }

    Status skip() override {
        TRY(prepare());
        return parse_value(nullptr, false);
    }

    Result<Value> value() override {
        TRY(prepare());
        Value v;
        TRY(parse_value(&v, false));
        return v;
    }

    std::string error(std::string message) override { return with_position(std::move(message), pos_); }

    std::string trailing_elements(std::size_t) override {
        skip_ws();
        return err_peek("trailing characters");
    }

    Result<Value> document(bool strict) {
        Value v;
        TRY(parse_value(&v, strict));
        TRY(finish());
        return v;
    }

    Status finish() {
        skip_ws();
        if (pos_ < s_.size()) return fail(err_peek("trailing characters"));
        return ok();
    }

private:
    std::string with_position(std::string message, std::size_t index) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
        return message;
    }
    std::string err_here(std::string message) const { return with_position(std::move(message), pos_); }
    std::string err_peek(std::string message) const {
        return with_position(std::move(message), std::min(s_.size(), pos_ + 1));
    }

    void skip_ws() {
        while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
    }

    // Consumes the colon after a key before the key's value is read, so that
    // errors about the key itself point just after it.
    Status prepare() {
        skip_ws();
        if (colon_pending_) {
            colon_pending_ = false;
            if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing an object"));
            if (s_[pos_] != ':') return fail(err_peek("expected `:`"));
            ++pos_;
            skip_ws();
        }
        return ok();
    }

    Status enter() {
        if (++depth_ >= kMaxDepth) return fail(err_peek("recursion limit exceeded"));
        return ok();
    }

    Status ident(std::string_view word) {
        for (char expected : word) {
            if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a value"));
            char c = s_[pos_++];
            if (c != expected) return fail(err_here("expected ident"));
        }
        return ok();
    }

    Result<Number> parse_number() {
        std::size_t start = pos_;
        bool negative = false;
        if (s_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a value"));
        char c = s_[pos_];
        if (c < '0' || c > '9') {
            ++pos_;
            return fail(err_here("invalid number"));
        }
        std::uint64_t significand = 0;
        bool overflow = false;
        std::size_t int_digits_start = pos_;
        if (c == '0') {
            ++pos_;
            if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail(err_peek("invalid number"));
        } else {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                unsigned d = static_cast<unsigned>(s_[pos_] - '0');
                if (significand > (UINT64_MAX - d) / 10) overflow = true;
                else significand = significand * 10 + d;
                ++pos_;
            }
        }
        std::size_t int_digits = pos_ - int_digits_start;
        bool is_float = false;
        long exponent_adjust = static_cast<long>(int_digits) - 1;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            std::size_t frac_start = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == frac_start) {
                if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing a value"));
                return fail(err_peek("invalid number"));
            }
        }
        long exponent = 0;
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            bool exp_negative = false;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
                exp_negative = s_[pos_] == '-';
                ++pos_;
            }
            std::size_t exp_start = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                if (exponent < 100000) exponent = exponent * 10 + (s_[pos_] - '0');
                ++pos_;
            }
            if (pos_ == exp_start) {
                if (pos_ >= s_.size()) return fail(err_peek("EOF while parsing a value"));
                return fail(err_peek("invalid number"));
            }
            if (exp_negative) exponent = -exponent;
        }
        Number n;
        if (!is_float && !overflow) {
            if (!negative) {
                n.type = Number::u64;
                n.u = significand;
                return n;
            }
            if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                n.type = Number::i64;
                n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                              : -static_cast<std::int64_t>(significand);
                return n;
            }
            // "-0" and integers below the i64 range are floats.
        }
        n.type = Number::f64;
        double value = 0;
        auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, value);
        if (ec == std::errc::result_out_of_range) {
            // Tell a number too large from one too small (which is zero).
            long magnitude = exponent_adjust + exponent;
            if (int_digits == 1 && s_[int_digits_start] == '0') magnitude = exponent - 1;
            if (magnitude > 0) return fail(err_here("number out of range"));
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != s_.data() + pos_) {
            return fail(err_here("invalid number"));
        }
        if (std::isinf(value)) return fail(err_here("number out of range"));
        n.f = value;
        return n;
    }

    Status parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            std::size_t run = pos_;
            while (pos_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(s_.data() + run, pos_ - run);
            if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a string"));
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return ok();
            }
            if (c < 0x20) {
                ++pos_;
                return fail(err_here("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (c >= 0x80) {
                std::size_t len = utf8_sequence(s_, pos_);
                if (len == 0) {
                    ++pos_;
                    return fail(err_here("invalid unicode code point"));
                }
                out.append(s_.data() + pos_, len);
                pos_ += len;
                continue;
            }
            // Escape.
            ++pos_;
            if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a string"));
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = TRY(hex4());
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(err_here("lone leading surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a string"));
                        if (s_[pos_] != '\\') {
                            ++pos_;
                            return fail(err_here("unexpected end of hex escape"));
                        }
                        ++pos_;
                        if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a string"));
                        if (s_[pos_] != 'u') {
                            ++pos_;
                            return fail(err_here("unexpected end of hex escape"));
                        }
                        ++pos_;
                        std::uint32_t low = TRY(hex4());
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail(err_here("lone leading surrogate in hex escape"));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8::append(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail(err_here("invalid escape"));
            }
        }
    }

    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) return fail(err_here("EOF while parsing a string"));
            int h = hex_value(s_[pos_++]);
            if (h < 0) return fail(err_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    }

    // Parses any value into *out (or nowhere when out is null). With strict,
    // a key given twice in one object is refused.
    Status parse_value(Value* out, bool strict) {
        Kind kind = TRY(peek());
        switch (kind) {
            case Kind::null:
                TRY(ident("null"));
                if (out) *out = nullptr;
                return ok();
            case Kind::boolean: {
                bool b = TRY(boolean());
                if (out) *out = b;
                return ok();
            }
            case Kind::number: {
                Number n = TRY(parse_number());
                if (out) {
                    if (n.type == Number::u64) *out = n.u;
                    else if (n.type == Number::i64) *out = n.i;
                    else *out = n.f;
                }
                return ok();
            }
            case Kind::string: {
                if (out) {
                    std::string text;
                    TRY(parse_string(text));
                    *out = std::move(text);
                } else {
                    scratch_.clear();
                    TRY(parse_string(scratch_));
                }
                return ok();
            }
            case Kind::array: {
                TRY(begin_array());
                if (out) *out = Value::array();
                for (;;) {
                    bool more = TRY(next_element());
                    if (!more) break;
                    if (out) {
                        out->push_back(nullptr);
                        TRY(parse_value(&out->back(), strict));
                    } else {
                        TRY(parse_value(nullptr, strict));
                    }
                }
                return ok();
            }
            case Kind::object: {
                TRY(begin_object());
                if (out) *out = Value::object();
                std::string key;
                for (;;) {
                    bool more = TRY(next_key(key));
                    if (!more) break;
                    if (out) {
                        auto& obj = out->get_ref<Value::object_t&>();
                        auto [it, inserted] = obj.try_emplace(key, nullptr);
                        if (!inserted) {
                            if (strict) return fail(err_here("duplicate field `" + key + "`"));
                            it->second = nullptr;
                        }
                        TRY(prepare());
                        TRY(parse_value(&it->second, strict));
                    } else {
                        TRY(prepare());
                        TRY(parse_value(nullptr, strict));
                    }
                }
                return ok();
            }
        }
        return ok();
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool colon_pending_ = false;
    std::vector<bool> first_;
    std::string scratch_;
};

// ---------------------------------------------------------------------------
// Reading a parsed value

class ValueReader final : public Reader {
public:
    ValueReader(const Value& root, ReadOptions options) : Reader(options), cur_(&root) {}

    Result<Kind> peek() override {
        if (!cur_) return fail("expected value");
        switch (cur_->type()) {
            case Value::value_t::boolean: return Kind::boolean;
            case Value::value_t::number_integer:
            case Value::value_t::number_unsigned:
            case Value::value_t::number_float: return Kind::number;
            case Value::value_t::string: return Kind::string;
            case Value::value_t::array: return Kind::array;
            case Value::value_t::object: return Kind::object;
            default: return Kind::null;
        }
    }
    Status null() override {
        cur_ = nullptr;
        return ok();
    }
    Result<bool> boolean() override {
        bool b = cur_->get<bool>();
        cur_ = nullptr;
        return b;
    }
    Result<Number> number() override {
        Number n;
        switch (cur_->type()) {
            case Value::value_t::number_unsigned:
                n.type = Number::u64;
                n.u = cur_->get<std::uint64_t>();
                break;
            case Value::value_t::number_integer: {
                std::int64_t i = cur_->get<std::int64_t>();
                if (i >= 0) {
                    n.type = Number::u64;
                    n.u = static_cast<std::uint64_t>(i);
                } else {
                    n.type = Number::i64;
                    n.i = i;
                }
                break;
            }
            default:
                n.type = Number::f64;
                n.f = cur_->get<double>();
        }
        cur_ = nullptr;
        return n;
    }
    Result<std::string> string() override {
        std::string s = cur_->get<std::string>();
        cur_ = nullptr;
        return s;
    }
    Status begin_object() override {
        frames_.push_back(Frame{cur_, cur_->cbegin(), 0});
        cur_ = nullptr;
        return ok();
    }
    Result<bool> next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (f.object_it == f.container->cend()) {
            frames_.pop_back();
            return false;
        }
        key = f.object_it.key();
        cur_ = &f.object_it.value();
        ++f.object_it;
        return true;
    }
    Status begin_array() override {
        frames_.push_back(Frame{cur_, {}, 0});
        cur_ = nullptr;
        return ok();
    }
    Result<bool> next_element() override {
        Frame& f = frames_.back();
        if (f.index >= f.container->size()) {
            frames_.pop_back();
            return false;
        }
        cur_ = &(*f.container)[f.index++];
        return true;
    }
    Status skip() override {
        cur_ = nullptr;
        return ok();
    }
    Result<Value> value() override {
        Value v = *cur_;
        cur_ = nullptr;
        return v;
    }
    std::string error(std::string message) override { return message; }
    std::string trailing_elements(std::size_t) override {
        return "invalid length " + std::to_string(frames_.back().container->size()) +
               ", expected fewer elements in array";
    }

private:
    struct Frame {
        const Value* container;
        Value::const_iterator object_it;
        std::size_t index;
    };
    const Value* cur_;
    std::vector<Frame> frames_;
};

void write_escaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        out.append(s.data() + run, i - run);
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(s, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8
                ++i;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
        ++i;
    }
    out += '"';
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Reader::invalid_type(std::string_view expected) {
    std::string found;
    auto kind = peek();
    if (!kind) return kind.error();
    switch (*kind) {
        case Kind::null:
            if (auto s = null(); !s) return s.error();
            found = "null";
            break;
        case Kind::boolean: {
            auto b = boolean();
            if (!b) return b.error();
            found = *b ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::number: {
            auto n = number();
            if (!n) return n.error();
            found = describe_number(*n);
            break;
        }
        case Kind::string: {
            auto s = string();
            if (!s) return s.error();
            found = "string ";
            // How the messages quote a found string (NUL as \0).
            base::text::append_debug_quote(found, *s, {.nul_as_backslash_zero = true});
            break;
        }
        case Kind::array: found = "sequence"; break;
        case Kind::object: found = "map"; break;
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::invalid_number_type(const Number& found, std::string_view expected) {
    return error("invalid type: " + describe_number(found) + ", expected " + std::string(expected));
}

std::string Reader::invalid_value(const Number& found, std::string_view expected) {
    return error("invalid value: " + describe_number(found) + ", expected " + std::string(expected));
}

namespace detail {

std::string unknown_field_message(std::string_view key, const char* const* keys, std::size_t count) {
    if (count == 0) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + one_of(keys, count);
}

std::string unknown_variant_message(std::string_view value, const char* const* names, std::size_t count) {
    if (count == 0) return "unknown variant `" + std::string(value) + "`, there are no variants";
    return "unknown variant `" + std::string(value) + "`, expected " + one_of(names, count);
}

std::unique_ptr<Reader> text_reader(std::string_view text, ReadOptions options) {
    return std::make_unique<TextReader>(text, options);
}

std::unique_ptr<Reader> value_reader(const Value& value, ReadOptions options) {
    return std::make_unique<ValueReader>(value, options);
}

Status finish_text(Reader& reader) { return static_cast<TextReader&>(reader).finish(); }

}  // namespace detail

Result<Value> parse_strict(std::string_view text) { return TextReader(text, {}).document(true); }

Result<Value> parse_lenient(std::string_view text) { return TextReader(text, {}).document(false); }

std::string dump(const Value& value, Style style, bool final_newline) {
    Writer w(style);
    w.value(value);
    return w.take(final_newline);
}

namespace {

// Lays out shortest round-trip digits the way the stored files print floats:
// plain decimals within a width, exponent form beyond it. `sci` is the
// scientific form from std::to_chars.
std::string layout_float(std::string_view sci, int max_kk, int min_kk) {
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int sci_exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    int length = static_cast<int>(digits.size());
    int kk = sci_exp + 1;     // 10^(kk-1) <= v < 10^kk
    int k = kk - length;      // value = digits * 10^k
    if (0 <= k && kk <= max_kk) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_kk) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (min_kk < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_double(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    return layout_float(std::string_view(buf, static_cast<std::size_t>(end - buf)), 16, -5);
}

std::string format_float(float value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    return layout_float(std::string_view(buf, static_cast<std::size_t>(end - buf)), 13, -6);
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0) {
        if (!first_) out_ += ',';
        if (style_ == Style::pretty) newline_indent();
        first_ = false;
    }
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::number(std::uint64_t v) {
    before_value();
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

void Writer::number(std::int64_t v) {
    before_value();
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

void Writer::number(double v) {
    before_value();
    out_ += format_double(v);
}

void Writer::number(float v) {
    before_value();
    out_ += format_float(v);
}

void Writer::string(std::string_view v) {
    before_value();
    write_escaped(out_, v);
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    ++depth_;
    first_ = true;
}

void Writer::key(std::string_view k) {
    if (!first_) out_ += ',';
    if (style_ == Style::pretty) newline_indent();
    first_ = false;
    write_escaped(out_, k);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    --depth_;
    if (!first_ && style_ == Style::pretty) newline_indent();
    out_ += '}';
    first_ = false;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    ++depth_;
    first_ = true;
}

void Writer::end_array() {
    --depth_;
    if (!first_ && style_ == Style::pretty) newline_indent();
    out_ += ']';
    first_ = false;
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object:
            begin_object();
            for (const auto& [k, item] : v.get_ref<const Value::object_t&>()) {
                key(k);
                value(item);
            }
            end_object();
            break;
        case Value::value_t::array:
            begin_array();
            for (const auto& item : v.get_ref<const Value::array_t&>()) value(item);
            end_array();
            break;
        case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Value::value_t::boolean: boolean(v.get<bool>()); break;
        case Value::value_t::number_integer: number(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: number(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: number(v.get<double>()); break;
        default: null(); break;
    }
}

Status Writer::copy(Reader& r) {
    Kind kind = TRY(r.peek());
    switch (kind) {
        case Kind::null:
            TRY(r.null());
            null();
            return ok();
        case Kind::boolean:
            boolean(TRY(r.boolean()));
            return ok();
        case Kind::number: {
            Number n = TRY(r.number());
            if (n.type == Number::u64) number(n.u);
            else if (n.type == Number::i64) number(n.i);
            else number(n.f);
            return ok();
        }
        case Kind::string:
            string(TRY(r.string()));
            return ok();
        case Kind::array:
            TRY(r.begin_array());
            begin_array();
            for (;;) {
                bool more = TRY(r.next_element());
                if (!more) break;
                TRY(copy(r));
            }
            end_array();
            return ok();
        case Kind::object: {
            TRY(r.begin_object());
            begin_object();
            std::string k;
            for (;;) {
                bool more = TRY(r.next_key(k));
                if (!more) break;
                key(k);
                TRY(copy(r));
            }
            end_object();
            return ok();
        }
    }
    return ok();
}

Status Codec<Raw>::read(Reader& reader, Raw& out) {
    Writer w(Style::compact);
    TRY(w.copy(reader));
    out.text = w.take();
    return ok();
}

void Codec<Raw>::write(Writer& writer, const Raw& value) {
    TextReader check(value.text, {});
    if (!check.skip() || !check.finish()) {
        // Not one complete value: written as null rather than breaking the document.
        writer.null();
        return;
    }
    TextReader reader(value.text, {});
    (void)writer.copy(reader);
}

std::string Writer::take(bool final_newline) {
    if (final_newline) out_ += '\n';
    std::string out = std::move(out_);
    out_.clear();
    depth_ = 0;
    first_ = true;
    after_key_ = false;
    return out;
}

}  // namespace base::json
