#include "platform/fs/user_dirs.hpp"

#include <cstdlib>
#include <fstream>

namespace platform::fs {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Reads one entry of user-dirs.dirs: KEY="$HOME/Folder" or KEY="/abs/path".
std::string from_user_dirs(const std::string& home, std::string_view key) {
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() || config.front() != '/') config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME/")) return home + value.substr(5);
        if (value.starts_with("/")) return value;
    }
    return {};
}

}  // namespace

Result<std::string> user_folder(std::string_view label) {
    bool docs = label == "documents";
    if (!docs && label != "downloads") return base::fail("Only Documents/Downloads folders are supported");
    std::string home = env("HOME");
    if (home.empty() || home.front() != '/')
        return base::fail(docs ? "Cannot resolve the user's Documents folder: HOME is not set"
                               : "Cannot resolve the user's Downloads folder: HOME is not set");
    std::string found = from_user_dirs(home, docs ? "XDG_DOCUMENTS_DIR" : "XDG_DOWNLOAD_DIR");
    if (!found.empty()) return found;
    return home + (docs ? "/Documents" : "/Downloads");
}

}  // namespace platform::fs
