#include "common/platform.h"
#include "tests/support/child_process.h"

#include <stdexcept>
#include <windows.h>

namespace varnik::test {
namespace {

std::wstring wide(const std::string &utf8) { return platform::path_from_utf8(utf8).native(); }

// Windows' quoting of one argument; the helpers' arguments hold no quotes of their own.
std::wstring quoted(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t") == std::string::npos) return wide(arg);
  return L"\"" + wide(arg) + L"\"";
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &args) {
  // Wine starts a Linux program named by its path on drive Z: (the Linux root); the arguments
  // reach it as they are.
  std::wstring command = quoted("Z:" + args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) command += L" " + quoted(args[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    throw std::runtime_error("cannot start " + args[0]);
  CloseHandle(process.hThread);
  id_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

ChildProcess::~ChildProcess() {
  if (id_ != -1) CloseHandle(reinterpret_cast<HANDLE>(id_));
}

std::string linux_path(const std::filesystem::path &path) {
  // Wine's own export; missing on Windows itself, where no Linux program runs anyway.
  using UnixName = char *(CDECL *)(const wchar_t *);
  auto unix_name = reinterpret_cast<UnixName>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!unix_name) throw std::runtime_error("not under Wine: no Linux path for a Windows path");
  std::wstring absolute = std::filesystem::absolute(path).native();
  char *name = unix_name(absolute.c_str());
  if (!name) throw std::runtime_error("no Linux path for " + platform::path_to_utf8(path));
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

} // namespace varnik::test
