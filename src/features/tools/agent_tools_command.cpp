// "command" and "process" requests: a shell command line run in the
// workspace with a small fixed environment (not confined to the workspace,
// and the approval object says so), and the actions on a background job of
// the same run.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/uuid.hpp"
#include "base/text.hpp"
#include "features/tools/agent_tools.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCommandOutput = 65'536;
constexpr std::size_t kMaxCommand = 8'192;
constexpr std::size_t kMaxStdin = 4'096;
constexpr std::uint64_t kMaxCursor = 1'048'576;

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::optional<std::uint64_t> integer_in(const Json& value, std::uint64_t lo, std::uint64_t hi) {
    if (!value.is_number_integer()) return std::nullopt;
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
    auto n = value.get<std::uint64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::string home_value() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

Result<std::string> job_id(const Json& value, std::string_view unparsable) {
    if (!value.is_string()) return base::fail("jobId must be a string");
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = base::canonical_uuid(text);
    if (!parsed) return base::fail(std::string(unparsable));
    if (*parsed != text) return base::fail("jobId must be canonical");
    return text;
}

}  // namespace

std::map<std::string, std::string> command_environment() {
    std::map<std::string, std::string> env;
    const std::string home = home_value();
    if (!home.empty()) env["HOME"] = home;
    env["LANG"] = "en_US.UTF-8";
    env["NO_COLOR"] = "1";
    env["TERM"] = "dumb";
    // A HOME that is not valid text contributes nothing to the search path.
    const std::string h = file_text::valid_utf8(home) ? home : std::string();
    std::string path;
    for (const std::string& entry :
         {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), h + "/.cargo/bin", h + "/.local/bin",
          h + "/.bun/bin", h + "/.deno/bin", std::string("/usr/bin"), std::string("/bin"), std::string("/usr/sbin"),
          std::string("/sbin")}) {
        if (entry.starts_with('/')) {
            std::error_code ec;
            if (!fs::is_directory(entry, ec)) continue;
        }
        if (!path.empty()) path += ':';
        path += entry;
    }
    env["PATH"] = path;
    return env;
}

Result<std::pair<Operation, Json>> parse_command(const Json& args, const fs::path& root) {
    const bool is_object = args.is_object();
    const bool has_stdin = is_object && args.contains("stdin");
    const bool has_background = is_object && args.contains("background");
    if (has_stdin && !(args["stdin"] == Json(true) && has_background))
        return base::fail("stdin must be true on a background command, or omitted");
    if (has_background && args["background"] != Json(true)) return base::fail("background must be true or omitted");
    const bool background = has_background;

    std::vector<std::string_view> keys{"command"};
    if (is_object && args.contains("timeout_seconds")) keys.push_back("timeout_seconds");
    if (background) keys.push_back("background");
    if (has_stdin) keys.push_back("stdin");
    TRY(shape(args, keys));

    std::uint64_t timeout = background ? 300 : 120;
    if (args.contains("timeout_seconds")) {
        auto n = integer_in(args["timeout_seconds"], 1, background ? 1800 : 600);
        if (!n)
            return base::fail(background ? "background timeout_seconds must be an integer from 1 to 1800"
                                         : "timeout_seconds must be an integer from 1 to 600");
        timeout = *n;
    }
    const Json& command = args["command"];
    if (!command.is_string()) return base::fail("command must be a string");
    const auto& text = command.get_ref<const std::string&>();
    if (text.size() > kMaxCommand || text.find('\0') != std::string::npos || base::text::trim(text).empty())
        return base::fail("invalid or oversized command");

    auto env = command_environment();
    std::error_code ec;
    fs::path shell = fs::canonical("/bin/sh", ec);
    if (ec) return base::fail(system_text(ec.value()));

    native_command::CommandSpec spec;
    spec.program = shell;
    spec.args = {"-c", text};
    spec.cwd = root;
    spec.env = env;
    spec.timeout = std::chrono::seconds(timeout);
    spec.max_output_bytes = kCommandOutput;

    Json approval = {{"tool", "command"},
                     {"program", shell.string()},
                     {"args", spec.args},
                     {"cwd", root.string()},
                     {"environment", env},
                     {"timeout_seconds", timeout},
                     {"max_output_bytes", kCommandOutput},
                     {"warning",
                      "Shell commands are NOT sandboxed. They can access files outside the workspace and the network "
                      "with this app's OS permissions."}};
    if (!background) return std::pair<Operation, Json>{CommandOp{std::move(spec)}, std::move(approval)};
    approval["background"] = true;
    approval["lifetime"] =
        "Current native run only; automatically cancelled on run termination. No detach or partial output streaming.";
    if (has_stdin)
        approval["stdin"] = "Enabled: later same-run process.write requires exact fresh approval; no PTY; EOF is permanent.";
    return std::pair<Operation, Json>{ProcessStartOp{std::move(spec), has_stdin}, std::move(approval)};
}

