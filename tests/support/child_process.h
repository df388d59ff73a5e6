#pragma once
// A Linux helper program of the tests (the Python SMTP peer), started in the background and
// ended with the test. The Windows tests, which run under Wine, start it too: Wine runs a Linux
// program named by its path on drive Z:.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnik::test {

class ChildProcess {
public:
  // Starts args[0] (a Linux path) with the arguments after it. Throws std::runtime_error when it
  // cannot be started.
  explicit ChildProcess(const std::vector<std::string> &args);
  // On Linux sends SIGTERM, and SIGKILL when the program is still there after five seconds.
  // Under Wine no signal reaches a Linux program: it must end by itself (the SMTP peer ends
  // once its folder is gone).
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

private:
  std::intptr_t id_ = -1;
};

// The path as a Linux program names it: the path itself on Linux, the Linux file behind a Wine
// path under Wine.
std::string linux_path(const std::filesystem::path &path);

} // namespace varnik::test
