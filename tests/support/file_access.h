#pragma once
// Who may reach a file or folder, as the tests check it.

#include <filesystem>
#include <optional>

namespace varnik::test {

// Whether only the owner may reach the path (on Windows: no one but the owner, the system and
// the administrators in its access list). nullopt where the file system cannot tell.
std::optional<bool> owner_only(const std::filesystem::path &path);

} // namespace varnik::test
