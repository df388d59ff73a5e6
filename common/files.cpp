/*
 * Reads whole files and creates files that must be written only once. create_once returns a file
 * already there untouched; otherwise it writes a temporary file through write_file, links it to
 * the wanted name and reads that name back. Concurrent callers thus settle on one content without
 * a lock.
 */
#include "common/files.h"

#include "common/encoding.h"
#include "common/platform.h"

#include <fstream>
#include <stdexcept>

namespace varnik::files {
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

void write_file(const fs::path &path, const std::string &content) {
  platform::write_private_file(path, content);
}

std::string create_once(const fs::path &path, const std::string &content) {
  if (auto existing = read_file(path)) return *existing;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Beside path, since a hard link cannot cross file systems; the random part keeps concurrent
  // callers out of each other's file.
  fs::path temp = path;
  temp += ".tmp-" + encoding::hex(encoding::random_bytes(8));
  try {
    write_file(temp, content);
  } catch (...) {
    fs::remove(temp, ec); // a full disk leaves a cut-off file behind
    throw;
  }
  // The link fails with "file exists" when another caller got there first; theirs is the one we
  // keep.
  std::error_code link_error;
  platform::add_hard_link(temp, path, link_error);
  // Drops only the temporary name; a linked file lives on under path.
  fs::remove(temp, ec);
  if (link_error && link_error != std::errc::file_exists)
    throw std::runtime_error("cannot create " + platform::path_to_utf8(path) + ": " +
                             link_error.message());
  // Read back, as the winner's content may differ from ours.
  auto stored = read_file(path);
  if (!stored) throw std::runtime_error("cannot read " + platform::path_to_utf8(path));
  return *stored;
}

} // namespace varnik::files
