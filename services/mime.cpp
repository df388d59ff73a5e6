/*
 * Turns a Message into the complete text of an e-mail, and HTML into readable plain text. build
 * drives the first job: it encodes the subject and sender name, writes both bodies as base64 parts
 * of a multipart/alternative, and wraps that in multipart/mixed when there are attachments. The
 * header helpers leave plain ASCII readable and encode the rest, as the character tests near the
 * end decide. If a message has no text body, text_from_html scans the HTML once into raw text and
 * tidy_lines cleans up the blanks and line breaks. No state is kept between calls.
 */
#include "services/mime.h"

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/platform.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>

namespace varnik::mime {
namespace {

// Counted without the CRLF. A single word longer than this still makes a longer line, since folded
// breaks only at blanks.
constexpr std::size_t kMaxHeaderLine = 78;
// Bytes of text per encoded word: "=?utf-8?b?" + 52 base64 characters + "?=" keeps even the
// first Subject line under 76 characters.
constexpr std::size_t kEncodedWordBytes = 39;

std::string encoded_word(std::string_view utf8) {
  return "=?utf-8?b?" + encoding::base64(utf8) + "?=";
}

// RFC 2047 encoded words for a header value, each holding whole UTF-8 characters, one per line.
std::string encoded_words(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    // The cut moves back while the byte after it is a UTF-8 continuation byte (10xxxxxx). With 38
    // ASCII bytes and then a two-byte "å", byte 39 is a continuation, so n drops to 38 and the "å"
    // opens the next word. Stopping at 1 makes the loop advance even on malformed input.
    std::size_t n = std::min(kEncodedWordBytes, utf8.size());
    while (n < utf8.size() && n > 1 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    // The blank after CRLF marks a continuation line. Decoders drop white space between adjacent
    // encoded words, so it adds nothing to the text.
    if (!out.empty()) out += "\r\n ";
    out += encoded_word(utf8.substr(0, n));
    utf8.remove_prefix(n);
  }
  return out;
}

// An ASCII header value folded before blanks so that no line passes 78 characters where a
// blank allows it; unfolding gives back the value exactly.
std::string folded(std::string_view name, std::string_view value) {
  std::string out;
  // The count includes the name and ": ", 9 characters for Subject, because the value starts on
  // the same line.
  std::size_t line = name.size() + 2;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // The next piece: its leading blanks and the word after them.
    std::size_t end = pos;
    while (end < value.size() && (value[end] == ' ' || value[end] == '\t')) ++end;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
    std::string_view piece = value.substr(pos, end - pos);
    bool starts_with_blank = piece[0] == ' ' || piece[0] == '\t';
    // The piece keeps its own leading blank, which is what makes the new line a continuation. With
    // 70 characters on the line, a 9-character piece would reach 79 and is folded. The first piece
    // always stays beside the header name.
    if (pos > 0 && starts_with_blank && line + piece.size() > kMaxHeaderLine) {
      out += "\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
    pos = end;
  }
  return out;
}

// A CR or LF in the subject fails the plain test and ends up inside base64, so it cannot begin
// another header line.
std::string subject_header(const std::string &subject) {
  if (is_plain_header_text(subject)) return folded("Subject", subject);
  return encoded_words(subject);
}

std::string display_name(const std::string &name) {
  if (!is_plain_header_text(name)) return encoded_word(name);
  // These characters have a meaning of their own in an address header, so a name holding one must
  // be quoted: Salg, Nord becomes "Salg, Nord". Inside the quotes only the quote and the backslash
  // need escaping.
  if (name.find_first_of("()<>[]@,;:.\"\\") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string base64_lines(std::string_view data) {
  std::string encoded = encoding::base64(data);
  std::string out;
  // Each line, the last one too, ends in CRLF, so the boundary that callers append next starts on
  // a line of its own. Empty data gives no lines at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// An underscore is not in the standard base64 alphabet, so a boundary cannot turn up inside an
// encoded part.
std::string new_boundary() { return "=_" + encoding::hex(encoding::random_bytes(10)); }

// A file name parameter: quoted when it is plain ASCII, else RFC 2231 percent-encoded UTF-8.
std::string filename_param(const char *name, const std::string &filename) {
  bool plain = is_printable_ascii(filename) && filename.find_first_of("\"\\") == std::string::npos;
  if (plain) return std::string(name) + "=\"" + filename + "\"";
  std::string out = std::string(name) + "*=utf-8''";
  static const char *hex = "0123456789ABCDEF";
  // Unsigned, so that the shift gives an index from 0 to 15. "å" is the bytes C3 A5 and becomes
  // %C3%A5; a blank becomes %20.
  for (unsigned char c : filename) {
    if (ascii::is_alnum(static_cast<char>(c)) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string text_part(const std::string &subtype, const std::string &body) {
  return "Content-Type: text/" + subtype +
         "; charset=\"utf-8\"\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         base64_lines(body);
}

// Mail programs show the last alternative they can handle, so the HTML part has to come after the
// plain one.
std::string alternative_body(const std::string &boundary, const Message &m) {
  std::string text = m.text_body.empty() ? text_from_html(m.html_body) : m.text_body;
  return "--" + boundary + "\r\n" + text_part("plain", text) + //
         "--" + boundary + "\r\n" + text_part("html", m.html_body) + "--" + boundary + "--\r\n";
}

std::string attachment_part(const Attachment &a) {
  return "Content-Type: " + a.content_type + "; " + filename_param("name", a.filename) +
         "\r\n"
         "Content-Disposition: attachment; " +
         filename_param("filename", a.filename) +
         "\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         base64_lines(a.data);
}

// The quotes are required: new_boundary puts "=" in the boundary, which a bare parameter value may
// not contain.
std::string multipart_type(const char *subtype, const std::string &boundary) {
  return std::string("multipart/") + subtype + "; boundary=\"" + boundary + "\"";
}

// ---- Text from HTML ----------------------------------------------------------------------

void append_utf8(std::string &out, std::uint32_t cp) {
  // Zero, surrogates and values past the end of Unicode have no valid UTF-8 form here and become
  // the replacement character U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  out += text::utf8(cp);
}

// The entity at html[pos] (just after '&'), appended to out; returns the position after it, or
// pos when it is no entity we know (the '&' then stands as it is).
std::size_t decode_entity(std::string_view html, std::size_t pos, std::string &out) {
  std::size_t semi = html.find(';', pos);
  // The limit of 10 characters keeps a lone "&" from pairing with a semicolon far along in the
  // text.
  if (semi == std::string_view::npos || semi - pos > 10) return pos;
  std::string name = ascii::lower(html.substr(pos, semi - pos));
  static const std::pair<const char *, const char *> named[] = {
      {"amp", "&"},   {"lt", "<"},     {"gt", ">"},    {"quot", "\""}, {"apos", "'"},
      {"nbsp", " "},  {"laquo", "«"},  {"raquo", "»"}, {"ndash", "–"}, {"mdash", "—"},
      {"aelig", "æ"}, {"oslash", "ø"}, {"aring", "å"},
  };
  for (const auto &[n, v] : named)
    if (name == n) {
      out += v;
      return semi + 1;
    }
  if (name.size() > 1 && name[0] == '#') {
    bool hex = name[1] == 'x';
    std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") != std::string::npos)
      return pos;
    // The length limit above bounds the number: at most 8 hex digits after "#x" or 9 decimal
    // digits after "#". Both fit in 32 bits, so stoul does not throw and the cast loses nothing.
    append_utf8(out, static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
    return semi + 1;
  }
  return pos;
}

// The tag must not be empty, as its first character is read unchecked. "/p" gives "p", "br/" gives
// "br", and "!doctype" gives an empty name that matches no case in the caller.
std::string tag_name(std::string_view tag) {
  std::size_t start = tag[0] == '/' ? 1 : 0;
  std::size_t end = start;
  while (end < tag.size() && ascii::is_alnum(tag[end])) ++end;
  return ascii::lower(tag.substr(start, end - start));
}

std::string attribute(std::string_view tag, std::string_view name) {
  // The lower-case copy is only searched; the value is cut from the original tag, because the case
  // of an address can matter.
  std::string low = ascii::lower(tag);
  std::size_t at = low.find(std::string(name) + "=");
  if (at == std::string::npos) return "";
  std::size_t start = at + name.size() + 1;
  if (start >= tag.size()) return "";
  char quote = tag[start];
  if (quote == '"' || quote == '\'') {
    std::size_t end = tag.find(quote, start + 1);
    return std::string(
        tag.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
  }
  std::size_t end = tag.find_first_of(" \t\r\n>", start);
  return std::string(tag.substr(start, end == std::string_view::npos ? end : end - start));
}

bool is_block(const std::string &name) {
  static const char *blocks[] = {
      "p",     "div",     "h1",     "h2",     "h3",      "h4",         "h5", "h6", "tr", "ul", "ol",
      "table", "section", "header", "footer", "article", "blockquote", "dl", "dt", "dd", "hr"};
  return std::any_of(std::begin(blocks), std::end(blocks),
                     [&](const char *b) { return name == b; });
}

// Blank runs made one blank, lines trimmed, at most one empty line in a row.
std::string tidy_lines(const std::string &raw) {
  std::string out;
  std::size_t start = 0;
  int empty_run = 0;
  // With <= the piece after the last line break is handled as well, even when it is empty; start
  // then passes the size and ends the loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line;
    for (std::size_t i = start; i < end; ++i) {
      char c = raw[i];
      bool blank = c == ' ' || c == '\t' || c == '\r';
      if (blank) {
        if (!line.empty() && line.back() != ' ') line += ' ';
      } else {
        line += c;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      // Empty lines before the first text are dropped, and in a run only the first is kept: "a",
      // three line breaks and "b" come out with one empty line between them.
      if (!out.empty() && empty_run++ == 0) out += "\n";
    } else {
      empty_run = 0;
      out += line + "\n";
    }
    start = end + 1;
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
    out.pop_back();
  return out;
}

} // namespace

bool is_plain_header_text(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

bool is_printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string text_from_html(std::string_view html) {
  std::string out;
  std::string link; // the address of the open link, shown after its text
  std::size_t pos = 0;
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '&') {
      std::size_t next = decode_entity(html, pos + 1, out);
      // An unchanged position means no entity was recognised, so the "&" is kept and scanning goes
      // on right after it.
      if (next == pos + 1) out += '&';
      pos = next;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' '; // source line breaks are layout, not text
      ++pos;
      continue;
    }
    if (c != '<') {
      out += c;
      ++pos;
      continue;
    }
    // Tested before the search for ">", since a comment may hold whole tags with ">" of their own.
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", pos);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t end = html.find('>', pos);
    if (end == std::string_view::npos) break;
    std::string_view tag = html.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // "<>" is dropped here because tag_name and the closing test both read the first character.
    if (tag.empty()) continue;
    std::string name = tag_name(tag);
    bool closing = tag[0] == '/';
    if (!closing && (name == "style" || name == "script" || name == "head" || name == "title")) {
      std::size_t close = ascii::lower(html.substr(pos)).find("</" + name);
      pos = close == std::string::npos ? html.size() : html.find('>', pos + close) + 1;
      continue;
    }
    if (name == "br") {
      out += '\n';
    } else if (name == "li" && !closing) {
      out += "\n- ";
    } else if ((name == "td" || name == "th") && closing) {
      // Keeps neighbouring cells apart; tidy_lines later reduces the two blanks to one.
      out += "  ";
    } else if (name == "a" && !closing) {
      link = attribute(tag, "href");
    } else if (name == "a" && closing) {
      // The address is left out when the output already holds it, as when the link text is the
      // address itself.
      if (!link.empty() && link.rfind("mailto:", 0) != 0 && out.find(link) == std::string::npos)
        out += " (" + link + ")";
      link.clear();
    } else if (is_block(name)) {
      // Opening and closing tags both add breaks, so "</p><p>" gives four; tidy_lines leaves one
      // empty line of them.
      out += "\n\n";
    }
  }
  return tidy_lines(out);
}

std::string date_header(std::chrono::system_clock::time_point time) {
  // Fixed tables keep the names English, as the mail format demands, whatever the locale is.
  static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  long offset = platform::utc_offset(t) / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first because division and remainder of a negative number are both
  // negative. An offset of -90 minutes is written as -0130.
  offset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, offset / 60, offset % 60);
  return buf;
}

std::string new_message_id(std::string_view from_address) {
  std::size_t at = from_address.rfind('@');
  std::string domain = at == std::string_view::npos ? "" : std::string(from_address.substr(at + 1));
  // Any other character in the domain, such as a blank or ">", would break the id, so "localhost"
  // takes its place.
  bool usable = !domain.empty() &&
                domain.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789.-") == std::string::npos;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return "<" + std::to_string(seconds) + "." + encoding::hex(encoding::random_bytes(12)) + "@" +
         (usable ? domain : "localhost") + ">";
}

std::string build(const Message &m) {
  std::string from = m.from_name.empty() ? "<" + m.from_address + ">"
                                         : display_name(m.from_name) + " <" + m.from_address + ">";
  std::string outer = new_boundary();
  // Nested multiparts need different boundaries, or the end of the inner one would also end the
  // outer. Without attachments there is just one level, and one boundary serves.
  std::string inner = m.attachments.empty() ? outer : new_boundary();
  std::string body = alternative_body(inner, m);
  std::string type = multipart_type("alternative", inner);
  if (!m.attachments.empty()) {
    // The alternative becomes the first part of the mixed body and takes its Content-Type along as
    // a part header; type is then replaced for the top of the message.
    std::string mixed = "--" + outer + "\r\nContent-Type: " + type + "\r\n\r\n" + body;
    for (const auto &a : m.attachments) mixed += "--" + outer + "\r\n" + attachment_part(a);
    body = mixed + "--" + outer + "--\r\n";
    type = multipart_type("mixed", outer);
  }
  std::string id = m.message_id.empty() ? new_message_id(m.from_address) : m.message_id;
  return "Content-Type: " + type +
         "\r\n"
         "MIME-Version: 1.0\r\n"
         "Subject: " +
         subject_header(m.subject) +
         "\r\n"
         "From: " +
         from +
         "\r\n"
         "To: " +
         m.to_address +
         "\r\n"
         "Date: " +
         date_header(m.date) +
         "\r\n"
         "Message-ID: " +
         id +
         "\r\n"
         "\r\n" +
         body;
}

} // namespace varnik::mime
