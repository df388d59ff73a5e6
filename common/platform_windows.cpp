/*
 * Supplies the Windows side of the platform layer: text conversion, environment, files and
 * folders, access lists, error classification, time and sockets. Text enters and leaves as UTF-8
 * and is widened for the system calls, so the process code page matters only to
 * path_for_narrow_api. Failures travel in several ways: file creation and folder swaps throw,
 * lookups return an empty optional or null, and make_owner_only gives up silently.
 * write_private_file and new_unique_folder finish by calling make_owner_only, and can_write_in
 * tests a folder by calling new_unique_file.
 */
#include "common/platform.h"

// The Windows headers in the order they need: winsock2.h before windows.h (which would
// otherwise bring the old winsock.h), windows.h before the rest.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <aclapi.h>
#include <io.h>
// clang-format on
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace varnik::platform {
namespace fs = std::filesystem;

namespace {

// Converts in two passes: the first call only measures, the second fills. The length is passed
// explicitly, so n counts no terminator: the two bytes of "Å" give n = 1. Empty input returns
// early because the API rejects a length of zero.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The system's own words for its last error, for messages that go to standard error.
std::string last_error_text(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, which is why
  // the address of the pointer is cast to a string pointer. The memory must go back through
  // LocalFree. IGNORE_INSERTS is needed because no arguments are supplied for placeholders in the
  // message.
  wchar_t *buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buffer, n)) : "";
  LocalFree(buffer);
  // System messages end in a line break. Without it the text fits inside a longer message, and
  // any_of can find it there as a substring.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// The code is a parameter so that callers read GetLastError at once, before building the message
// makes other calls that could change it.
[[noreturn]] void fail(const std::string &what, const fs::path &path, DWORD code) {
  throw std::runtime_error(what + " " + path_to_utf8(path) + ": " + last_error_text(code));
}

// unique_ptr skips the deleter only for null. CreateFileW reports failure as INVALID_HANDLE_VALUE,
// which is not null, so check for that before wrapping a handle.
struct HandleClose {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

struct LocalFreer {
  void operator()(void *p) const { LocalFree(p); }
};

// The user this process runs as, as a security identifier (inside the returned buffer).
std::vector<unsigned char> current_user() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  // This first call is expected to fail; it only reports the size needed. The result is a
  // TOKEN_USER whose Sid points into the same buffer, so the vector may be moved but the pointer
  // dies with it. An empty vector means the user could not be read.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

} // namespace

fs::path path_from_utf8(std::string_view utf8) {
  // Going through char8_t makes the library decode the bytes as UTF-8; a plain char string would
  // be read in the system's narrow encoding.
  return fs::path(std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const fs::path &path) { return narrow(path.native()); }

std::optional<std::string> environment(const char *name) {
  std::wstring key = wide(name);
  // A return of 0 is ambiguous, and the error code decides between unset and empty. Clearing it
  // first keeps an old ERROR_ENVVAR_NOT_FOUND from making an empty variable look unset.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string(); // set but empty
  }
  std::wstring value(n, L'\0');
  // The measuring call counts the terminator, this one does not: for "abc" n is first 4, then 3,
  // and the resize drops the extra character.
  n = GetEnvironmentVariableW(key.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void set_environment(const char *name, const char *value) {
  // A null value removes the variable, while "" is passed on as an empty string. The widened
  // temporaries live until the end of this statement, so the pointers hold for the call.
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
}

std::optional<fs::path> own_program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A truncated path returns the full buffer size, so only a smaller n proves that the path
    // fitted. Otherwise the buffer doubles, from 260 to 520 to 1040 characters, and the call is
    // repeated.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void prepare_process() {
  // Messages on standard error are UTF-8 (Norwegian text): let the console show them as such.
  SetConsoleOutputCP(CP_UTF8);
}

const char *const kCurlLibrary = "libcurl.dll";

// Returns null on failure and only then writes to why, so a caller should test the pointer and not
// the text.
void *open_library(const char *name, std::string &why) {
  HMODULE library = LoadLibraryW(wide(name).c_str());
  if (!library) why = std::string(name) + ": " + last_error_text(GetLastError());
  return reinterpret_cast<void *>(library);
}

void *library_function(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void keep_new_files_private() {
  // Nothing to do: files and folders made in the data folder inherit its owner-only access list.
}

// Replaces the access list of a file or folder. It reports nothing: a missing path, a symbolic
// link or a failed system call leaves the function without an exception, so callers can't tell
// whether the list was set.
void make_owner_only(const fs::path &path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return;
  auto user = current_user();
  if (user.empty()) return;
  // Points into user, which must therefore stay alive until the access list has been built.
  PSID owner = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;

  // The owner, the system and the administrators get full control; nobody else gets an entry,
  // and the folder's own entries are passed on to what is made inside it.
  DWORD inherit = fs::is_directory(status) ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  unsigned char system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid, admins_size = sizeof admins_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size))
    return;
  EXPLICIT_ACCESS_W entries[3] = {};
  PSID sids[3] = {owner, system_sid, admins_sid};
  for (int i = 0; i < 3; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = inherit;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL raw_acl = nullptr;
  // The null third argument means there is no old list to merge with, so the new one holds just
  // these three entries.
  if (SetEntriesInAclW(3, entries, nullptr, &raw_acl) != ERROR_SUCCESS) return;
  std::unique_ptr<void, LocalFreer> acl(raw_acl);
  // SetNamedSecurityInfoW takes a non-const name, hence the copy.
  std::wstring name = path.native();
  // PROTECTED: the entries inherited from above (Users, Everyone) no longer apply here.
  SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, raw_acl, nullptr);
}

std::FILE *open_file(const fs::path &path, const char *mode) {
  // Both path and mode must be wide for _wfopen. The result is null when the file can't be opened.
  return _wfopen(path.c_str(), wide(mode).c_str());
}

void write_private_file(const fs::path &path, const std::string &content) {
  // Share mode 0 keeps others from opening the file while it is being written, and CREATE_ALWAYS
  // empties an existing one.
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) fail("cannot create", path, GetLastError());
  Handle out(raw);
  const char *p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so large content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls. Advancing by written rather than chunk also copes with a
    // partial write.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)), written = 0;
    if (!WriteFile(raw, p, chunk, &written, nullptr)) fail("cannot write", path, GetLastError());
    p += written;
    left -= written;
  }
  out.reset();
  make_owner_only(path);
}

