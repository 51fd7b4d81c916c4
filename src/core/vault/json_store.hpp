#pragma once
// Whole-file JSON stores in the vault. A missing file reads as the record's
// default; a file that does not parse is never changed and is copied aside
// once as "<name>.damaged"; a write goes to "<name>.tmp", reaches the disk and
// is renamed over the store, so the previous content survives any failure.
// Callers serialise access to each store themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace json_store {

// The last name of `path` as text (invalid UTF-8 replaced); empty when the path
// has no final name ("/", "a/..").
std::string file_name(const std::filesystem::path& path);

// `path`'s name followed by `suffix`, in the same folder.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// Copies `bytes` to the ".damaged" sibling of `path` unless something already
// exists under that name, so the first damaged version is the one kept.
// Returns the copy's path; a failure to copy is ignored.
std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes);

namespace detail {
// The file's bytes, nothing when it does not exist, or "Cannot read {name}: {error}".
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// Keeps the damaged copy and forms the refusal message.
std::string damaged(const std::filesystem::path& path, std::string_view bytes,
                    std::string_view parse_error);
}  // namespace detail

// Reads the store at `path` as a T (a declared record or any type the record
// layer reads).
template <class T>
Result<T> read(const std::filesystem::path& path) {
    auto bytes = TRY(detail::read_bytes(path));
    if (!bytes) return T{};
    auto parsed = base::json::from_text<T>(*bytes);
    if (!parsed) return base::fail(detail::damaged(path, *bytes, parsed.error()));
    return parsed;
}

// Replaces the store at `path` with `bytes`. Errors are the operating system's
// text alone; a temporary file left by a failure is overwritten next time.
Status write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace json_store
