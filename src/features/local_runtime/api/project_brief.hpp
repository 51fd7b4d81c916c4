#pragma once
// The project brief the coding model gets: a bounded plain-text summary of a
// project folder (its file list, a few well-known project files and the lines
// where the request's words occur), at most 7000 characters. It walks and
// reads the folder afresh on every call; it blocks on file reads and never
// fails (what cannot be read is left out).

#include <filesystem>
#include <string>
#include <string_view>

namespace native_coder {

std::string brief(const std::filesystem::path& project, std::string_view request);

}  // namespace native_coder
