#include "services/attachments.h"

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "services/customer_history.h"
#include "services/errors.h"
#include "storage/secrets_store.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <utf8proc.h>
#include <vector>

namespace varnik::attachments {
namespace fs = std::filesystem;

namespace {

// The last component of a name, whichever of the two separators the sender's system used.
std::string_view last_component(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_ascii_alnum(utf8proc_int32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

bool is_space(utf8proc_int32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// Letters that compatibility decomposition leaves whole but that have a plain spelling.
const char *spelled_out(utf8proc_int32_t cp) {
  static const std::pair<utf8proc_int32_t, const char *> spellings[] = {
      {0xE6, "ae"}, {0xC6, "AE"},  {0xF8, "o"},   {0xD8, "O"},
      {0xDF, "ss"}, {0x153, "oe"}, {0x152, "OE"}, // æ Æ ø Ø ß œ Œ
  };
  for (const auto &[letter, plain] : spellings)
    if (letter == cp) return plain;
  return nullptr;
}

// Appends the ASCII form of one code point: its compatibility decomposition without the marks
// (å → a, ﬁ → fi), kept only where it is a letter, digit, "-", "_" or ".".
void append_ascii(std::string &out, utf8proc_int32_t cp) {
  if (const char *plain = spelled_out(cp)) {
    out += plain;
    return;
  }
  utf8proc_int32_t parts[32];
  int last_boundclass = 0;
  auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  auto n = utf8proc_decompose_char(cp, parts, 32, options, &last_boundclass);
  for (utf8proc_ssize_t i = 0; i < n && i < 32; ++i) {
    utf8proc_int32_t c = parts[i];
    if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
  }
}

// Names Windows reserves for devices, whatever follows their first dot.
bool is_device_name(std::string_view name) {
  std::string stem = ascii::upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::string strip_ends(std::string s, std::string_view chars) {
  auto begin = s.find_first_not_of(chars);
  if (begin == std::string::npos) return "";
  auto end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

// Cuts a long name to the bound, keeping a short extension.
std::string shorten(const std::string &name) {
  if (name.size() <= kMaxSafeNameBytes) return name;
  auto dot = name.rfind('.');
  std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::string stem = name.substr(0, kMaxSafeNameBytes - ext.size());
  // Only the cut end is trimmed: the front is clean already, or is the "_" that keeps a device
  // name from being one.
  stem.erase(stem.find_last_not_of("._") + 1);
  return stem + ext;
}

bool is_allowed(std::string_view extension) {
  return std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) !=
         ALLOWED_EXTENSIONS.end();
}

// 32 lower-case hex digits of a random version-4 UUID.
std::string uuid4_hex() {
  std::string bytes = encoding::random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return encoding::hex(bytes);
}

// The media type as declared, without parameters; no value when none was declared.
std::optional<std::string> bare_media_type(const std::string &declared) {
  std::string type = text::trim(declared.substr(0, declared.find(';')));
  if (type.empty()) return std::nullopt;
  return type;
}

// The owner's folder. The entity type comes from our own code and names a folder, so it must
// be a plain name.
fs::path owner_dir(const std::string &entity_type, std::int64_t entity_id) {
  if (entity_type.empty() || safe_file_name(entity_type) != entity_type)
    throw std::invalid_argument("entity type is not a plain name: " + entity_type);
  return upload_dir() / entity_type / std::to_string(entity_id);
}

// The whole file, read in one piece into a buffer of its size (a token is up to 20 MB).
std::string read_whole(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!in || ec) throw std::runtime_error("cannot read " + platform::path_to_utf8(path));
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size)
    throw std::runtime_error("cannot read " + platform::path_to_utf8(path));
  return data;
}

} // namespace

fs::path upload_dir() { return db::data_dir() / UPLOAD_DIR; }

std::string file_extension(std::string_view name) {
  std::string_view base = last_component(name);
  auto first = base.find_first_not_of('.');
  if (first == std::string_view::npos) return "";
  base = base.substr(first);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string safe_file_name(std::string_view name) {
  std::string component = text::to_valid_utf8(last_component(name));
  std::string out;
  bool after_space = false;
  std::size_t pos = 0;
  while (pos < component.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(component.data()) + pos,
                              static_cast<utf8proc_ssize_t>(component.size() - pos), &cp);
    pos += n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n <= 0) continue;
    if (is_space(cp)) {
      if (!after_space) out.push_back('_');
      after_space = true;
      continue;
    }
    after_space = false;
    append_ascii(out, cp);
  }
  // A reduction that starts with a dot kept nothing but an extension or a hidden name ("." and
  // ".." among them): none of it is a name. No trailing dot either (Windows drops it).
  auto first = out.find_first_not_of('_');
  if (first == std::string::npos || out[first] == '.') return "";
  // Cutting to length can leave a device name ("NUL____…" → "NUL"), so the test comes after it.
  out = shorten(strip_ends(out, "._"));
  if (is_device_name(out)) out = shorten("_" + out);
  return out;
}

std::string media_type_for(std::string_view extension) {
  if (extension == ".pdf") return "application/pdf";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

std::optional<std::int64_t> save_attachment(db::Connection &db, const std::optional<Upload> &upload,
                                            const std::string &entity_type, std::int64_t entity_id,
                                            std::int64_t by_user_id) {
  if (!upload || upload->filename.empty()) return std::nullopt;
  std::string extension = file_extension(upload->filename);
  if (!is_allowed(extension)) throw ValidationError(kTypeRefused);
  if (std::max<std::uint64_t>(upload->size, upload->content.size()) > MAX_SIZE)
    throw ValidationError(kTooLarge);

  fs::path folder = owner_dir(entity_type, entity_id);
  fs::create_directories(folder);
  std::string reduced = safe_file_name(upload->filename);
  if (reduced.empty()) reduced = "fil" + extension;
  std::string stored_name = uuid4_hex() + "_" + reduced;
  fs::path path = folder / platform::path_from_utf8(stored_name);
  // Only the token reaches the disk; the clear content never does.
  try {
    files::write_file(path, secrets_store::encrypt_bytes(upload->content));
  } catch (...) {
    // A disk that fills up part-way leaves a cut-off file behind.
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }

  // The path is kept relative to the data folder, so a folder that is moved or restored
  // elsewhere keeps every file.
  std::string relative = std::string(UPLOAD_DIR) + "/" + entity_type + "/" +
                         std::to_string(entity_id) + "/" + stored_name;
  try {
    customer_history::Change change(db);
    db::execute(db,
                "INSERT INTO attachments (entity_type, entity_id, original_name, stored_name, "
                "file_path, mime_type) VALUES (?, ?, ?, ?, ?, ?)",
                {entity_type, entity_id, upload->filename, stored_name, relative,
                 bare_media_type(upload->content_type)});
    std::int64_t id = db::last_insert_id(db);
    if (entity_type == kCustomerEntity)
      customer_history::record(db, entity_id, by_user_id, customer_history::kFileAdded,
                               upload->filename);
    change.done();
    return id;
  } catch (...) {
    // A file without its row would lie there for good.
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
}

db::Rows list_attachments(db::Connection &db, const std::string &entity_type,
                          std::int64_t entity_id) {
  return db::query(db,
                   "SELECT * FROM attachments WHERE entity_type = ? AND entity_id = ? "
                   "ORDER BY uploaded_at DESC, id DESC",
                   {entity_type, entity_id});
}

std::optional<db::Row> get_attachment(db::Connection &db, std::int64_t attachment_id,
                                      const std::string &entity_type, std::int64_t entity_id) {
  return db::query_one(db,
                       "SELECT * FROM attachments WHERE id = ? AND entity_type = ? AND "
                       "entity_id = ?",
                       {attachment_id, entity_type, entity_id});
}

fs::path stored_path(const std::string &file_path) {
  if (file_path.empty()) return {};
  fs::path stored = platform::path_from_utf8(file_path);
  fs::path inside; // the part from the upload folder's name on
  if (stored.is_relative()) {
    inside = stored;
  } else {
    // An older row holds the full path of the folder it was made in: what follows its last
    // upload folder component is the same in the folder of today.
    std::vector<fs::path> parts(stored.begin(), stored.end());
    for (auto i = parts.size(); i-- > 0;) {
      if (parts[i] != UPLOAD_DIR) continue;
      for (auto j = i; j < parts.size(); ++j) inside /= parts[j];
      break;
    }
    if (inside.empty()) return stored;
  }
  for (const auto &part : inside)
    if (part == "..") return {}; // never outside the data folder
  return db::data_dir() / inside;
}

std::optional<std::string> read_attachment_bytes(const db::Row &row) {
  fs::path path = stored_path(row.text("file_path"));
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return secrets_store::decrypt_bytes(read_whole(path));
}

void delete_attachment(db::Connection &db, std::int64_t attachment_id, std::int64_t by_user_id) {
  auto row = db::query_one(db,
                           "SELECT file_path, entity_type, entity_id, original_name "
                           "FROM attachments WHERE id = ?",
                           {attachment_id});
  if (!row) return;
  fs::path path = stored_path(row->text("file_path"));
  // Throws when the file is there but cannot be removed; the row then stays.
  if (!path.empty()) fs::remove(path);
  customer_history::Change change(db);
  db::execute(db, "DELETE FROM attachments WHERE id = ?", {attachment_id});
  if (row->text("entity_type") == kCustomerEntity)
    customer_history::record(db, row->integer("entity_id"), by_user_id,
                             customer_history::kFileRemoved, row->text("original_name"));
  change.done();
}

void remove_entity_files(db::Connection &db, const std::string &entity_type,
                         std::int64_t entity_id) {
  fs::path folder = owner_dir(entity_type, entity_id);
  db::execute(db, "DELETE FROM attachments WHERE entity_type = ? AND entity_id = ?",
              {entity_type, entity_id});
  if (fs::exists(folder)) fs::remove_all(folder);
}

} // namespace varnik::attachments
