/*
 * Drives the settings page over HTTP as a signed-in administrator and compares three things: the
 * answer, the page as shown and the values stored in the database. Most checks follow one path:
 * post a form, follow the redirect, read the one-time messages, then read the settings through a
 * connection of the test's own. Logo uploads are built in memory, from real pictures down to bare
 * headers, so that refusals can be told apart by their cause. Test mails go to a local SMTP peer
 * that records what it receives. Settings last for a whole test, so later steps in a test often
 * rely on what earlier ones stored.
 */
#include "common/encoding.h"
#include "services/letterhead.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <regex>
#include <zlib.h>

using namespace varnik;
using namespace varnik::test;
using Flashes = std::vector<std::pair<std::string, std::string>>;

namespace {

// The value attribute of the input with this id, as the page shows it (HTML-escaped).
std::string input_value(const std::string &page, const std::string &id) {
  // The pattern stays inside one tag and expects id before value. The fallback text keeps a
  // missing input apart from an input with an empty value.
  std::regex re("<input[^>]*id=\"" + id + "\"[^>]*value=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(page, m, re) ? m[1].str() : "(no such input)";
}

bool tls_box_ticked(const std::string &page) {
  return std::regex_search(page, std::regex("<input[^>]*id=\"smtp_use_tls\"[^>]*checked"));
}

bool warns_of_clear_text(const std::string &page) {
  return page.find("settings-warning") != std::string::npos;
}

// An absent setting gives nullopt, which is not equal to "". Comparing the result with ""
// therefore demands that an empty value was really stored.
std::optional<std::string> setting(const std::string &key) {
  return db::get_setting(*db::open_connection(), key);
}

// The blanks around the values are there to test trimming. The order counts too: smtp_password
// must stay at index 4, where the empty-password test replaces it.
const Fields kFullForm = {{"company_name", "  Fjordhus Ærlig AS "},
                          {"smtp_host", " smtp.example.no "},
                          {"smtp_port", " 2525 "},
                          {"smtp_username", " crm@example.no "},
                          {"smtp_password", "  hemmelig passord  "},
                          {"smtp_use_tls", "1"},
                          {"smtp_from_name", " Salg "}};

} // namespace

class SettingsPage : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("admin", "Admin", "passord123", "Administrator");
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }
  // Declared before the browser, whose initializer reads the port. SetUp runs after both are
  // built.
  TestServer server;
  Browser admin{server.port};
};

TEST_F(SettingsPage, OnlyAdministratorsGetIn) {
  create_account("selger", "Selger", "passord123");
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
  EXPECT_EQ(seller.get("/settings").status, 403);
  EXPECT_EQ(seller.post("/settings", {{"company_name", "Kapret"}}).status, 403);
  // The status alone would not show that the refused post left the data alone. The setting may
  // have no value yet, hence the fallback.
  EXPECT_FALSE(setting("company_name").value_or("").starts_with("Kapret"));
  EXPECT_EQ(admin.get("/settings").status, 200);
}

