#pragma once
// The letterhead of the firm's documents: logo, address, organisation number, phone, e-mail and
// bank account, kept as settings beside the company name.

#include "services/quote_pdf.h"
#include "storage/db.h"

#include <cstdint>
#include <string>

namespace varnik::letterhead {

// The settings that hold the letterhead's texts, in the order the settings page shows them.
inline constexpr const char *TEXT_KEYS[] = {"letterhead_address", "letterhead_org_no",
                                            "letterhead_phone", "letterhead_email",
                                            "letterhead_bank_account"};
// The logo as PNG, base64, already checked and scaled.
inline constexpr const char *LOGO_KEY = "letterhead_logo_png";
// A logo is scaled down to fit within this many pixels (it is printed at most 170 × 60 points,
// so this keeps it sharp on paper).
inline constexpr int LOGO_MAX_WIDTH = 680, LOGO_MAX_HEIGHT = 240;
// The largest picture accepted as a logo, in pixels each way; it is checked in the file's header
// before decoding, so that memory stays bounded whatever the upload asks for.
inline constexpr std::uint32_t LOGO_MAX_SOURCE_PIXELS = 4000;

// read(db): the stored letterhead; the company name as every page shows it ("Varnik CRM" when
// none is stored).
quote_pdf::Letterhead read(db::Connection &db);

// checked_logo(bytes): the picture as PNG, scaled down to fit LOGO_MAX_*. Raises
// ValidationError when bytes is not a PNG or JPEG picture that decodes, or states a size beyond
// LOGO_MAX_SOURCE_PIXELS either way.
std::string checked_logo(const std::string &bytes);

// save_logo(db, bytes) checks the picture as checked_logo does and stores it; remove_logo(db).
void save_logo(db::Connection &db, const std::string &bytes);
void remove_logo(db::Connection &db);
bool has_logo(db::Connection &db);

} // namespace varnik::letterhead
