// Reading exactly one directive from a chat-completions reply. Local models
// drift from the strict JSON form, so a fixed set of tolerated forms is read
// as well; anything else becomes an "invalid" directive whose text tells the
// model how to answer instead.

#include <string>
#include <vector>

#include "features/providers/api/agent_provider.hpp"
#include "features/providers/api/text.hpp"
#include "core/tools/tool_names.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace native_agent_provider {

namespace {

using providers::text::first_chars;
using base::utf8::next_code_point;
using providers::text::parse_json;
using providers::text::parse_json_prefix;

constexpr std::string_view kThinkEnd = "</think>";
constexpr std::string_view kChannelEnd = "<channel|>";
constexpr std::string_view kGemmaStart = "<|tool_call>call:";
constexpr std::string_view kGemmaEnd = "<tool_call|>";
constexpr std::string_view kGemmaQuote = "<|\"|>";
constexpr std::string_view kFence = "```";

constexpr const char* kNeedsObject = "the reply must be one JSON object";
constexpr const char* kFinalNeedsText = "a final answer needs \"text\"";
constexpr const char* kHint = "use {\"type\":\"final\",\"text\":...} or {\"type\":\"tool\",\"tool\":...,\"args\":{...}}";

bool is_tool(std::string_view name) { return native_agent_core::is_supported_tool_name(name); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_word(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_'; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// Bare keys of the Gemma argument form: a key may follow "{" or "," with
// white space between.
std::string quote_gemma_keys(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    bool in_string = false, escape = false, expect_key = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (in_string) {
            out.push_back(c);
            ++i;
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            out.push_back(c);
            ++i;
            in_string = true;
            expect_key = false;
            continue;
        }
        if (c == ',' || c == '{') {
            out.push_back(c);
            ++i;
            expect_key = true;
            continue;
        }
        if (expect_key) {
            if (ascii_alpha(c) || c == '_') {
                std::size_t j = i;
                while (j < s.size() && ascii_word(s[j])) ++j;
                out.push_back('"');
                out.append(s.substr(i, j - i));
                out.push_back('"');
                i = j;
                expect_key = false;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x80) {
                out.push_back(c);
                ++i;
                if (!base::text::is_ascii_space(c, base::text::Ascii::c_space)) expect_key = false;
                continue;
            }
            std::size_t j = i;
            char32_t cp = next_code_point(s, j);
            out.append(s.substr(i, j - i));
            i = j;
            if (!base::text::is_white_space(cp)) expect_key = false;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// Bare keys of a descriptor line: a word is quoted only between "{" or ","
// and ":".
std::string quote_descriptor_keys(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t i = 0;
    auto last_written = [&]() -> char {
        for (std::size_t k = out.size(); k > 0; --k)
            if (!base::text::is_ascii_space(out[k - 1], base::text::Ascii::c_space)) return out[k - 1];
        return '\0';
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            out.push_back(c);
            ++i;
            while (i < s.size()) {
                char d = s[i++];
                out.push_back(d);
                if (d == '\\') {
                    if (i < s.size()) out.push_back(s[i++]);
                } else if (d == '"') {
                    break;
                }
            }
            continue;
        }
        if (ascii_alpha(c) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && ascii_word(s[j])) ++j;
            std::size_t k = j;
            while (k < s.size() && base::text::is_ascii_space(s[k], base::text::Ascii::c_space)) ++k;
            char before = last_written();
            bool key = (before == '{' || before == ',') && k < s.size() && s[k] == ':';
            if (key) out.push_back('"');
            out.append(s.substr(i, j - i));
            if (key) out.push_back('"');
            i = j;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string_view strip_backquotes(std::string_view s, bool front) {
    if (front)
        while (!s.empty() && s.front() == '`') s.remove_prefix(1);
    while (!s.empty() && s.back() == '`') s.remove_suffix(1);
    return s;
}

std::string newline_escaped(std::string_view s) {
    return replace_all(replace_all(s, "\r\n", "\\n"), "\n", "\\n");
}

}  // namespace

Json invalid_directive(std::string message) {
    Json d = Json::object();
    d["type"] = "invalid";
    d["error"] = std::move(message);
    return d;
}

Result<Json> parse_native_directive(const Json& value) {
    if (!value.is_object()) return base::fail(kDirectiveNotObject);
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return base::fail(kDirectiveMalformed);
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "final") {
        auto text = value.find("text");
        if (value.size() == 2 && text != value.end() && text->is_string()) return value;
    } else if (kind == "tool") {
        auto tool = value.find("tool");
        auto args = value.find("args");
        if (value.size() == 3 && tool != value.end() && tool->is_string() &&
            is_tool(tool->get_ref<const std::string&>()) && args != value.end() && args->is_object())
            return value;
    } else if (kind == "report") {
        auto text = value.find("text");
        if (value.size() == 2 && text != value.end() && text->is_string()) {
            const auto& t = text->get_ref<const std::string&>();
            if (t.size() <= 256 && !base::text::trim(t).empty() && t.find('\0') == std::string::npos)
                return value;
        }
    }
    return base::fail(kDirectiveMalformed);
}

Json usable_directive(const Json& value) {
    if (parse_native_directive(value)) return value;
    if (!value.is_object()) return invalid_directive(kNeedsObject);
    auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "final") {
            auto text = value.find("text");
            if (text != value.end() && text->is_string())
                return Json{{"type", "final"}, {"text", *text}};
            return invalid_directive(kFinalNeedsText);
        }
        if (kind == "tool") {
            auto tool = value.find("tool");
            std::string name = tool != value.end() && tool->is_string() ? tool->get<std::string>() : "";
            if (is_tool(name)) {
                auto args = value.find("args");
                if (args != value.end() && args->is_object())
                    return Json{{"type", "tool"}, {"tool", name}, {"args", *args}};
                return invalid_directive(name + " needs \"args\" as an object");
            }
            return invalid_directive("there is no tool named \"" + std::string(first_chars(name, 40)) +
                                     "\"; use one of the canonical tools (calendar_feed reads the user's schedule)");
        }
    }
    return invalid_directive(kHint);
}

std::string_view after_thought(std::string_view text) {
    auto think = text.rfind(kThinkEnd);
    auto channel = text.rfind(kChannelEnd);
    std::size_t start = 0;
    bool found = false;
    if (think != std::string_view::npos) {
        start = think + kThinkEnd.size();
        found = true;
    }
    if (channel != std::string_view::npos) {
        std::size_t end = channel + kChannelEnd.size();
        if (!found || end > start) start = end;
        found = true;
    }
    return base::text::trim(found ? text.substr(start) : text);
}

std::optional<Result<Json>> gemma_tool_call(std::string_view text) {
    auto start = text.find(kGemmaStart);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view call = text.substr(start + kGemmaStart.size());
    auto end = call.find(kGemmaEnd);
    if (end != std::string_view::npos) call = call.substr(0, end);
    call = base::text::trim(call);
    auto brace = call.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    std::string name(base::text::trim(call.substr(0, brace)));
    std::string args = quote_gemma_keys(replace_all(call.substr(brace), kGemmaQuote, "\""));
    auto parsed = parse_json(args);
    if (!parsed) return Result<Json>(base::fail(kGemmaUnreadable));
    return Result<Json>(Json{{"type", "tool"}, {"tool", name}, {"args", std::move(*parsed)}});
}

std::optional<Json> fenced_directive(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
        auto open = text.find(kFence, pos);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t after = open + kFence.size();
        auto nl = text.find('\n', after);
        std::size_t body_start = nl == std::string_view::npos ? after : nl + 1;
        auto close = text.find(kFence, body_start);
        if (close == std::string_view::npos) return std::nullopt;
        auto parsed = parse_json(base::text::trim(text.substr(body_start, close - body_start)));
        if (parsed && parsed->is_object()) {
            auto type = parsed->find("type");
            if (type != parsed->end() && type->is_string() && (*type == "final" || *type == "tool"))
                return std::move(*parsed);
        }
        pos = close + kFence.size();
    }
}

std::optional<Json> descriptor_call(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = base::text::trim(text.substr(0, colon));
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    if (!is_tool(name)) return std::nullopt;
    std::string_view args = base::text::trim(strip_backquotes(base::text::trim(text.substr(colon + 1)), false));
    if (args.empty() || args.front() != '{' || args.back() != '}') return std::nullopt;
    auto parsed = parse_json(quote_descriptor_keys(args));
    if (!parsed) return std::nullopt;
    Json candidate{{"type", "tool"}, {"tool", std::string(name)}, {"args", std::move(*parsed)}};
    if (!parse_native_directive(candidate)) return std::nullopt;
    return candidate;
}

namespace {

std::optional<std::string> repair_pass(std::string_view span, bool lenient) {
    std::string out;
    out.reserve(span.size() + 8);
    std::vector<char> stack;
    bool in_string = false;
    for (std::size_t i = 0; i < span.size(); ++i) {
        char c = span[i];
        if (in_string) {
            if (c == '\\') {
                out.push_back(c);
                if (i + 1 < span.size()) out.push_back(span[++i]);
            } else if (c == '"') {
                out.push_back(c);
                in_string = false;
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                // dropped
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c == '\\') {
            out.push_back(c);
            if (i + 1 < span.size()) out.push_back(span[++i]);
        } else if (c == '{' || c == '[') {
            out.push_back(c);
            stack.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
            if (lenient) {
                if (stack.empty() || stack.back() != c) continue;
                stack.pop_back();
                out.push_back(c);
            } else {
                while (true) {
                    if (stack.empty()) return std::nullopt;
                    char top = stack.back();
                    stack.pop_back();
                    out.push_back(top);
                    if (top == c) break;
                }
            }
        } else {
            out.push_back(c);
        }
    }
    if (in_string) return std::nullopt;
    while (!stack.empty()) {
        out.push_back(stack.back());
        stack.pop_back();
    }
    return out;
}

}  // namespace

std::optional<Json> repaired_directive(std::string_view text) {
    auto open = text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = text.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view span = text.substr(open, close - open + 1);
    for (bool lenient : {false, true}) {
        auto repaired = repair_pass(span, lenient);
        if (!repaired) continue;
        auto parsed = parse_json(*repaired);
        if (parsed && parse_native_directive(*parsed)) return std::move(*parsed);
    }
    return std::nullopt;
}

Result<Json> parse_completion(std::string_view body) {
    auto root = parse_json(body);
    if (!root) return base::fail(kNotJson);
    const Json* choices = root->is_object() && root->contains("choices") ? &(*root)["choices"] : nullptr;
    if (!choices || !choices->is_array()) return base::fail(kNoChoices);
    if (choices->size() != 1) return base::fail(kNotOneChoice);
    const Json& choice = (*choices)[0];
    if (!choice.is_object()) return base::fail(kNotFinished);
    auto finish = choice.find("finish_reason");
    if (finish == choice.end() || !finish->is_string() || *finish != "stop") return base::fail(kNotFinished);
    auto message = choice.find("message");
    if (message == choice.end()) return base::fail(kNoMessage);
    if (message->is_object()) {
        auto calls = message->find("tool_calls");
        if (calls != message->end() && !calls->is_null() && !(calls->is_array() && calls->empty()))
            return base::fail(kProviderToolCalls);
    }
    if (!message->is_object() || !message->contains("content") || !(*message)["content"].is_string())
        return base::fail(kNoText);
    const std::string& reply = (*message)["content"].get_ref<const std::string&>();

    std::string_view visible = after_thought(reply);

    if (auto gemma = gemma_tool_call(visible)) {
        if (!*gemma) return base::fail(gemma->error());
        return usable_directive(**gemma);
    }
    if (auto fenced = fenced_directive(visible)) return usable_directive(*fenced);
    if (auto descriptor = descriptor_call(visible)) return std::move(*descriptor);

    std::string_view candidate = visible;
    {
        std::string_view inner;
        bool has_inner = false;
        if (visible.size() >= 7 && visible.substr(0, 7) == "```json") {
            inner = visible.substr(7);
            has_inner = true;
        } else if (visible.size() >= 3 && visible.substr(0, 3) == kFence) {
            inner = visible.substr(3);
            has_inner = true;
        }
        if (has_inner && inner.size() >= 3 && inner.substr(inner.size() - 3) == kFence)
            candidate = base::text::trim(inner.substr(0, inner.size() - 3));
    }

    auto first = parse_json(candidate);
    if (first) return usable_directive(*first);
    if (auto escaped = parse_json(newline_escaped(candidate))) return usable_directive(*escaped);
    const std::string& reader_error = first.error();

    if (visible.find("\"tool\"") != std::string_view::npos && visible.find("\"args\"") != std::string_view::npos) {
        auto brace = visible.find('{');
        if (brace != std::string_view::npos) {
            auto value = parse_json_prefix(visible.substr(brace));
            if (value && parse_native_directive(*value)) return std::move(*value);
        }
        if (auto repaired = repaired_directive(visible)) return std::move(*repaired);
        return invalid_directive(reader_error);
    }
    if (candidate.empty() || candidate.front() == '{') return invalid_directive("not valid JSON: " + reader_error);
    return usable_directive(Json{{"type", "final"}, {"text", std::string(visible)}});
}

}  // namespace native_agent_provider
