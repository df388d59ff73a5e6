/*
 * Carries out the platform functions on Linux through POSIX, glibc and Linux's own calls. Paths
 * and text pass through as bytes, with no conversion. Writing and creating files throw on failure,
 * best-effort steps pass over errors, and probes answer true or false. The umask and the arena
 * limit hold for the whole process, so they belong before other threads start to create files or
 * allocate.
 */
#include "common/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnik::platform {
namespace fs = std::filesystem;

namespace {

// Owns a file descriptor.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A failed open or socket leaves a negative number here, and there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and by then it may belong to another file.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

[[noreturn]] void fail(const std::string &what, const fs::path &path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

} // namespace

fs::path path_from_utf8(std::string_view utf8) { return fs::path(utf8); }

std::string path_to_utf8(const fs::path &path) { return path.string(); }

std::optional<std::string> environment(const char *name) {
  const char *value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_environment(const char *name, const char *value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

std::optional<fs::path> own_program_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

void prepare_process() {
  // Each connection has a thread of its own, and glibc hands busy threads arenas of their own
  // (up to eight per core), each keeping what the longest page it served once needed. Two
  // arenas brought the memory held after the benchmark's load from 74 MB to 38 MB, with the
  // same throughput.
  mallopt(M_ARENA_MAX, 2);
}

const char *const kCurlLibrary = "libcurl.so.4";

void *open_library(const char *name, std::string &why) {
  // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here and not at
  // its first call; RTLD_LOCAL keeps its symbols from libraries loaded later.
  void *library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char *error = ::dlerror();
    why = error ? error : name;
  }
  return library;
}

void *library_function(void *library, const char *name) { return ::dlsym(library, name); }

// Clears the group and other bits of each mode asked for, so a file created with 0666 gets 0600.
void keep_new_files_private() { ::umask(077); }

void make_owner_only(const fs::path &path) {
  constexpr auto shared = fs::perms::group_all | fs::perms::others_all;
  std::error_code ec;
  // Looks at the link itself, not its target: fs::permissions follows links and would change a
  // file elsewhere.
  auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return;
  if ((status.permissions() & shared) != fs::perms::none)
    fs::permissions(path, shared, fs::perm_options::remove, ec);
}

std::FILE *open_file(const fs::path &path, const char *mode) {
  return std::fopen(path.c_str(), mode);
}

void write_private_file(const fs::path &path, const std::string &content) {
  // The mode counts only when open creates the file; one that exists keeps its old mode, which is
  // why fchmod follows after the writing.
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) fail("cannot create", path, errno);
  const char *p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what it took; a signal that
    // interrupts it before any byte is written only means trying again.
    ssize_t n = ::write(out.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(out.fd, 0600); // best effort where the file system has modes
}

void add_hard_link(const fs::path &existing, const fs::path &name, std::error_code &ec) {
  ec.clear();
  // link never replaces an existing name. In the generic category EEXIST compares equal to
  // std::errc::file_exists, which files::create_once relies on to tell a lost race from a real
  // failure.
  if (::link(existing.c_str(), name.c_str()) != 0) ec.assign(errno, std::generic_category());
}

// The order matters: fflush hands the stream's buffer to the system, and fsync can only put on the
// disk what the system already has.
bool flush_to_disk(std::FILE *file) { return std::fflush(file) == 0 && ::fsync(fileno(file)) == 0; }

void exchange_folders(const fs::path &a, const fs::path &b) {
  // RENAME_EXCHANGE needs both folders to exist and swaps them atomically, so neither name is
  // missing at any moment.
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throw std::runtime_error("cannot swap the data folder: " + std::string(std::strerror(errno)));
}

bool can_read_and_write(const fs::path &file) { return ::access(file.c_str(), R_OK | W_OK) == 0; }

// Creating an entry in a folder takes search permission as well as write permission.
bool can_write_in(const fs::path &folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

fs::path new_unique_file(const fs::path &folder, const std::string &prefix) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkstemp writes the random part over the six X's, so pattern must be writable and afterwards
  // holds the name to return.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a file in " + folder.string());
  ::close(fd);
  return pattern;
}

fs::path with_suffix(const fs::path &path, std::string_view suffix) {
  return path.string() + std::string(suffix);
}

std::string path_for_narrow_api(const fs::path &path) { return path.string(); }

fs::path new_unique_folder(const fs::path &base) {
  std::string pattern = base.string() + "XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a folder beside " + base.string());
  return pattern;
}

bool means_disk_full(int code, const std::string &what) {
  // The message is searched as well, for callers that have only the text and pass 0 as code.
  return code == ENOSPC || code == EDQUOT ||
         what.find(std::strerror(ENOSPC)) != std::string::npos ||
         what.find(std::strerror(EDQUOT)) != std::string::npos;
}

bool means_not_writable(int code, const std::string &what) {
  return code == EROFS || code == EACCES || what.find(std::strerror(EROFS)) != std::string::npos ||
         what.find(std::strerror(EACCES)) != std::string::npos;
}

std::time_t utc_time(std::tm *tm) { return ::timegm(tm); }

long utc_offset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // The offset in force at t itself, summer time included: 3600 where local time is one hour
  // ahead.
  return local.tm_gmtoff;
}

bool accepts_connection(const char *ipv4, int port, int timeout_ms) {
  // Non-blocking, so that connect returns at once and the wait is poll's, bounded by timeout_ms.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ipv4, &addr.sin_addr);
  if (::connect(fd.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.fd, POLLOUT, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  // A refused connection also ends the wait, so poll's answer alone does not mean success;
  // SO_ERROR holds the outcome, 0 when connected.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

void prepare_listening_socket(std::intptr_t socket) {
  // The library's default on Linux is SO_REUSEPORT, with which a second program can bind the same
  // port and the system deals the connections out between the two. SO_REUSEADDR alone lets a
  // restart bind at once and still refuses a port in use.
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

} // namespace varnik::platform
