#include "tests/support/file_access.h"

#include <aclapi.h>
#include <memory>
#include <windows.h>

namespace varnik::test {
namespace fs = std::filesystem;
namespace {

struct LocalFreer {
  void operator()(void *p) const { LocalFree(p); }
};

bool is_one_of_the_keepers(PSID sid, PSID owner) {
  return EqualSid(sid, owner) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Wine answers with a list made from the file's Unix mode bits, whatever list was set: there
// the answer says nothing of what the program did.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace

std::optional<bool> owner_only(const fs::path &path) {
  if (under_wine()) return std::nullopt;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &raw) != ERROR_SUCCESS)
    return std::nullopt;
  std::unique_ptr<void, LocalFreer> descriptor(raw);
  if (!dacl) return false; // no list at all lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER *header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void **>(&header))) return std::nullopt;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
    if (!is_one_of_the_keepers(&allowed->SidStart, owner)) return false;
  }
  return true;
}

FileSizeLimit::FileSizeLimit(std::uintmax_t) {}
FileSizeLimit::~FileSizeLimit() = default;

} // namespace varnik::test
