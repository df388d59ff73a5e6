#pragma once
// File helpers for the data folder.

#include <filesystem>
#include <optional>
#include <string>

namespace varnik::files {

// read_file(path): the whole file as bytes, or no value when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path &path);

// create_once(path, content): writes content to path with mode 0600 unless path exists, and
// returns what path holds afterwards. Concurrent callers all get the content of the one that won:
// the file is written under a private temporary name and linked into place, so nobody ever
// reads a half-written file. Throws std::runtime_error when the file can be neither created nor
// read.
std::string create_once(const std::filesystem::path &path, const std::string &content);

// write_file(path, content): writes content to a new file (created or truncated), mode 0600.
// Throws std::runtime_error on failure.
void write_file(const std::filesystem::path &path, const std::string &content);

} // namespace varnik::files
