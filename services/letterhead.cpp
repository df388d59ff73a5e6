#include "services/letterhead.h"

#include "common/encoding.h"
#include "services/errors.h"

#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>

namespace varnik::letterhead {
namespace {

constexpr const char *kNotAPicture = "Logoen må være et PNG- eller JPEG-bilde.";

struct GObjectFree {
  void operator()(void *o) const { g_object_unref(o); }
};
struct ErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using Loader = std::unique_ptr<GdkPixbufLoader, GObjectFree>;
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectFree>;

std::string setting(db::Connection &db, const char *key) {
  return db::get_setting(db, key).value_or("");
}

bool is_png_or_jpeg(const std::string &bytes) {
  return bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with("\xff\xd8\xff");
}

// The decoded picture, or nullptr when the bytes do not decode as PNG or JPEG.
Pixbuf decode(const std::string &bytes) {
  if (!is_png_or_jpeg(bytes)) return nullptr;
  const char *type = bytes[0] == '\x89' ? "png" : "jpeg";
  Loader loader(gdk_pixbuf_loader_new_with_type(type, nullptr));
  if (!loader) return nullptr;
  GError *raw = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar *>(bytes.data()),
                                    bytes.size(), &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  raw = nullptr;
  ok = gdk_pixbuf_loader_close(loader.get(), &raw) && ok;
  error.reset(raw);
  if (!ok) return nullptr;
  GdkPixbuf *picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!picture) return nullptr;
  return Pixbuf(GDK_PIXBUF(g_object_ref(picture)));
}

Pixbuf scaled(Pixbuf picture) {
  int w = gdk_pixbuf_get_width(picture.get()), h = gdk_pixbuf_get_height(picture.get());
  double factor = std::min(
      {1.0, static_cast<double>(LOGO_MAX_WIDTH) / w, static_cast<double>(LOGO_MAX_HEIGHT) / h});
  if (factor >= 1.0) return picture;
  int sw = std::max(1, static_cast<int>(w * factor)),
      sh = std::max(1, static_cast<int>(h * factor));
  return Pixbuf(gdk_pixbuf_scale_simple(picture.get(), sw, sh, GDK_INTERP_BILINEAR));
}

std::string png_bytes(GdkPixbuf *picture) {
  gchar *buffer = nullptr;
  gsize size = 0;
  GError *raw = nullptr;
  if (!gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", &raw, nullptr)) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    throw std::runtime_error("the logo could not be written as PNG");
  }
  std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, g_free);
  return std::string(buffer, size);
}

} // namespace

quote_pdf::Letterhead read(db::Connection &db) {
  quote_pdf::Letterhead l;
  l.company_name = setting(db, "company_name");
  if (l.company_name.empty()) l.company_name = "Varnik CRM";
  l.address = setting(db, "letterhead_address");
  l.org_no = setting(db, "letterhead_org_no");
  l.phone = setting(db, "letterhead_phone");
  l.email = setting(db, "letterhead_email");
  l.bank_account = setting(db, "letterhead_bank_account");
  l.logo_png = encoding::from_base64(setting(db, LOGO_KEY)).value_or("");
  return l;
}

std::string checked_logo(const std::string &bytes) {
  Pixbuf picture = decode(bytes);
  if (!picture) throw ValidationError(kNotAPicture);
  picture = scaled(std::move(picture));
  return png_bytes(picture.get());
}

void save_logo(db::Connection &db, const std::string &bytes) {
  db::set_setting(db, LOGO_KEY, encoding::base64(checked_logo(bytes)));
}

void remove_logo(db::Connection &db) { db::set_setting(db, LOGO_KEY, ""); }

bool has_logo(db::Connection &db) { return !setting(db, LOGO_KEY).empty(); }

} // namespace varnik::letterhead
