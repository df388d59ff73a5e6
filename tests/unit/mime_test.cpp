/*
 * Builds e-mail messages with mime::build and checks their structure by searching the finished
 * text for exact header and delimiter lines. Boundaries aren't known beforehand, so the helpers
 * read them out of the built message before the searches are put together. The last tests check
 * the plain text made from HTML, the Date header and new message ids.
 */
#include "common/encoding.h"
#include "services/mime.h"

#include <gtest/gtest.h>

using namespace varnik;

namespace {

// The header block of a built message, unfolded, as name -> value lines.
std::string header_block(const std::string &message) {
  // The + 2 keeps the CRLF that ends the last header, so a search for "\r\nName: value\r\n" can
  // match that one too.
  return message.substr(0, message.find("\r\n\r\n") + 2);
}

std::string boundary_of(const std::string &content_type_line) {
  // 10 is the length of boundary=" including the quote. The first match wins, so text that starts
  // at an inner part gives the inner boundary.
  auto at = content_type_line.find("boundary=\"") + 10;
  return content_type_line.substr(at, content_type_line.find('"', at) - at);
}

// The fixed message id lets a test look for it literally. There are no attachments; a test that
// needs them adds its own.
mime::Message sample() {
  mime::Message m;
  m.from_name = "Fjordhus AS";
  m.from_address = "salg@fjordhus.no";
  m.to_address = "kunde@example.no";
  m.subject = "Tilbud T-2026-0001";
  m.html_body = "<h1>Tilbud</h1><p>Hei Åse,<br>her er tilbudet.</p>";
  m.message_id = "<fast@fjordhus.no>";
  return m;
}

} // namespace

