#pragma once
// What differs between Linux and Windows, behind one seam: platform_posix.cpp or
// platform_windows.cpp is built, never both. Text is UTF-8 everywhere else in the program; it
// becomes the system's own form (UTF-16 on Windows) only inside these functions.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnik::platform {

// ---- Text and paths ---------------------------------------------------------------------------

// A path from UTF-8 text, and back. On Windows a std::string handed to std::filesystem::path is
// read in the system's code page, which mangles æ, ø and å: go through these instead.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path &path);

// The path with text appended to its last part ("x.db" and "-wal" give "x.db-wal").
std::filesystem::path with_suffix(const std::filesystem::path &path, std::string_view suffix);

// The path as libraries that take char paths and open them with the C library's narrow file
// functions want it: on Windows these read the system's code page, not UTF-8, so the folder's
// short (8.3) name is given where the path has characters beyond ASCII.
std::string path_for_narrow_api(const std::filesystem::path &path);

// An environment variable as UTF-8; no value when unset (set but empty gives "").
std::optional<std::string> environment(const char *name);
// Sets an environment variable (UTF-8), or removes it when value is nullptr.
void set_environment(const char *name, const char *value);

// ---- The process -------------------------------------------------------------------------------

// The running program's own file, or no value when the system will not say.
std::optional<std::filesystem::path> own_program_path();

// Once at start: memory arenas on Linux; UTF-8 output on the Windows console.
void prepare_process();

// A shared library opened at run time, and a function in it; nullptr when missing, with the
// system's reason in why.
void *open_library(const char *name, std::string &why);
void *library_function(void *library, const char *name);
// The file name the system gives libcurl.
extern const char *const kCurlLibrary;

// ---- Files and folders -------------------------------------------------------------------------

// New files and folders are the owner's alone from now on (the file mode mask on Linux; on
// Windows they inherit the data folder's owner-only access list).
void keep_new_files_private();

// Lets only the file's owner at path (and on Windows the system and administrators) reach it.
// Best effort: a file system without permissions is left as it is.
void make_owner_only(const std::filesystem::path &path);

// std::fopen for a path; nullptr with errno set when it cannot be opened.
std::FILE *open_file(const std::filesystem::path &path, const char *mode);

// Writes content to a new file at path (created or truncated) that only its owner may read.
// Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path &path, const std::string &content);

// Gives the file at existing a second name; fails with std::errc::file_exists when name is
// taken, and never replaces it.
void add_hard_link(const std::filesystem::path &existing, const std::filesystem::path &name,
                   std::error_code &ec);

// Flushes the stream and asks the system to put it on the disk; false on failure.
bool flush_to_disk(std::FILE *file);

// Exchanges the names of two folders, so each name holds what the other held. On Linux in one
// step; on Windows in three renames that are undone when a later one fails. Throws
// std::runtime_error.
void exchange_folders(const std::filesystem::path &a, const std::filesystem::path &b);

// Whether this process may read and write the file, or create files in the folder.
bool can_read_and_write(const std::filesystem::path &file);
bool can_write_in(const std::filesystem::path &folder);

// A new empty file in folder, named prefix + a random part, that nobody else has opened.
// Throws std::runtime_error.
std::filesystem::path new_unique_file(const std::filesystem::path &folder,
                                      const std::string &prefix);
// A new empty folder at base + a random part (base names the folder and the start of the new
// name), which only its owner may reach. Throws std::runtime_error.
std::filesystem::path new_unique_folder(const std::filesystem::path &base);

// Whether a failed file operation's error (the code of its std::system_error, or 0, and its
// message, which may carry the system's own text) means a full disk, or a file or folder that
// may not be written.
bool means_disk_full(int code, const std::string &what);
bool means_not_writable(int code, const std::string &what);

// ---- Time and sockets --------------------------------------------------------------------------

// The UTC time a broken-down UTC time stands for (timegm).
std::time_t utc_time(std::tm *tm);
// How far local time is ahead of UTC at t, in seconds (tm_gmtoff).
long utc_offset(std::time_t t);

// Whether something accepts a TCP connection on the IPv4 address and port within timeout_ms.
bool accepts_connection(const char *ipv4, int port, int timeout_ms);

// Socket options for the server's listening socket: a restart binds at once, and a port in use
// is refused rather than shared.
void prepare_listening_socket(std::intptr_t socket);

} // namespace varnik::platform