void add_hard_link(const fs::path &existing, const fs::path &name, std::error_code &ec) {
  ec.clear();
  if (CreateHardLinkW(name.c_str(), existing.c_str(), nullptr)) return;
  DWORD code = GetLastError();
  // Mapped to the portable code so that callers can compare with std::errc::file_exists; other
  // failures keep their Windows number.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
    ec = std::make_error_code(std::errc::file_exists);
  else
    ec.assign(static_cast<int>(code), std::system_category());
}

bool flush_to_disk(std::FILE *file) {
  // The order matters: fflush hands the C library's buffer to the system, and _commit then has the
  // system write its own buffers to the disk.
  return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

void exchange_folders(const fs::path &a, const fs::path &b) {
  // Windows has no exchange of two names: a goes aside, b takes its name, and a then takes b's.
  fs::path aside = a;
  aside += L".exchange";
  // Flags of 0 mean that an existing target is not replaced, so a leftover ".exchange" folder
  // makes the first move fail with both folders untouched.
  auto move = [](const fs::path &from, const fs::path &to) {
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
  };
  if (!move(a, aside)) fail("cannot swap the data folder", a, GetLastError());
  if (!move(b, a)) {
    // Saved before the undo step, whose own move may overwrite the last error.
    DWORD code = GetLastError();
    move(aside, a);
    fail("cannot swap the data folder", b, code);
  }
  // At this point a holds the old b and aside holds the old a. If the last move fails, the undo
  // runs backwards: a returns to b first, which frees the name for aside to return to a.
  if (!move(aside, b)) {
    DWORD code = GetLastError();
    move(a, b);
    move(aside, a);
    fail("cannot swap the data folder", a, code);
  }
}

bool can_read_and_write(const fs::path &file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A sharing violation counts as yes: it says that another open handle is in the way, not that
  // access was denied.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return true;
}

bool can_write_in(const fs::path &folder) {
  // Windows answers "may I write here" truthfully only to a try.
  try {
    fs::path probe = new_unique_file(folder, ".write-check-");
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
  } catch (const std::runtime_error &) {
    return false;
  }
}

// Creates an empty file and returns its path. CREATE_NEW checks and creates in one step, so two
// processes can't both get the same name. Only a name collision leads to another attempt, up to
// 100; other errors end the loop and throw.
fs::path new_unique_file(const fs::path &folder, const std::string &prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const char *digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name += digits[random() % 36];
    fs::path path = folder / path_from_utf8(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  throw std::runtime_error("cannot create a file in " + path_to_utf8(folder));
}

fs::path with_suffix(const fs::path &path, std::string_view suffix) {
  // Joins the native strings because the path operator / would insert a separator: "x.db" with
  // "-new" becomes "x.db-new", not a file inside "x.db".
  return fs::path(path.native() + wide(std::string(suffix)));
}

std::string path_for_narrow_api(const fs::path &path) {
  const std::wstring &full = path.native();
  auto ascii = [](const std::wstring &w) {
    return std::all_of(w.begin(), w.end(), [](wchar_t c) { return c < 0x80; });
  };
  // The full path is the fallback. A non-ASCII path is swapped for its short 8.3 form only if that
  // form is pure ASCII, since a volume may keep no short names.
  std::wstring given = full;
  if (!ascii(full)) {
    DWORD n = GetShortPathNameW(full.c_str(), nullptr, 0);
    std::wstring short_name(n, L'\0');
    if (n && GetShortPathNameW(full.c_str(), short_name.data(), n) < n) {
      short_name.resize(wcslen(short_name.c_str()));
      if (ascii(short_name)) given = short_name;
    }
  }
  // A length of -1 makes the count include the terminator: "C:\a" gives size 5 and a string of 4.
  // Size 1 is an empty path and needs no second call.
  int size = WideCharToMultiByte(CP_ACP, 0, given.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1)
    WideCharToMultiByte(CP_ACP, 0, given.c_str(), -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Appends ten random characters to base itself, so the folder becomes a sibling of base and not a
// child. The access list is set while the folder is still empty, and what is made inside later
// inherits it.
fs::path new_unique_folder(const fs::path &base) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const char *digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = base.native();
    for (int i = 0; i < 10; ++i) name += static_cast<wchar_t>(digits[random() % 36]);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      make_owner_only(name);
      return name;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a folder beside " + path_to_utf8(base));
}

namespace {

// A code from the C library or from Windows, or the text of either, among those given.
bool any_of(int code, const std::string &what, std::initializer_list<int> c_codes,
            std::initializer_list<DWORD> windows_codes) {
  for (int c : c_codes)
    if (code == c || what.find(std::strerror(c)) != std::string::npos) return true;
  for (DWORD w : windows_codes)
    if (code == static_cast<int>(w) || what.find(last_error_text(w)) != std::string::npos)
      return true;
  return false;
}

} // namespace

bool means_disk_full(int code, const std::string &what) {
  return any_of(code, what, {ENOSPC}, {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL});
}

bool means_not_writable(int code, const std::string &what) {
  return any_of(code, what, {EROFS, EACCES}, {ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT});
}

// Reads the fields as UTC, where mktime would apply the local time zone. The structure is passed
// by pointer because the call also normalises it.
std::time_t utc_time(std::tm *tm) { return _mkgmtime(tm); }

// Gives seconds east of UTC at that moment, daylight saving included. In a zone one hour ahead, t
// = 0 reads locally as 01:00, so the result is 3600 - 0 = 3600.
long utc_offset(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  // The local clock read as if it were UTC, less the real UTC time.
  return static_cast<long>(_mkgmtime(&local) - t);
}

bool accepts_connection(const char *ipv4, int port, int timeout_ms) {
  // Winsock must be started before any socket call. The static initialiser runs once per process,
  // even with several threads, and its result is kept.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // A blocking connect would ignore timeout_ms. In non-blocking mode it normally returns at once
  // with WSAEWOULDBLOCK, and the wait moves to WSAPoll.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, ipv4, &addr.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD p{s, POLLWRNORM, 0};
    if (WSAPoll(&p, 1, timeout_ms) == 1 && (p.revents & POLLWRNORM)) {
      // Becoming writable ends the wait, but SO_ERROR holds the outcome of the connect; 0 means it
      // succeeded.
      int err = 0, len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len);
      ok = err == 0;
    }
  }
  ::closesocket(s);
  return ok;
}

// Call this before bind, since the option has no effect on a socket that is already bound.
void prepare_listening_socket(std::intptr_t socket) {
  // On Windows SO_REUSEADDR would let another program take over the port: ask for it alone.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&yes), sizeof yes);
}

} // namespace varnik::platform
