#pragma once
// Reading a posted form of any size: url-encoded or multipart, every value of a repeated field
// kept in order, uploads held in memory up to a bound and counted beyond it.

#include <cstdint>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnik::web {

struct UploadedFile {
  std::string field;
  std::string filename;     // as the browser sent it
  std::string content_type; // as the browser declared it
  std::string content;      // at most kMaxKeptUploadBytes; emptied when the file is larger
  std::uint64_t size = 0;   // every byte that arrived
  // For forms read with a spool folder: the file on disk that holds every byte (content stays
  // empty). The file is removed when the last copy of this upload goes.
  std::shared_ptr<const std::filesystem::path> spooled;
  bool too_large() const;
};

struct Form {
  std::multimap<std::string, std::string> fields;
  std::vector<UploadedFile> files;
  bool too_large = false; // the text fields together passed kMaxFormTextBytes
  // false when the body was cut off: the declared length or the final chunk never came, or a
  // multipart body ended before its closing boundary. Such a form is never handed to a page.
  bool complete = true;
};

// Uploads are held in memory up to this many bytes each; past it only their size is counted.
inline constexpr std::uint64_t kMaxKeptUploadBytes = 15 * 1024 * 1024 + 1;
// The text fields of one request together.
inline constexpr std::uint64_t kMaxFormTextBytes = 16 * 1024 * 1024;

// read_form(req, reader, spool_dir): reads the whole body. Text that is not valid UTF-8 is
// repaired with U+FFFD, and control characters other than tab, CR and LF are dropped. Other
// content types are read and dropped. With a spool folder, uploads of any size are written to
// temporary files there instead of being held in memory.
Form read_form(const httplib::Request &req, const httplib::ContentReader &reader,
               const std::filesystem::path *spool_dir = nullptr);

// parse_urlencoded(body, form): adds the fields of an url-encoded body (cleaned as above).
void parse_urlencoded(const std::string &body, Form &form);

} // namespace varnik::web
