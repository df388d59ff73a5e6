#include "tests/support/file_access.h"

namespace varnik::test {
namespace fs = std::filesystem;

std::optional<bool> owner_only(const fs::path &path) {
  std::error_code ec;
  auto perms = fs::status(path, ec).permissions();
  if (ec) return std::nullopt;
  return (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

} // namespace varnik::test
