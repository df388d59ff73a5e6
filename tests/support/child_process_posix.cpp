#include "tests/support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace varnik::test {

ChildProcess::ChildProcess(const std::vector<std::string> &args) {
  std::vector<std::string> copies = args;
  std::vector<char *> argv;
  for (auto &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its output is not read: what it has to say it writes to files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  id_ = pid;
}

ChildProcess::~ChildProcess() {
  auto pid = static_cast<pid_t>(id_);
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // A program that does not end within five seconds is killed, never waited for without end.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) ::usleep(10000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string linux_path(const std::filesystem::path &path) { return path.string(); }

} // namespace varnik::test
