#include "web/form.h"

#include "common/platform.h"
#include "common/text.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace varnik::web {

bool UploadedFile::too_large() const { return size > kMaxKeptUploadBytes - 1; }

namespace {

// Posted text as the pages take it: valid UTF-8 without control characters, so a NUL or an
// escape sequence never reaches the database, a page or a mail.
std::string clean_text(std::string_view raw) {
  return text::without_control_chars(text::to_valid_utf8(raw));
}

} // namespace

// Split by hand: httplib's own query reader keeps only the first of identical name=value pairs,
// which would shift the rows of a form with repeated fields (two empty prices in a quote).
void parse_urlencoded(const std::string &body, Form &form) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = std::min(body.find('&', start), body.size());
    std::string_view pair(body.data() + start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = std::min(pair.find('='), pair.size());
    std::string name = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    std::string value =
        eq < pair.size() ? httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true) : "";
    if (name.empty()) continue;
    form.fields.emplace(clean_text(name), clean_text(value));
  }
}

namespace {

// A new empty file in dir that is removed when the returned owner goes.
std::shared_ptr<const std::filesystem::path> new_spool_file(const std::filesystem::path &dir) {
  return std::shared_ptr<const std::filesystem::path>(
      new std::filesystem::path(platform::new_unique_file(dir, ".upload-")),
      [](const std::filesystem::path *p) {
        std::error_code ec;
        std::filesystem::remove(*p, ec);
        delete p;
      });
}

void append_to(const std::filesystem::path &path, const char *data, std::size_t len) {
  FILE *f = platform::open_file(path, "ab");
  bool ok = f && std::fwrite(data, 1, len, f) == len;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write the upload file " + platform::path_to_utf8(path));
}

bool is_multipart(const httplib::Request &req) {
  return req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0;
}

bool is_urlencoded(const httplib::Request &req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

// Returns false when the body did not arrive whole (every part closed by the final boundary).
bool read_multipart(const httplib::ContentReader &reader, Form &form,
                    const std::filesystem::path *spool_dir) {
  std::uint64_t text_bytes = 0;
  bool in_file = false;
  std::optional<std::string> text_name; // the text part being read, if any
  std::string text_value;
  auto finish_text = [&] {
    if (text_name) form.fields.emplace(clean_text(*text_name), clean_text(text_value));
    text_name.reset();
    text_value.clear();
  };
  bool whole = reader(
      [&](const httplib::MultipartFormData &part) {
        finish_text();
        // A file input left empty arrives with an empty file name: it is no file.
        in_file = !part.filename.empty();
        if (in_file) {
          UploadedFile file;
          file.field = clean_text(part.name);
          file.filename = clean_text(part.filename);
          file.content_type = clean_text(part.content_type);
          if (spool_dir) file.spooled = new_spool_file(*spool_dir);
          form.files.push_back(std::move(file));
        } else {
          text_name = part.name;
        }
        return true;
      },
      [&](const char *data, std::size_t len) {
        if (in_file) {
          UploadedFile &file = form.files.back();
          file.size += len;
          if (file.spooled) {
            append_to(*file.spooled, data, len);
          } else if (file.too_large()) {
            std::string().swap(file.content);
          } else {
            file.content.append(data, len);
          }
          return true;
        }
        text_bytes += len;
        if (text_bytes > kMaxFormTextBytes) {
          form.too_large = true;
          return true;
        }
        text_value.append(data, len);
        return true;
      });
  finish_text();
  return whole;
}

} // namespace

Form read_form(const httplib::Request &req, const httplib::ContentReader &reader,
               const std::filesystem::path *spool_dir) {
  Form form;
  if (is_multipart(req)) {
    form.complete = read_multipart(reader, form, spool_dir);
    return form;
  }
  std::string body;
  bool keep = is_urlencoded(req);
  form.complete = reader([&](const char *data, std::size_t len) {
    if (!keep) return true;
    if (body.size() + len > kMaxFormTextBytes) {
      form.too_large = true;
      keep = false;
      std::string().swap(body);
      return true;
    }
    body.append(data, len);
    return true;
  });
  if (keep && form.complete) parse_urlencoded(body, form);
  return form;
}

} // namespace varnik::web
