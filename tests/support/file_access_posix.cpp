/*
 * Tells from a path's mode bits whether group and others are shut out, and lowers this process's
 * file size limit while an object lives, so that a large write fails during a test.
 */
#include "tests/support/file_access.h"

#include <csignal>
#include <sys/resource.h>

namespace varnik::test {
namespace fs = std::filesystem;

std::optional<bool> owner_only(const fs::path &path) {
  std::error_code ec;
  auto perms = fs::status(path, ec).permissions();
  if (ec) return std::nullopt;
  return (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

// A write past the limit fails with EFBIG instead of ending the process with SIGXFSZ.
FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  old_limit_ = limit.rlim_cur;
  std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit moves. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_limit_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_DFL);
}

} // namespace varnik::test
