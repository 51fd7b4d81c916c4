#include "features/tools/agent_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "features/workspace_files/api/file_text.hpp"

namespace native_agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidHostTurn = "invalid host turn";
constexpr std::string_view kNotDirectory = "native workspace is not a directory";
constexpr std::string_view kUnsafeRoot = "native workspace must be owned by the user and not writable by others";
constexpr std::string_view kUnsupported = "unsupported NativeOnly tool";
constexpr std::string_view kArgsObject = "tool arguments must be an object";
constexpr std::string_view kArgsShape = "unexpected or missing tool arguments";
constexpr std::string_view kPathString = "path must be a string";
constexpr std::string_view kInvalidPath = "invalid relative path";
constexpr std::string_view kOutsidePath = "path must stay inside the native workspace";
constexpr std::string_view kPositive = "read offset/limit must be positive integers";

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

bool is_lower_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<std::pair<Operation, Json>> parse_write(const Json& args, const fs::path& root, std::string_view turn) {
    std::vector<std::string_view> keys{"path", "content"};
    const bool guarded = args.is_object() && args.contains("expected_sha256");
    if (guarded) keys.push_back("expected_sha256");
    TRY(shape(args, keys));
    std::string path = TRY(relative(args["path"]));
    const Json& content = args["content"];
    if (!content.is_string()) return base::fail("content must be UTF-8 text");
    const auto& text = content.get_ref<const std::string&>();
    if (text.size() > kMaxReadFileBytes) return base::fail("content exceeds 700 KiB");
    if (guarded) {
        auto [op, approval] = TRY(change(root, turn, path, args["expected_sha256"], WholeFileRewrite{text}));
        return std::pair<Operation, Json>{std::move(op), std::move(approval)};
    }
    if (text.size() > kMaxCreateBytes) return base::fail("content exceeds 64 KiB");
    Json approval = {{"tool", "write"}, {"workspace", root.string()}, {"path", path}, {"content", text},
                     {"mode", "create_only_no_overwrite"}};
    return std::pair<Operation, Json>{WriteOp{path, text}, std::move(approval)};
}

Result<std::pair<Operation, Json>> parse_edit(const Json& args, const fs::path& root, std::string_view turn) {
    std::vector<std::string_view> keys{"path", "expected_sha256", "old_text", "new_text"};
    if (args.is_object() && args.contains("replace_all")) keys.push_back("replace_all");
    TRY(shape(args, keys));
    if (!args["old_text"].is_string()) return base::fail("old_text must be a string");
    if (!args["new_text"].is_string()) return base::fail("new_text must be a string");
    const auto& old_text = args["old_text"].get_ref<const std::string&>();
    const auto& new_text = args["new_text"].get_ref<const std::string&>();
    if (old_text.empty())
        return base::fail("old_text must not be empty; to replace a whole file use write with expected_sha256");
    if (old_text.size() > kMaxEditText || new_text.size() > kMaxEditText) return base::fail("edit text exceeds 64 KiB");
    bool replace_all = false;
    if (args.contains("replace_all")) {
        if (!args["replace_all"].is_boolean()) return base::fail("replace_all must be true or false");
        replace_all = args["replace_all"].get<bool>();
    }
    std::string path = TRY(relative(args["path"]));
    Change requested = replace_all ? Change{ReplaceAll{old_text, new_text}} : Change{SingleExactReplace{old_text, new_text}};
    auto [op, approval] = TRY(change(root, turn, path, args["expected_sha256"], requested));
    return std::pair<Operation, Json>{std::move(op), std::move(approval)};
}

}  // namespace

std::string sha256(std::string_view bytes) { return file_text::sha256_hex(bytes); }

Status check_root(const fs::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return base::fail(system_text(errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(std::string(kNotDirectory));
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return base::fail(std::string(kUnsafeRoot));
    return {};
}

Status shape(const Json& args, const std::vector<std::string_view>& keys) {
    if (!args.is_object()) return base::fail(std::string(kArgsObject));
    if (args.size() != keys.size()) return base::fail(std::string(kArgsShape));
    for (auto key : keys)
        if (!args.contains(key)) return base::fail(std::string(kArgsShape));
    return {};
}

Result<std::string> relative(const Json& value) {
    if (!value.is_string()) return base::fail(std::string(kPathString));
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 4096 || text.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos)
        return base::fail(std::string(kInvalidPath));
    if (text.front() == '/') return base::fail(std::string(kOutsidePath));
    // Repeated and trailing separators and inner "." vanish; a leading "."
    // and any ".." leave the plain-name form and are refused.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty() || first) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part == "." && first) return base::fail(std::string(kOutsidePath));
        first = false;
        if (part.empty() || part == ".") {
            if (slash == std::string_view::npos) break;
            continue;
        }
        if (part == "..") return base::fail(std::string(kOutsidePath));
        parts.push_back(part);
        if (slash == std::string_view::npos) break;
    }
    if (parts.empty()) return base::fail(std::string(kOutsidePath));
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

Result<std::uint64_t> positive(const Json* value, std::uint64_t fallback) {
    if (value == nullptr) return fallback;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() >= 1) return value->get<std::uint64_t>();
    if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() >= 1)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return base::fail(std::string(kPositive));
}