TEST_F(SettingsPage, FreshInstallShowsDefaultsAndWarnsOfClearText) {
  auto page = admin.get("/settings");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(input_value(page.body, "company_name"), "") << "not the fallback company name";
  EXPECT_EQ(input_value(page.body, "smtp_port"), "587");
  EXPECT_EQ(input_value(page.body, "smtp_host"), "");
  EXPECT_EQ(input_value(page.body, "smtp_password"), "");
  EXPECT_FALSE(tls_box_ticked(page.body));
  EXPECT_TRUE(warns_of_clear_text(page.body));
  // The page's own empty company_name does not empty the header around it.
  EXPECT_NE(page.body.find("<a class=\"brand\" href=\"/\">Varnik CRM</a>"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Innstillinger – Varnik CRM</title>"), std::string::npos);
}

TEST_F(SettingsPage, SavingStoresTrimmedValuesAndTheUntrimmedPasswordEncrypted) {
  auto saved = admin.post("/settings", kFullForm);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/settings");

  EXPECT_EQ(setting("company_name"), "Fjordhus Ærlig AS");
  EXPECT_EQ(setting("smtp_host"), "smtp.example.no");
  EXPECT_EQ(setting("smtp_port"), "2525");
  EXPECT_EQ(setting("smtp_username"), "crm@example.no");
  EXPECT_EQ(setting("smtp_use_tls"), "1");
  EXPECT_EQ(setting("smtp_from_name"), "Salg");
  std::string token = setting("smtp_password_encrypted").value_or("");
  EXPECT_EQ(token.find("hemmelig"), std::string::npos);
  // The password keeps its outer blanks, unlike the other fields, since they may be part of it.
  EXPECT_EQ(secrets_store::decrypt_secret(token), "  hemmelig passord  ");

  // Following the redirect uses up the message, which is why the later request for the same page
  // finds none.
  auto page = admin.follow(saved);
  EXPECT_EQ(flashes(page.body), (std::vector<std::pair<std::string, std::string>>{
                                    {"success", "Innstillingene ble lagret."}}));
  EXPECT_EQ(input_value(page.body, "company_name"), "Fjordhus Ærlig AS");
  EXPECT_EQ(input_value(page.body, "smtp_port"), "2525");
  EXPECT_EQ(input_value(page.body, "smtp_from_name"), "Salg");
  EXPECT_TRUE(tls_box_ticked(page.body));
  EXPECT_FALSE(warns_of_clear_text(page.body));
  EXPECT_EQ(page.body.find("hemmelig"), std::string::npos);
  // Neither the password nor its encrypted form may reach the page; the first 20 characters are
  // enough to recognise the latter.
  EXPECT_EQ(page.body.find(token.substr(0, 20)), std::string::npos);
  EXPECT_TRUE(flashes(admin.get("/settings").body).empty()) << "the message is shown once";
}

TEST_F(SettingsPage, EmptyPasswordKeepsTheStoredOne) {
  admin.post("/settings", kFullForm);
  std::string token = *setting("smtp_password_encrypted");
  Fields without_password = kFullForm;
  // Index 4 is smtp_password in kFullForm.
  without_password[4].second = "";
  admin.post("/settings", without_password);
  // Compares the encrypted text itself, so the stored value has to be the same one as before.
  EXPECT_EQ(setting("smtp_password_encrypted"), token);
}

TEST_F(SettingsPage, MissingAndEmptyFields) {
  // Fills the settings first, so that an empty value found below was put there by the post and was
  // not simply never set.
  admin.post("/settings", kFullForm);
  // The cases run in turn on the same settings. A port sent empty is stored empty but shown as
  // 587, while a port left out is stored as 587. Only the value "1" ticks the box: "on" is stored
  // as "0". Port 465 gives no warning even without the box.
  struct Case {
    const char *name;
    Fields form;
    const char *port, *tls, *shown_port;
    bool warns;
  } cases[] = {
      {"port sent empty, box not ticked", {{"smtp_port", ""}}, "", "0", "587", true},
      {"port missing from the post", {}, "587", "0", "587", true},
      {"box with another value",
       {{"smtp_use_tls", "on"}, {"smtp_port", "25"}},
       "25",
       "0",
       "25",
       true},
      {"port 465 without the box", {{"smtp_port", "465"}}, "465", "0", "465", false},
      {"not a number is stored as typed",
       {{"smtp_port", "abc"}, {"smtp_use_tls", "1"}},
       "abc",
       "1",
       "abc",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admin.post("/settings", c.form).status, 302);
    EXPECT_EQ(setting("smtp_port"), c.port);
    EXPECT_EQ(setting("smtp_use_tls"), c.tls);
    // The cases do not send these fields, and a missing text field is stored as empty, replacing
    // what the full form had saved.
    EXPECT_EQ(setting("company_name"), "");
    EXPECT_EQ(setting("smtp_host"), "");
    EXPECT_TRUE(setting("smtp_password_encrypted")) << "never cleared by this page";
    auto page = admin.get("/settings");
    EXPECT_EQ(input_value(page.body, "smtp_port"), c.shown_port);
    EXPECT_EQ(input_value(page.body, "company_name"), "");
    EXPECT_EQ(warns_of_clear_text(page.body), c.warns);
  }
}

namespace {

// A small picture made with cairo (PNG), or with gdk-pixbuf from it (JPEG).
std::string picture(int width, int height, const char *type) {
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.3);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  // Cairo hands over the PNG in pieces; the callback appends each one to the string passed as its
  // closure.
  cairo_surface_write_to_png_stream(
      s,
      [](void *c, const unsigned char *d, unsigned int n) {
        static_cast<std::string *>(c)->append(reinterpret_cast<const char *>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  if (std::string(type) == "png") return png;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(png.data()), png.size(),
                          nullptr);
  // Closing ends the decoding, so it must come before the picture is fetched from the loader.
  gdk_pixbuf_loader_close(loader, nullptr);
  gchar *buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(gdk_pixbuf_loader_get_pixbuf(loader), &buffer, &size, "jpeg", nullptr,
                            nullptr);
  std::string jpeg(buffer, size);
  g_free(buffer);
  // The loader owns the picture it returned, so it is released only after the JPEG has been
  // written.
  g_object_unref(loader);
  return jpeg;
}

// Gives {0, 0} when there is no logo, or when the value is not base64 or not a PNG.
std::pair<int, int> stored_logo_size() {
  auto png = encoding::from_base64(setting(letterhead::LOGO_KEY).value_or(""));
  // A PNG has 8 bytes of signature, then 4 of chunk length and 4 of chunk type. The width
  // therefore starts at byte 16 and the height at 20, and 24 bytes are needed to read both.
  if (!png || png->size() < 24 || !png->starts_with("\x89PNG")) return {0, 0};
  // The casts matter where char is signed: a height of 136 is the byte 0x88, which would otherwise
  // widen to a negative number and spoil the result.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) |
           (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) |
           static_cast<unsigned char>((*png)[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// The length field counts the data only, while the checksum covers the type and the data. A
// decoder may reject a chunk that mixes these up.
std::string png_chunk(const std::string &type, const std::string &data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = type + data;
  auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size());
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc));
}

// A whole, valid PNG of width × height black pixels at one bit each: a few kilobytes that ask
// for gigabytes once decoded.
std::string png_bomb(std::uint32_t width, std::uint32_t height) {
  std::string rows;
  // Each row is one filter byte, zero for no filter, plus eight pixels to a byte rounded up. A
  // width of 20000 gives 1 + 2500 = 2501 bytes, so 20000 rows take about 50 MB here before they
  // are packed.
  std::string row(1 + (width + 7) / 8, '\0');
  for (std::uint32_t y = 0; y < height; ++y) rows += row;
  // Starts as the largest size the packed data can have; compress2 then sets it to the real size,
  // and the string is cut to that.
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef *>(packed.data()), &size,
            reinterpret_cast<const Bytef *>(rows.data()), rows.size(), 9);
  packed.resize(size);
  std::string ihdr =
      png_chunk("IHDR", std::string{static_cast<char>(width >> 24), static_cast<char>(width >> 16),
                                    static_cast<char>(width >> 8), static_cast<char>(width),
                                    static_cast<char>(height >> 24),
                                    static_cast<char>(height >> 16), static_cast<char>(height >> 8),
                                    static_cast<char>(height), 1, 0, 0, 0, 0});
  return "\x89PNG\r\n\x1a\n" + ihdr + png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// The start of a JPEG up to its frame header, which states height and width.
std::string jpeg_header(int width, int height) {
  // The length is given because the literal contains zero bytes, and without it the string would
  // end at the first one.
  std::string app0 =
      std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // A frame header states the height before the width, the reverse of the parameters. No picture
  // data follows, so the size can only come from this header.
  std::string sof = std::string("\xff\xc0\x00\x0b\x08", 5) +
                    std::string{static_cast<char>(height >> 8), static_cast<char>(height),
                                static_cast<char>(width >> 8), static_cast<char>(width)} +
                    std::string("\x01\x01\x11\x00", 4);
  return std::string("\xff\xd8", 2) + app0 + sof;
}

httplib::MultipartFormDataItems with_logo(const std::string &bytes, const std::string &name) {
  httplib::MultipartFormDataItems items;
  // The empty file name and type make these plain form fields; only the logo is sent as a file.
  for (const auto &[k, v] : kFullForm) items.push_back({k, v, "", ""});
  items.push_back({"letterhead_org_no", " 912 345 678 ", "", ""});
  items.push_back({"letterhead_address", "Storgata 5\n2609 Lillehammer", "", ""});
  items.push_back({"smtp_from_address", " salg@fjordhus.no ", "", ""});
  // The declared type says nothing about the format, so the server has to judge by the bytes.
  items.push_back({"letterhead_logo", bytes, name, "application/octet-stream"});
  return items;
}

} // namespace

TEST_F(SettingsPage, LetterheadAndSenderAddressAreStoredAndTheLogoIsCheckedAndScaled) {
  auto a = admin.post_multipart("/settings", with_logo(picture(2000, 400, "png"), "logo.png"));
  EXPECT_EQ(a.status, 302);
  auto page = admin.follow(a).body;
  EXPECT_EQ(flashes(page), (Flashes{{"success", "Innstillingene ble lagret."}}));
  EXPECT_EQ(setting("letterhead_org_no"), "912 345 678");
  EXPECT_EQ(setting("letterhead_address"), "Storgata 5\n2609 Lillehammer");
  EXPECT_EQ(setting("smtp_from_address"), "salg@fjordhus.no");
  EXPECT_EQ(input_value(page, "smtp_from_address"), "salg@fjordhus.no");
  // The picture is five times as wide as it is high, and the stored one keeps that shape: a height
  // of 136 belongs to a width of about 680.
  EXPECT_EQ(stored_logo_size(), (std::pair{letterhead::LOGO_MAX_WIDTH, 136}));
  EXPECT_NE(page.find("Fjern logoen"), std::string::npos);
  // The stored logo itself is shown, as it will be printed.
  EXPECT_NE(page.find("<img src=\"data:image/png;base64," + *setting(letterhead::LOGO_KEY) + "\""),
            std::string::npos);

  admin.follow(admin.post_multipart("/settings", with_logo(picture(300, 100, "jpeg"), "logo.jpg")));
  EXPECT_EQ(stored_logo_size(), (std::pair{300, 100})) << "a JPEG is stored as PNG, unscaled";

  // Three ways to fail: another format, a JPEG that breaks off after its first bytes, and a PNG
  // cut at 40 bytes. The last still has its size in place, at bytes 16 to 23, so reading the
  // header is not enough to refuse it.
  for (const auto &bad : {std::string("GIF89a...."), std::string("\xff\xd8\xff\xe0 broken", 12),
                          picture(10, 10, "png").substr(0, 40)}) {
    auto refused = admin.follow(admin.post_multipart("/settings", with_logo(bad, "logo.png")));
    // A refused logo does not stop the rest of the form: the error comes first, then the message
    // that the settings were saved.
    EXPECT_EQ(flashes(refused.body),
              (Flashes{{"error", "Logoen ble ikke lagret: Logoen må være et PNG- eller "
                                 "JPEG-bilde."},
                       {"success", "Innstillingene ble lagret."}}));
    EXPECT_EQ(stored_logo_size(), (std::pair{300, 100})) << "the stored logo stays";
  }

  // Pictures larger than the limit are refused from their header, before any decoding.
  struct Big {
    // The limit holds for each side, not for the area. 4001 × 1 is refused for its width, and 300
    // × 5000 for its height, though it has only 1.5 million pixels.
    const char *what;
    std::string bytes;
    const char *says;
  } big[] = {
      {"a PNG bomb", png_bomb(20000, 20000), "Logoen er 20000 × 20000 piksler."},
      {"one pixel too wide", png_bomb(letterhead::LOGO_MAX_SOURCE_PIXELS + 1, 1),
       "Logoen er 4001 × 1 piksler."},
      {"a JPEG header", jpeg_header(300, 5000), "Logoen er 300 × 5000 piksler."},
  };
  for (const auto &b : big) {
    SCOPED_TRACE(b.what);
    auto refused = admin.follow(admin.post_multipart("/settings", with_logo(b.bytes, "logo.png")));
    auto shown = flashes(refused.body);
    // The next check reads the first message, so the test must stop here if there is none.
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown[0].second.find(b.says), std::string::npos) << shown[0].second;
    EXPECT_EQ(stored_logo_size(), (std::pair{300, 100})) << "the stored logo stays";
  }
  admin.follow(admin.post_multipart("/settings", with_logo(picture(4000, 20, "png"), "logo.png")));
  // 4000 is the widest source accepted. The height is 1/200 of the width, so at about 680 wide it
  // comes to 3.4 and is stored as 3.
  EXPECT_EQ(stored_logo_size(), (std::pair{letterhead::LOGO_MAX_WIDTH, 3})) << "at the limit";

  // The old form without the new fields leaves them as they are; the box removes the logo.
  admin.post("/settings", {{"company_name", "Fjordhus"}, {"remove_logo", "1"}});
  EXPECT_EQ(setting("letterhead_org_no"), "912 345 678");
  EXPECT_EQ(setting("smtp_from_address"), "salg@fjordhus.no");
  // Removing the logo stores an empty value; the setting itself remains.
  EXPECT_EQ(setting(letterhead::LOGO_KEY), "");
}

TEST_F(SettingsPage, TestMailGoesToTheAddressGivenAndShowsTheServersAnswer) {
  // Blanks alone count as no address. No mail server has been set up at this point, so the answer
  // must come from the check of the field.
  auto a = admin.post("/settings/testmail", {{"test_to", "  "}});
  EXPECT_EQ(a.location(), "/settings");
  EXPECT_EQ(flashes(admin.follow(a).body), (Flashes{{"error", "Skriv inn en e-postadresse."}}));

  SmtpPeer peer;
  // Points the stored mail settings at the peer, so the page sends through it without a form being
  // posted.
  use_smtp_peer(*db::open_connection(), peer);
  a = admin.post("/settings/testmail", {{"test_to", " test@example.no "}});
  auto shown = flashes(admin.follow(a).body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "success");
  EXPECT_EQ(shown[0].second, "Testmailen ble sendt til test@example.no. Serveren svarte: 250 OK");
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  // The blanks around the typed address are gone by the time it reaches the mail server.
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"test@example.no"});
  EXPECT_EQ(mails[0].tree, "multipart/alternative(text/plain,text/html)");

  // The peer turns this recipient down, and the page must name the address in its error.
  a = admin.post("/settings/testmail", {{"test_to", "avvist@example.no"}});
  shown = flashes(admin.follow(a).body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "error");
  EXPECT_NE(shown[0].second.find("avviste mottakeradressen avvist@example.no"), std::string::npos)
      << shown[0].second;

  Browser seller{server.port};
  create_account("selger", "Selger", "passord123");
  sign_in(seller, "selger", "passord123");
  // The test mail has an address of its own, so it needs its own proof that sellers are kept out.
  EXPECT_EQ(seller.post("/settings/testmail", {{"test_to", "x@example.no"}}).status, 403);
}

