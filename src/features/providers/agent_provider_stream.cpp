// Reading a model reply line by line while it arrives: server-sent event
// chunks or JSON lines, reported to the sinks as accumulated texts, and at
// the end one body in the shape parse_completion reads.

#include <cstring>

#include "features/providers/api/agent_provider.hpp"
#include "base/text.hpp"

namespace native_agent_provider {

namespace {

// Parses one JSON value without exceptions; discarded on any error.
Json parse_quiet(std::string_view s) {
    return Json::parse(s.begin(), s.end(), nullptr, false);
}

}  // namespace

void StreamLines::feed(const std::string& buffer, const TextSink& delta, const TextSink* think) {
    // Only the tail after the last complete line is ever scanned again.
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    while (consumed_ < size) {
        const void* nl = std::memchr(data + consumed_, '\n', size - consumed_);
        if (!nl) return;
        std::size_t end = static_cast<const char*>(nl) - data;
        std::string_view line(data + consumed_, end - consumed_);
        consumed_ = end + 1;
        if (line.size() >= 5 && line.substr(0, 5) == "data:")
            event_line(line, delta, think);
        else
            plain_line(line, delta, think);
    }
}

void StreamLines::event_line(std::string_view line, const TextSink& delta, const TextSink* think) {
    std::string_view payload = base::text::trim_ascii(line.substr(5), base::text::Ascii::html);
    if (finish_state_ == Finish::Plain) finish_state_ = Finish::EventsWithoutReason;
    if (payload.empty() || payload.front() != '{') {
        // Neither the end marker nor an empty payload can hold a chunk; any
        // other non-object value would have no "choices" either.
        return;
    }
    Json chunk = parse_quiet(payload);
    if (!chunk.is_object()) return;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    const Json& choice = (*choices)[0];
    if (!choice.is_object()) return;
    auto d = choice.find("delta");
    if (d != choice.end() && d->is_object()) {
        auto c = d->find("content");
        if (c != d->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
            content_ += c->get_ref<const std::string&>();
            if (delta) delta(content_);
        }
        auto r = d->find("reasoning_content");
        if (r != d->end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
            reasoning_ += r->get_ref<const std::string&>();
            if (think && *think) (*think)(reasoning_);
        }
    }
    auto f = choice.find("finish_reason");
    if (f != choice.end() && f->is_string()) {
        finish_reason_ = f->get<std::string>();
        finish_state_ = Finish::EventsWithReason;
    }
}

void StreamLines::plain_line(std::string_view line, const TextSink& delta, const TextSink* think) {
    Json value = parse_quiet(line);
    if (value.is_object()) {
        auto d = value.find("delta");
        if (d != value.end() && d->is_string()) {
            content_ += d->get_ref<const std::string&>();
            if (delta) delta(content_);
            return;
        }
        auto t = value.find("think");
        if (t != value.end() && t->is_string()) {
            reasoning_ += t->get_ref<const std::string&>();
            if (think && *think) (*think)(reasoning_);
            return;
        }
        auto w = value.find("warming");
        if (w != value.end() && w->is_boolean() && w->get<bool>()) {
            if (delta) delta(kWarmingSentinel);
            return;
        }
    }
    if (!base::text::is_blank_ascii(line, base::text::Ascii::html)) last_line_.assign(line);
}

std::string StreamLines::finish(const std::string& buffer) && {
    if (finish_state_ == Finish::Plain) {
        std::string_view rest = consumed_ < buffer.size() ? std::string_view(buffer).substr(consumed_) : std::string_view{};
        if (!base::text::is_blank_ascii(rest, base::text::Ascii::html)) return std::string(rest);
        return std::move(last_line_);
    }
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = std::move(content_);
    Json choice = Json::object();
    choice["finish_reason"] = finish_state_ == Finish::EventsWithReason ? Json(finish_reason_) : Json(nullptr);
    choice["message"] = std::move(message);
    Json body = Json::object();
    body["choices"] = Json::array({std::move(choice)});
    try {
        return body.dump();
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace native_agent_provider