TEST(Mime, WithoutAttachmentsTheBodyIsTextThenHtml) {
  std::string built = mime::build(sample());
  std::string head = header_block(built);
  // rfind with position 0 can match only at the start, so this also requires Content-Type to be
  // the first header.
  EXPECT_EQ(head.rfind("Content-Type: multipart/alternative; boundary=\"", 0), 0u);
  EXPECT_NE(head.find("\r\nMessage-ID: <fast@fjordhus.no>\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
  std::string boundary = boundary_of(head);
  auto text_at = built.find("--" + boundary + "\r\nContent-Type: text/plain; charset=\"utf-8\"");
  auto html_at = built.find("--" + boundary + "\r\nContent-Type: text/html; charset=\"utf-8\"");
  ASSERT_NE(text_at, std::string::npos);
  ASSERT_NE(html_at, std::string::npos);
  // In multipart/alternative the last part is the preferred one, so HTML has to come after the
  // text.
  EXPECT_LT(text_at, html_at);
  EXPECT_NE(built.find("--" + boundary + "--\r\n"), std::string::npos);
  EXPECT_EQ(built.find("multipart/mixed"), std::string::npos);
}

TEST(Mime, AttachmentsWrapTheAlternativesInAMixedMessage) {
  auto m = sample();
  // Since 7 and 256 share no factor, the bytes i * 7 run through all 256 values, zero, CR and LF
  // among them. 3000 bytes give 4000 base64 characters, enough for many lines.
  std::string pdf(3000, '\0');
  for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 7);
  m.attachments.push_back({"Tilbud-T-2026-0001.pdf", "application/pdf", pdf});
  m.attachments.push_back({"Tilbud på hytte.pdf", "application/pdf", "x"});
  std::string built = mime::build(m);
  std::string outer = boundary_of(header_block(built));
  EXPECT_EQ(built.rfind("Content-Type: multipart/mixed;", 0), 0u);
  auto inner_at = built.find("--" + outer + "\r\nContent-Type: multipart/alternative; boundary=\"");
  ASSERT_NE(inner_at, std::string::npos);
  // Skips "--", the outer boundary and CRLF, which is size + 4, so the text starts at the inner
  // Content-Type line.
  std::string inner = boundary_of(built.substr(inner_at + outer.size() + 4));
  EXPECT_NE(inner, outer);
  auto inner_end = built.find("--" + inner + "--\r\n");
  auto pdf_at = built.find("--" + outer +
                           "\r\nContent-Type: application/pdf; "
                           "name=\"Tilbud-T-2026-0001.pdf\"\r\n"
                           "Content-Disposition: attachment; "
                           "filename=\"Tilbud-T-2026-0001.pdf\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n");
  ASSERT_NE(inner_end, std::string::npos);
  ASSERT_NE(pdf_at, std::string::npos);
  // The alternatives must be closed before the first attachment starts, or the attachment would be
  // nested among them.
  EXPECT_LT(inner_end, pdf_at);
  // A name with a space or a letter outside ASCII is percent-encoded from its UTF-8 bytes: å
  // becomes %C3%A5.
  EXPECT_NE(built.find("filename*=utf-8''Tilbud%20p%C3%A5%20hytte.pdf"), std::string::npos);
  EXPECT_TRUE(built.ends_with("--" + outer + "--\r\n"));

  // The attachment's base64 lines decode to the bytes; none is longer than 76 characters.
  std::size_t body = built.find("\r\n\r\n", pdf_at) + 4;
  std::size_t end = built.find("--" + outer, body);
  // The slice keeps the CRLF before the next delimiter. The loop relies on that: it steps past a
  // CRLF after each line, the last one included.
  std::string lines = built.substr(body, end - body), joined;
  for (std::size_t s = 0; s < lines.size();) {
    std::size_t e = lines.find("\r\n", s);
    EXPECT_LE(e - s, 76u);
    joined += lines.substr(s, e - s);
    s = e + 2;
  }
  EXPECT_EQ(encoding::from_base64(joined), pdf);
}

// Style content and comments vanish, runs of blanks shrink to one, and an unknown entity stays as
// written. A link shows its target in parentheses, but a mailto link shows only its text.
TEST(Mime, TextFromHtml) {
  struct Case {
    const char *html, *text;
  } cases[] = {
      {"<p>Hei</p><p>Ha det</p>", "Hei\n\nHa det\n"},
      {"<p>Linje 1<br>Linje 2</p>", "Linje 1\nLinje 2\n"},
      {"<style>p{color:red}</style><p>Bare  \n   tekst</p>", "Bare tekst\n"},
      {"<ul><li>En</li><li>To</li></ul>", "- En\n- To\n"},
      {"<table><tr><td>Hus</td><td>1 000 kr</td></tr></table>", "Hus 1 000 kr\n"},
      {"&laquo;Bl&aring;b&aelig;r&raquo; &amp; &#248;l &#xE6; &lt;b&gt; &ukjent;",
       "«Blåbær» & øl æ <b> &ukjent;\n"},
      {"<a href=\"http://127.0.0.1:5063/login\">Logg inn</a>",
       "Logg inn (http://127.0.0.1:5063/login)\n"},
      {"<a href=\"mailto:a@b.no\">a@b.no</a>", "a@b.no\n"},
      {"<!-- skjult --><p>Synlig</p>", "Synlig\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(mime::text_from_html(c.html), c.text) << c.html;
}

TEST(Mime, DateAndMessageId) {
  using namespace std::chrono;
  ::setenv("TZ", "Europe/Oslo", 1);
  ::tzset();
  // The header is in local time, so TZ must be set first. Oslo is one hour ahead in winter:
  // 09:45:02 UTC reads 10:45:02 +0100.
  auto winter = sys_days{year{2026} / December / 15} + hours{9} + minutes{45} + seconds{2};
  EXPECT_EQ(mime::date_header(winter), "Tue, 15 Dec 2026 10:45:02 +0100");
  // Two hours ahead in summer, 22:00 UTC on 1 June is midnight on 2 June, so weekday and date must
  // move along with the hour.
  auto summer = sys_days{year{2026} / June / 1} + hours{22};
  EXPECT_EQ(mime::date_header(summer), "Tue, 02 Jun 2026 00:00:00 +0200");
  ::unsetenv("TZ");
  ::tzset();

  std::string a = mime::new_message_id("salg@fjordhus.no");
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@fjordhus.no>")) << a;
  EXPECT_NE(a, mime::new_message_id("salg@fjordhus.no"));
  // An address without a usable domain falls back to localhost; a blank or ">" in the domain would
  // break the <...> form of the id.
  EXPECT_TRUE(mime::new_message_id("konto-1234").ends_with("@localhost>"));
  EXPECT_TRUE(mime::new_message_id("x@bad domain>").ends_with("@localhost>"));
}
