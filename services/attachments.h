#pragma once
// Files attached to an owner (an entity type and id; here always a customer). Each file's
// content is kept encrypted in the owner's folder under the data folder, and a row in
// `attachments` describes it.

#include "storage/db.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::attachments {

// The folder of every stored file, inside the data folder.
inline constexpr const char *UPLOAD_DIR = "attachments";
// The file types users may attach, by the file name's extension.
inline constexpr std::array<std::string_view, 5> ALLOWED_EXTENSIONS = {".pdf", ".png", ".jpg",
                                                                       ".jpeg", ".webp"};
// The largest file accepted, in bytes; one byte more is refused.
inline constexpr std::uint64_t MAX_SIZE = 15 * 1024 * 1024;

inline constexpr const char *kTypeRefused =
    "Filtypen er ikke støttet. Bruk PDF, PNG, JPG, JPEG eller WEBP.";
inline constexpr const char *kTooLarge = "Filen er for stor (maks 15 MB).";
// The entity type of a customer's files.
inline constexpr const char *kCustomerEntity = "customer";

// An uploaded file as the browser sent it. A reader that stops keeping bytes past MAX_SIZE
// still counts them in size, so a file larger than what content holds is known to be too large.
struct Upload {
  std::string filename;     // as given, not reduced
  std::string content_type; // as declared, parameters allowed
  std::string_view content; // the bytes; must outlive the call
  std::uint64_t size = 0;   // every byte that arrived (>= content.size())
};

// upload_dir(): UPLOAD_DIR in the current data folder.
std::filesystem::path upload_dir();

// file_extension(name): the extension of the name's last component ("/" and "\" both separate),
// lower-cased with its dot, or empty text. Leading dots do not start one (".pdf" has none).
std::string file_extension(std::string_view name);

// safe_file_name(name): name reduced to one file-name component that every supported platform
// can create: only ASCII letters, digits, "-", "_" and "."; no separator, not "." or "..", no
// leading or trailing dot, no device name, at most kMaxSafeNameBytes bytes. Empty when nothing
// but an extension or a hidden name is left ("日本.pdf", ".pdf", "..").
inline constexpr std::size_t kMaxSafeNameBytes = 120;
std::string safe_file_name(std::string_view name);

// media_type_for(extension): the Content-Type a stored file is served with, chosen by its
// allowed extension; "application/octet-stream" for anything else.
std::string media_type_for(std::string_view extension);

// save_attachment(db, upload, entity_type, entity_id, by_user_id): stores the file encrypted and
// adds its row; returns the row's id. A customer's file is noted in its history as added by
// by_user_id (0: nobody). No value when there is no upload or its file name is empty.
// Raises ValidationError for a refused type (tested first) or size.
std::optional<std::int64_t> save_attachment(db::Connection &db, const std::optional<Upload> &upload,
                                            const std::string &entity_type, std::int64_t entity_id,
                                            std::int64_t by_user_id = 0);

// list_attachments(db, entity_type, entity_id): the owner's rows (every column), newest first.
db::Rows list_attachments(db::Connection &db, const std::string &entity_type,
                          std::int64_t entity_id);

// get_attachment(db, attachment_id, entity_type, entity_id): the row with this id when it
// belongs to that owner, or no value.
std::optional<db::Row> get_attachment(db::Connection &db, std::int64_t attachment_id,
                                      const std::string &entity_type, std::int64_t entity_id);

// stored_path(file_path): where a row's file lies in the data folder of today. New rows keep
// the path relative to the data folder; older rows hold a full path, re-anchored at its last
// "attachments" component. Empty for a path that would lead out of the data folder.
std::filesystem::path stored_path(const std::string &file_path);

// read_attachment_bytes(row): the decrypted content, or no value when the stored file does not
// exist. Throws secrets_store::InvalidToken when it does not open under the current key.
std::optional<std::string> read_attachment_bytes(const db::Row &row);

// delete_attachment(db, attachment_id, by_user_id): removes the stored file and the row (a
// customer's file noted in its history as removed by by_user_id); nothing when there is no such
// row. Throws (keeping the row) when the file exists but cannot be removed.
void delete_attachment(db::Connection &db, std::int64_t attachment_id, std::int64_t by_user_id = 0);

// remove_entity_files(db, entity_type, entity_id): removes every row and file of the owner,
// and the owner's folder.
void remove_entity_files(db::Connection &db, const std::string &entity_type,
                         std::int64_t entity_id);

} // namespace varnik::attachments
