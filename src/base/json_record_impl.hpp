#pragma once
// Template part of json_record.hpp; include that header, not this one.

#include <limits>
#include <memory>
#include <string>

namespace base::json {
namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasCodec = requires { Codec<T>::expected(); };

template <class T>
constexpr auto record_desc() {
    return tavlinor_json_record(static_cast<const T*>(nullptr));
}
template <class T>
constexpr auto enum_desc() {
    return tavlinor_json_enum(static_cast<const T*>(nullptr));
}

template <class I>
constexpr const char* integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

// Converts a number to the integer I, or describes why not.
template <class I>
Status integer_from(Reader& r, const Number& n, I& out) {
    if (n.type == Number::f64) return fail(r.invalid_number_type(n, integer_name<I>()));
    if (n.type == Number::u64) {
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return fail(r.invalid_value(n, integer_name<I>()));
        out = static_cast<I>(n.u);
        return ok();
    }
    if constexpr (std::is_unsigned_v<I>) {
        return fail(r.invalid_value(n, integer_name<I>()));
    } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
            return fail(r.invalid_value(n, integer_name<I>()));
        out = static_cast<I>(n.i);
        return ok();
    }
}

std::string unknown_field_message(std::string_view key, const char* const* keys, std::size_t count);
std::string unknown_variant_message(std::string_view value, const char* const* names, std::size_t count);

// Reads text or a value tree through the Reader interface.
std::unique_ptr<Reader> text_reader(std::string_view text, ReadOptions options);
std::unique_ptr<Reader> value_reader(const Value& value, ReadOptions options);
// Fails with "trailing characters at …" when anything but whitespace follows.
Status finish_text(Reader& reader);

template <class R, class Desc>
Status read_record(Reader& r, R& out, const Desc& desc) {
    constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
    const bool all_default = desc.options.all_default;
    Kind kind = TRY(r.peek());
    if (kind == Kind::array) {
        TRY(r.begin_array());
        bool ended = false;
        std::size_t index = 0;
        Status status = ok();
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fld) {
                    if (!status) return;
                    if (!ended) {
                        auto more = r.next_element();
                        if (!more) { status = fail(more.error()); return; }
                        ended = !*more;
                    }
                    if (ended) {
                        if (!(fld.flags & kDefault) && !all_default) {
                            status = fail(r.error("invalid length " + std::to_string(index) +
                                                  ", expected struct " + desc.name + " with " +
                                                  std::to_string(count) +
                                                  (count == 1 ? " element" : " elements")));
                        }
                    } else {
                        status = read(r, out.*(fld.member));
                    }
                    ++index;
                };
                (one(f), ...);
            },
            desc.fields);
        TRY(status);
        if (!ended) {
            bool more = TRY(r.next_element());
            if (more) return fail(r.trailing_elements(count));
        }
        return ok();
    }
    if (kind != Kind::object) return fail(r.invalid_type(std::string("struct ") + desc.name));

    Unknown unknown = desc.options.unknown == Unknown::inherit ? r.options().unknown : desc.options.unknown;
    std::array<bool, count> seen{};
    std::array<const char*, count> keys{};
    std::apply([&](const auto&... f) {
        std::size_t i = 0;
        ((keys[i++] = f.key), ...);
    }, desc.fields);

    TRY(r.begin_object());
    std::string key;
    for (;;) {
        bool more = TRY(r.next_key(key));
        if (!more) break;
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (key == keys[i]) { index = i; break; }
        }
        if (index == count) {
            if (unknown == Unknown::refuse)
                return fail(r.error(unknown_field_message(key, keys.data(), count)));
            TRY(r.skip());
            continue;
        }
        if (seen[index]) return fail(r.error("duplicate field `" + key + "`"));
        seen[index] = true;
        Status status = ok();
        std::size_t i = 0;
        std::apply([&](const auto&... f) {
            auto one = [&](const auto& fld) {
                if (i++ == index) status = read(r, out.*(fld.member));
            };
            (one(f), ...);
        }, desc.fields);
        TRY(status);
    }
    Status status = ok();
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
        auto one = [&](const auto& fld) {
            std::size_t at = i++;
            if (!status || seen[at]) return;
            if ((fld.flags & kDefault) || all_default) return;
            using M = std::remove_cvref_t<decltype(out.*(fld.member))>;
            if constexpr (IsOptional<M>::value) {
                (out.*(fld.member)).reset();
            } else {
                status = fail(r.error(std::string("missing field `") + fld.key + "`"));
            }
        };
        (one(f), ...);
    }, desc.fields);
    return status;
}

template <class R, class Desc>
void write_record(Writer& w, const R& value, const Desc& desc) {
    w.begin_object();
    std::apply([&](const auto&... f) {
        auto one = [&](const auto& fld) {
            const auto& member = value.*(fld.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (IsOptional<M>::value) {
                if ((fld.flags & kSkipIfNone) && !member) return;
            }
            w.key(fld.key);
            write(w, member);
        };
        (one(f), ...);
    }, desc.fields);
    w.end_object();
}

}  // namespace detail

template <class T>
std::string expected_text() {
    if constexpr (detail::HasCodec<T>) return Codec<T>::expected();
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_integral_v<T>) return detail::integer_name<T>();
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, Value>) return "any valid JSON value";
    else if constexpr (detail::IsOptional<T>::value) return "option";
    else if constexpr (detail::IsVector<T>::value) return "a sequence";
    else if constexpr (detail::IsStringMap<T>::value) return "a map";
    else if constexpr (DeclaredRecord<T>) return std::string("struct ") + detail::record_desc<T>().name;
    else if constexpr (DeclaredEnum<T>) return std::string("enum ") + detail::enum_desc<T>().name;
    else static_assert(sizeof(T) == 0, "no JSON reading for this type: declare it or specialise Codec");
}

