#pragma once
// Request records that many commands of different features share. A record
// of one feature's own lives in that feature's folder; these are the shapes
// the contract gives to whole families of rows (every cancel binds `Nonce`).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace ipc::requests {

struct Nonce {
    std::string nonce;
};
TAVLINOR_RECORD(Nonce, json::field("nonce", &Self::nonce));

struct Id {
    std::string id;
};
TAVLINOR_RECORD(Id, json::field("id", &Self::id));

struct RunId {
    std::string run_id;
};
TAVLINOR_RECORD(RunId, json::field("runId", &Self::run_id));

struct SessionId {
    std::string session_id;
};
TAVLINOR_RECORD(SessionId, json::field("sessionId", &Self::session_id));

// A screen point given as [x, y], two whole numbers 0 ..= 4294967295.
struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

}  // namespace ipc::requests

template <>
struct base::json::Codec<ipc::requests::Point> {
    static std::string expected() { return "a point [x, y]"; }
    static Status read(Reader& reader, ipc::requests::Point& out) {
        Kind kind = TRY(reader.peek());
        if (kind != Kind::array) return base::fail(reader.invalid_type(expected()));
        std::vector<std::uint32_t> values;
        TRY(base::json::read(reader, values));
        if (values.size() != 2)
            return base::fail(reader.error("invalid length " + std::to_string(values.size()) +
                                           ", expected a point [x, y] of 2 elements"));
        out = {values[0], values[1]};
        return base::ok();
    }
    static void write(Writer& writer, const ipc::requests::Point& value) {
        writer.begin_array();
        writer.number(static_cast<std::uint64_t>(value.x));
        writer.number(static_cast<std::uint64_t>(value.y));
        writer.end_array();
    }
};
