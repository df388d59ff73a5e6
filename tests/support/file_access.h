#pragma once
// Who may reach a file or folder, as the tests check it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace varnik::test {

// Whether only the owner may reach the path (on Windows: no one but the owner, the system and
// the administrators in its access list). nullopt where the system cannot tell (Wine, which
// makes the list up from the Unix mode bits).
std::optional<bool> owner_only(const std::filesystem::path &path);

// While it lives, this process may not write files larger than bytes: a full disk, as the
// program sees it. Windows has no such limit: there active() is false and nothing changes.
class FileSizeLimit {
public:
  explicit FileSizeLimit(std::uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool active() const { return active_; }

private:
  bool active_ = false;
  std::uintmax_t old_limit_ = 0;
};

} // namespace varnik::test