Result<std::pair<Operation, Json>> parse_process(const Json& args, std::optional<std::uint64_t> read_budget) {
    if (args.is_object() && args.contains("action") && args["action"] == Json("write")) {
        TRY(shape(args, {"action", "jobId", "data", "eof"}));
        std::string id = TRY(job_id(args["jobId"], "invalid jobId"));
        if (!args["data"].is_string()) return base::fail("data must be UTF-8 text");
        if (!args["eof"].is_boolean()) return base::fail("eof must be boolean");
        const auto& data = args["data"].get_ref<const std::string&>();
        const bool eof = args["eof"].get<bool>();
        if (data.size() > kMaxStdin || (data.empty() && !eof))
            return base::fail("stdin data must be <=4096 bytes; empty requires EOF");
        Json approval = {{"tool", "process"},
                         {"action", "write"},
                         {"jobId", id},
                         {"data", data},
                         {"eof", eof},
                         {"scope", "current run only"},
                         {"warning",
                          "Input may cause commands, commits or other side effects. Exact input approval is required. "
                          "Partial or uncertain writes must not be retried automatically."}};
        return std::pair<Operation, Json>{ProcessWriteOp{id, data, eof}, std::move(approval)};
    }

    const bool paged = args.is_object() && (args.contains("stream") || args.contains("offset"));
    ProcessInspectOp op;
    if (!paged) {
        TRY(shape(args, {"action", "jobId"}));
    } else {
        std::vector<std::string_view> keys{"action", "jobId", "stream", "offset"};
        if (args.contains("max_bytes")) keys.push_back("max_bytes");
        TRY(shape(args, keys));
        op.max_bytes = read_budget ? 16 : 256;
        if (args.contains("max_bytes")) {
            auto n = integer_in(args["max_bytes"], 1, 256);
            if (!n) return base::fail("max_bytes must be 1..256");
            op.max_bytes = *n;
        }
        if (args["action"] != Json("poll")) return base::fail("Partial output requires action=poll");
        if (args["stream"] != Json("stdout") && args["stream"] != Json("stderr"))
            return base::fail("stream must be stdout or stderr");
        auto cursor = integer_in(args["offset"], 0, kMaxCursor);
        if (!cursor) return base::fail("Invalid output byte cursor");
        op.stream = args["stream"].get<std::string>();
        op.offset = *cursor;
    }
    const Json& action = args["action"];
    if (action != Json("poll") && action != Json("status") && action != Json("cancel"))
        return base::fail("unsupported process action");
    op.action = action.get<std::string>();
    op.job_id = TRY(job_id(args["jobId"], "jobId must be an exact native UUID"));

    Json approval = {{"tool", "process"},
                     {"action", op.action},
                     {"jobId", op.job_id},
                     {"scope", "current native run only"},
                     {"poll_wait_seconds", op.action == "status" ? 0 : 1}};
    if (op.stream) {
        approval["stream"] = *op.stream;
        approval["offset"] = op.offset;
        approval["max_page_bytes"] = op.max_bytes;
    }
    return std::pair<Operation, Json>{std::move(op), std::move(approval)};
}

}  // namespace native_agent_tools