Result<std::pair<ReadPage, Json>> ReadPage::parse(const Json& args, const std::string& root,
                                                  std::optional<std::uint64_t> budget) {
    if (!args.is_object()) return base::fail("read arguments must be an object");
    bool keys_ok = args.contains("path");
    for (const auto& [key, _] : args.items())
        keys_ok = keys_ok && (key == "path" || key == "offset" || key == "limit" || key == "expected_sha256");
    if (!keys_ok) return base::fail("read accepts path, offset, limit and expected_sha256 only");
    ReadPage page;
    if (budget) {
        if (*budget < 64 || *budget > 65536) return base::fail("Invalid host read page budget");
        page.paged = true;
        page.page_budget = budget;
    } else {
        page.paged = args.contains("offset") || args.contains("limit");
    }
    auto field = [&](const char* key) -> const Json* { return args.contains(key) ? &args[key] : nullptr; };
    page.offset = TRY(positive(field("offset"), 1));
    page.limit = TRY(positive(field("limit"), page.paged ? 40 : kMaxReadOffset));
    if (page.offset > kMaxReadOffset || (args.contains("limit") && page.limit > kMaxReadLimit))
        return base::fail("read offset exceeds file bound or limit exceeds 200 lines");
    if (args.contains("expected_sha256")) {
        const Json& hash = args["expected_sha256"];
        if (!hash.is_string()) return base::fail("expected_sha256 must be a string");
        if (!is_lower_hex64(hash.get<std::string>())) return base::fail("expected_sha256 must be 64 lowercase hex digits");
        page.expected_sha256 = hash.get<std::string>();
    }
    if (page.offset > 1 && !page.expected_sha256)
        return base::fail("Continuation read requires expected_sha256 from the prior page");
    page.path = TRY(relative(args["path"]));

    Json approval = {{"tool", "read"},
                     {"workspace", root},
                     {"path", page.path},
                     {"offset", page.offset},
                     {"limit", page.paged ? Json(page.limit) : Json(nullptr)},
                     {"expected_sha256", page.expected_sha256 ? Json(*page.expected_sha256) : Json(nullptr)},
                     {"line_numbering", "1-based; complete lines only"},
                     {"max_file_bytes", 65536},
                     {"max_page_encoded_bytes", page.page_budget ? Json(*page.page_budget) : Json(nullptr)}};
    return std::pair<ReadPage, Json>{std::move(page), std::move(approval)};
}

Result<PreparedNativeTool> prepare_native_tool_with_read_budget(const fs::path& root_in, std::string_view host_turn,
                                                                std::string_view tool, const Json& args,
                                                                std::optional<std::uint64_t> read_budget) {
    if (host_turn.empty() || host_turn.size() > 128) return base::fail(std::string(kInvalidHostTurn));
    std::error_code ec;
    fs::path root = fs::canonical(root_in, ec);
    if (ec) return base::fail(system_text(ec.value()));
    TRY(check_root(root));

    PreparedNativeTool prepared;
    if (tool == "read") {
        auto [page, approval] = TRY(ReadPage::parse(args, root.string(), read_budget));
        prepared.operation_ = std::move(page);
        prepared.approval_ = std::move(approval);
    } else if (tool == "write" || tool == "edit" || tool == "command" || tool == "process") {
        auto parsed = tool == "write"   ? parse_write(args, root, host_turn)
                      : tool == "edit"  ? parse_edit(args, root, host_turn)
                      : tool == "command" ? parse_command(args, root)
                                          : parse_process(args, read_budget);
        if (!parsed) return std::unexpected(parsed.error());
        prepared.operation_ = std::move(parsed->first);
        prepared.approval_ = std::move(parsed->second);
    } else {
        return base::fail(std::string(kUnsupported));
    }

    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return base::fail(system_text(errno));
    prepared.root_ = std::move(root);
    prepared.root_device_ = static_cast<std::int64_t>(st.st_dev);
    prepared.root_inode_ = static_cast<std::uint64_t>(st.st_ino);
    prepared.host_turn_ = std::string(host_turn);
    prepared.deadline_ = base::mono_now() + kApprovalWindow;
    return prepared;
}

native_action_resources::Scope PreparedNativeTool::resources() const {
    auto file_scope = [&](const std::string& path) { return native_action_resources::Scope::file(root_ / path); };
    if (auto* read = std::get_if<ReadPage>(&operation_)) return file_scope(read->path);
    if (auto* write = std::get_if<WriteOp>(&operation_)) return file_scope(write->path);
    if (auto* edit = std::get_if<EditOp>(&operation_)) return file_scope(edit->path);
    return native_action_resources::Scope::catch_all();
}

}  // namespace native_agent_tools
