/*
 * Turns an uploaded picture into the stored logo and gathers the letterhead from the settings. An
 * upload passes a signature check, a size check on its header, decoding with gdk-pixbuf, scaling
 * and re-encoding as PNG, and the order matters because each step relies on the one before. The
 * result is kept as base64 text among the settings. Reading turns that text back into PNG bytes
 * without decoding the picture.
 */
#include "services/letterhead.h"

#include "common/encoding.h"
#include "services/errors.h"

#include <algorithm>
#include <cstdint>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>
#include <optional>
#include <utility>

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

// The caller must have checked that at + width lies within bytes. The cast keeps bytes from 0x80
// up from sign-extending over the higher bits: 0x02 0xA8 gives 2 * 256 + 168 = 680.
std::uint32_t big_endian(const std::string &bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The picture's width and height as its header states them, read before anything is decoded:
// a small file can ask for a picture of gigabytes. No value when the header cannot be found.
std::optional<std::pair<std::uint32_t, std::uint32_t>> stated_size(const std::string &bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) {
    // Signature (8 bytes), chunk length (4) and chunk type (4) put the width at 16 and the height
    // at 20, so 24 bytes must be present.
    if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
    return std::pair{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
  }
  // JPEG: the segments after the start marker, up to the frame header (SOF0 to SOF15 but for the
  // markers DHT, JPG and DAC that share the range).
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) { // fill byte
      ++at;
      continue;
    }
    std::uint32_t length = big_endian(bytes, at + 2, 2);
    bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // The frame header states the height (at + 5) before the width (at + 7); the pair is
      // returned width first.
      if (at + 9 > bytes.size()) return std::nullopt;
      return std::pair{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
    }
    // The length counts its own two bytes but not the marker, hence the 2 added below: a length of
    // 16 at offset 2 leads to offset 20.
    if (length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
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
  // GLib wants the error pointer null before each call; the first error is already owned above.
  raw = nullptr;
  // Close stands left of && so that it runs even after a failed write; a loader must be closed
  // before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader.get(), &raw) && ok;
  error.reset(raw);
  if (!ok) return nullptr;
  GdkPixbuf *picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!picture) return nullptr;
  // The loader owns the picture and is released on return, so the caller gets a reference of its
  // own.
  return Pixbuf(GDK_PIXBUF(g_object_ref(picture)));
}

Pixbuf scaled(Pixbuf picture) {
  int w = gdk_pixbuf_get_width(picture.get()), h = gdk_pixbuf_get_height(picture.get());
  // The 1.0 keeps small pictures from being enlarged. For 1360 × 400 the factors are 0.5 and 0.6;
  // the smaller wins and gives 680 × 200.
  double factor = std::min(
      {1.0, static_cast<double>(LOGO_MAX_WIDTH) / w, static_cast<double>(LOGO_MAX_HEIGHT) / h});
  if (factor >= 1.0) return picture;
  // A very flat picture could round down to nothing: 4000 × 5 has factor 0.17, and a height of
  // 0.85 becomes 0, raised to 1.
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
  if (!is_png_or_jpeg(bytes)) throw ValidationError(kNotAPicture);
  auto size = stated_size(bytes);
  if (!size) throw ValidationError(kNotAPicture);
  if (size->first > LOGO_MAX_SOURCE_PIXELS || size->second > LOGO_MAX_SOURCE_PIXELS)
    throw ValidationError("Logoen er " + std::to_string(size->first) + " × " +
                          std::to_string(size->second) + " piksler. Bruk et bilde på høyst " +
                          std::to_string(LOGO_MAX_SOURCE_PIXELS) + " × " +
                          std::to_string(LOGO_MAX_SOURCE_PIXELS) + " piksler.");
  // A sound header does not prove that the rest decodes, so the picture can still be refused here.
  Pixbuf picture = decode(bytes);
  if (!picture) throw ValidationError(kNotAPicture);
  picture = scaled(std::move(picture));
  return png_bytes(picture.get());
}

void save_logo(db::Connection &db, const std::string &bytes) {
  // The check runs before the setting is written, so a refused picture leaves the stored logo
  // unchanged.
  db::set_setting(db, LOGO_KEY, encoding::base64(checked_logo(bytes)));
}

void remove_logo(db::Connection &db) { db::set_setting(db, LOGO_KEY, ""); }

bool has_logo(db::Connection &db) { return !setting(db, LOGO_KEY).empty(); }

} // namespace varnik::letterhead