// A relay without a login: the page says which of the two ways it will send, and the test mail
// goes out with no user name.
TEST_F(SettingsPage, RelayWithoutLoginIsNamedOnThePageAndTheTestMailGoesOut) {
  SmtpPeerOptions relay;
  relay.offer_auth = false;
  SmtpPeer peer(relay);
  // Kept open for the whole test, as the settings are changed step by step between the attempts.
  auto conn = db::open_connection();
  use_smtp_peer(*conn, peer);
  EXPECT_NE(admin.get("/settings").body.find("med innlogging som «crm@example.no»"),
            std::string::npos);

  // With the user name set, a server without AUTH is refused, and the message says what to do.
  auto shown =
      flashes(admin.follow(admin.post("/settings/testmail", {{"test_to", "t@example.no"}})).body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "error");
  // Sending must not quietly go on without a login when a user name is set; the error names the
  // missing AUTH and the way out.
  EXPECT_NE(shown[0].second.find("tilbyr ikke innlogging (AUTH)"), std::string::npos);
  EXPECT_NE(shown[0].second.find("la brukernavnet stå tomt"), std::string::npos);

  // Without a user name the login is no longer the obstacle, and the next missing piece shows: a
  // sender address.
  db::set_setting(*conn, "smtp_username", "");
  shown =
      flashes(admin.follow(admin.post("/settings/testmail", {{"test_to", "t@example.no"}})).body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "error");
  EXPECT_NE(shown[0].second.find("avsenderadresse for en server uten innlogging"),
            std::string::npos)
      << shown[0].second;
  // The reader is already on the settings page, so the message must not send them there.
  EXPECT_EQ(shown[0].second.find("Gå til Innstillinger"), std::string::npos);

  db::set_setting(*conn, "smtp_from_address", "salg@fjordhus.no");
  auto page = admin.get("/settings").body;
  EXPECT_NE(page.find("e-posten sendes uten innlogging"), std::string::npos);
  EXPECT_NE(page.find("Da sendes e-posten ukryptert"), std::string::npos);
  // With no login there is no user name or password to expose, so the warning speaks only of the
  // mail itself.
  EXPECT_EQ(page.find("Da sendes brukernavn, passord"), std::string::npos);
  shown =
      flashes(admin.follow(admin.post("/settings/testmail", {{"test_to", "t@example.no"}})).body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "success") << shown[0].second;
  auto mails = peer.messages();
  // One message in total: the two refused attempts before it delivered nothing.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].authenticated);
  // The envelope sender is the address just stored, as there is no user name to take one from.
  EXPECT_EQ(mails[0].mail_from, "salg@fjordhus.no");
}
