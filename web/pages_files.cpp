// A customer's files: the list with its upload form, opening a file in place, and deleting one.

#include "services/attachments.h"
#include "services/crm_intake.h"
#include "services/errors.h"
#include "storage/secrets_store.h"
#include "web/filters.h"
#include "web/pages.h"

#include <algorithm>
#include <memory>

namespace varnik::web::pages {
namespace {

constexpr const char *kEntity = attachments::kCustomerEntity;

std::string files_path(std::int64_t customer_id) { return customer_path(customer_id) + "/files"; }

std::optional<attachments::Upload> upload_of(const UploadedFile *file) {
  if (!file) return std::nullopt;
  return attachments::Upload{file->filename, file->content_type, file->content, file->size};
}

// The file types as users name them.
std::string kind_label(const std::string &extension) {
  if (extension == ".pdf") return "PDF";
  if (extension == ".png") return "PNG";
  if (extension == ".jpg" || extension == ".jpeg") return "JPEG";
  if (extension == ".webp") return "WEBP";
  return "Ukjent";
}

// "0,8 kB", "3,4 MB": one decimal with a decimal comma.
std::string one_decimal(double value, const char *unit) {
  long tenths = static_cast<long>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + unit;
}

// The clear size of a stored file, told from its token's length without reading it: base64 of
// 57 bytes of framing plus the padded ciphertext. Close enough for a list (within 16 bytes).
std::optional<std::string> size_text(const std::filesystem::path &file_path) {
  std::error_code ec;
  auto stored = std::filesystem::file_size(file_path, ec);
  if (ec) return std::nullopt;
  double clear = std::max(0.0, static_cast<double>(stored) * 3 / 4 - 57 - 8);
  if (clear < 1000 * 1024) return one_decimal(std::max(clear, 102.4) / 1024, "kB");
  return one_decimal(clear / (1024 * 1024), "MB");
}

} // namespace

std::optional<std::string> file_size_text(const std::filesystem::path &file_path) {
  return size_text(file_path);
}

namespace {

View file_view(const db::Row &row, std::int64_t customer_id) {
  View v(row);
  std::string open = files_path(customer_id) + "/" + row.text("id");
  std::string uploaded = row.text("uploaded_at");
  v.set("open_path", open);
  v.set("delete_path", open + "/delete");
  v.set("kind", kind_label(attachments::file_extension(row.text("original_name"))));
  v.set("uploaded_date", kortdato(uploaded));
  v.set("uploaded_time", uploaded.size() >= 16 ? uploaded.substr(11, 5) : "");
  auto size = size_text(attachments::stored_path(row.text("file_path")));
  v.set("size", size ? View(*size) : View(false));
  v.set("missing", !size);
  return v;
}

bool is_attr_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Content-Disposition for showing a file in place under its own name: an ASCII name for old
// clients (other characters as "_", quotes and backslashes escaped, no control characters)
// and the full UTF-8 name percent-encoded beside it.
std::string inline_disposition(const std::string &name) {
  std::string fallback, encoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      if ((c & 0xC0) != 0x80) fallback.push_back('_'); // one per character
    } else if (c >= 0x20 && c != 0x7F) {
      if (c == '"' || c == '\\') fallback.push_back('\\');
      fallback.push_back(static_cast<char>(c));
    }
    if (is_attr_char(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char *hex = "0123456789ABCDEF";
      encoded += {'%', hex[c >> 4], hex[c & 0x0F]};
    }
  }
  return "inline; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// A stored file answered in place. Its type follows its allowed extension, never what the
// upload declared, and the sandbox keeps anything inside it from acting as one of our pages.
void send_file(Response &res, std::string bytes, const std::string &original_name) {
  res.status = 200;
  res.headers.erase("Content-Security-Policy");
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("Content-Disposition", inline_disposition(original_name));
  // The file is encrypted at rest; keep it out of the web view's disk cache.
  res.set_header("Cache-Control", "no-store");
  // Served from the one decrypted copy rather than copied again into the response.
  auto body = std::make_shared<std::string>(std::move(bytes));
  res.set_content_provider(
      body->size(), attachments::media_type_for(attachments::file_extension(original_name)),
      [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
}

} // namespace

void customer_files(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = crm_intake::get_customer_basic(db, req.id());
  if (!customer) return customer_not_found(req, res);
  std::int64_t customer_id = customer->integer("id");

  if (req.http.method == "POST") {
    try {
      auto id = attachments::save_attachment(db, upload_of(req.file("file")), kEntity, customer_id,
                                             req.user_id());
      if (id)
        req.flash("success", "Filen ble lastet opp.");
      else
        req.flash("error", "Velg en fil å laste opp.");
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
    return redirect(res, files_path(customer_id));
  }

  View files = View::list();
  for (const auto &row : attachments::list_attachments(db, kEntity, customer_id))
    files.push(file_view(row, customer_id));
  render(req, res, "customer_files.html",
         View{{"customer", View(*customer)},
              {"files", files},
              {"has_files", !files.items().empty()},
              {"customer_path", customer_path(customer_id)},
              {"files_path", files_path(customer_id)},
              {"page_title", "Filer – " + customer->text("name")}});
}

void customer_file_download(Request &req, Response &res) {
  auto row = attachments::get_attachment(db::get_db(), req.id(1), kEntity, req.id(0));
  if (!row) return text_answer(res, 404, "Filen finnes ikke.");
  std::optional<std::string> bytes;
  try {
    bytes = attachments::read_attachment_bytes(*row);
  } catch (const secrets_store::InvalidToken &) {
    return error_page(req, res, 409, "Filen kan ikke åpnes",
                      "Filen kan ikke dekrypteres med nøkkelfilen i datamappen. Nøkkelfilen kan "
                      "være byttet ut, eller filen kan være skadet. Legg tilbake nøkkelfilen fra "
                      "sikkerhetskopien av datamappen.");
  }
  if (!bytes) return text_answer(res, 404, "Filen mangler.");
  send_file(res, std::move(*bytes), row->text("original_name"));
}

void customer_file_delete(Request &req, Response &res) {
  auto &db = db::get_db();
  if (auto row = attachments::get_attachment(db, req.id(1), kEntity, req.id(0)))
    attachments::delete_attachment(db, row->integer("id"), req.user_id());
  req.flash("success", "Filen ble slettet.");
  redirect(res, files_path(req.id(0)));
}

} // namespace varnik::web::pages
