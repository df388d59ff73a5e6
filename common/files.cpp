#include "common/files.h"

#include "common/encoding.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace varnik::files {
namespace fs = std::filesystem;

namespace {

// Owns a file descriptor.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

void write_all(int fd, const std::string &content, const fs::path &path) {
  const char *p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace

std::optional<std::string> read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

void write_file(const fs::path &path, const std::string &content) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  write_all(out.fd, content, path);
  ::fchmod(out.fd, 0600); // best effort where the file system has modes
}

std::string create_once(const fs::path &path, const std::string &content) {
  if (auto existing = read_file(path)) return *existing;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp-" + encoding::hex(encoding::random_bytes(8));
  try {
    write_file(temp, content);
  } catch (...) {
    ::unlink(temp.c_str()); // a full disk leaves a cut-off file behind
    throw;
  }
  // link() fails with EEXIST when another caller got there first; theirs is the one we keep.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && err != EEXIST)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(err));
  auto stored = read_file(path);
  if (!stored) throw std::runtime_error("cannot read " + path.string());
  return *stored;
}

} // namespace varnik::files