template <class T>
Status read(Reader& r, T& out) {
    if constexpr (detail::HasCodec<T>) {
        return Codec<T>::read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        Kind k = TRY(r.peek());
        if (k != Kind::boolean) return fail(r.invalid_type("a boolean"));
        out = TRY(r.boolean());
        return ok();
    } else if constexpr (std::is_integral_v<T>) {
        Kind k = TRY(r.peek());
        if (k != Kind::number) return fail(r.invalid_type(detail::integer_name<T>()));
        Number n = TRY(r.number());
        return detail::integer_from<T>(r, n, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        Kind k = TRY(r.peek());
        if (k != Kind::number) return fail(r.invalid_type(expected_text<T>()));
        Number n = TRY(r.number());
        out = n.type == Number::f64 ? static_cast<T>(n.f)
              : n.type == Number::u64 ? static_cast<T>(n.u)
                                      : static_cast<T>(n.i);
        return ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
        Kind k = TRY(r.peek());
        if (k != Kind::string) return fail(r.invalid_type("a string"));
        out = TRY(r.string());
        return ok();
    } else if constexpr (std::is_same_v<T, Value>) {
        out = TRY(r.value());
        return ok();
    } else if constexpr (detail::IsOptional<T>::value) {
        Kind k = TRY(r.peek());
        if (k == Kind::null) {
            TRY(r.null());
            out.reset();
            return ok();
        }
        if (!out) out.emplace();
        return read(r, *out);
    } else if constexpr (detail::IsVector<T>::value) {
        Kind k = TRY(r.peek());
        if (k != Kind::array) return fail(r.invalid_type("a sequence"));
        TRY(r.begin_array());
        out.clear();
        for (;;) {
            bool more = TRY(r.next_element());
            if (!more) break;
            typename T::value_type item{};
            TRY(read(r, item));
            out.push_back(std::move(item));
        }
        return ok();
    } else if constexpr (detail::IsStringMap<T>::value) {
        Kind k = TRY(r.peek());
        if (k != Kind::object) return fail(r.invalid_type("a map"));
        TRY(r.begin_object());
        out.clear();
        std::string key;
        for (;;) {
            bool more = TRY(r.next_key(key));
            if (!more) break;
            typename T::mapped_type item{};
            TRY(read(r, item));
            out.insert_or_assign(key, std::move(item));
        }
        return ok();
    } else if constexpr (DeclaredRecord<T>) {
        return detail::read_record(r, out, detail::record_desc<T>());
    } else if constexpr (DeclaredEnum<T>) {
        constexpr auto desc = detail::enum_desc<T>();
        Kind k = TRY(r.peek());
        if (k != Kind::string) return fail(r.invalid_type(std::string("enum ") + desc.name));
        auto read_text = r.string();
        if (!read_text) return fail(std::move(read_text).error());
        const std::string& text = *read_text;
        for (const auto& [value, name] : desc.items) {
            if (text == name) {
                out = value;
                return ok();
            }
        }
        std::array<const char*, desc.items.size()> names{};
        for (std::size_t i = 0; i < desc.items.size(); ++i) names[i] = desc.items[i].second;
        return fail(r.error(detail::unknown_variant_message(text, names.data(), names.size())));
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type: declare it or specialise Codec");
    }
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (detail::HasCodec<T>) {
        Codec<T>::write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.number(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        w.number(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, float>) {
        w.number(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Value>) {
        w.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v) write(w, *v);
        else w.null();
    } else if constexpr (detail::IsVector<T>::value) {
        w.begin_array();
        using Item = typename T::value_type;
        for (const auto& item : v) write(w, static_cast<const Item&>(item));  // also vector<bool>
        w.end_array();
    } else if constexpr (detail::IsStringMap<T>::value) {
        w.begin_object();
        for (const auto& [key, item] : v) {
            w.key(key);
            write(w, item);
        }
        w.end_object();
    } else if constexpr (DeclaredRecord<T>) {
        detail::write_record(w, v, detail::record_desc<T>());
    } else if constexpr (DeclaredEnum<T>) {
        constexpr auto desc = detail::enum_desc<T>();
        for (const auto& [value, name] : desc.items) {
            if (value == v) {
                w.string(name);
                return;
            }
        }
        w.null();
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing for this type: declare it or specialise Codec");
    }
}

template <class T>
Result<T> from_text(std::string_view text, ReadOptions options) {
    auto reader = detail::text_reader(text, options);
    T out{};
    TRY(read(*reader, out));
    TRY(detail::finish_text(*reader));
    return out;
}

template <class T>
Result<T> from_value(const Value& value, ReadOptions options) {
    auto reader = detail::value_reader(value, options);
    T out{};
    TRY(read(*reader, out));
    return out;
}

template <class T>
std::string to_text(const T& value, Style style, bool final_newline) {
    Writer w(style);
    write(w, value);
    return w.take(final_newline);
}

template <class T>
Raw to_raw(const T& value) {
    return Raw{to_text(value)};
}

template <class T>
Value to_value(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else {
        // Through text: the one writer decides how every type looks.
        return *parse_lenient(to_text(value));
    }
}

}  // namespace base::json
