#include "services/email_sender.h"

#include "common/encoding.h"
#include "common/text.h"
#include "services/errors.h"
#include "storage/secrets_store.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>
#include <memory>
#include <string_view>

namespace varnik::email_sender {
namespace {

const char *const kNotConfigured =
    "E-postutsending er ikke satt opp. Gå til Innstillinger og fyll ut SMTP-oppsett.";
const char *const kSendFailed = "Kunne ikke sende e-post: ";
constexpr std::size_t kMaxHeaderLine = 78;
// Bytes of text per encoded word: "=?utf-8?b?" + 52 base64 characters + "?=" keeps even the
// first Subject line under 76 characters.
constexpr std::size_t kEncodedWordBytes = 39;

[[noreturn]] void fail(const std::string &error) { throw EmailSendError(kSendFailed + error); }

std::string setting(db::Connection &db, const std::string &key) {
  return db::get_setting(db, key).value_or("");
}

// Printable ASCII (and the tab): text that may stand in a header as it is. Anything else,
// line breaks included, is written as encoded words so it can never end a header early.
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

std::string encoded_word(std::string_view utf8) {
  return "=?utf-8?b?" + encoding::base64(utf8) + "?=";
}

// RFC 2047 encoded words for a header value, each holding whole UTF-8 characters, one per line.
std::string encoded_words(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    std::size_t n = std::min(kEncodedWordBytes, utf8.size());
    while (n < utf8.size() && n > 1 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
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
  std::size_t line = name.size() + 2;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // The next piece: its leading blanks and the word after them.
    std::size_t end = pos;
    while (end < value.size() && (value[end] == ' ' || value[end] == '\t')) ++end;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
    std::string_view piece = value.substr(pos, end - pos);
    bool starts_with_blank = piece[0] == ' ' || piece[0] == '\t';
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

std::string subject_header(const std::string &subject) {
  if (is_plain_header_text(subject)) return folded("Subject", subject);
  return encoded_words(subject);
}

std::string display_name(const std::string &name) {
  if (!is_plain_header_text(name)) return encoded_word(name);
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
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

std::string build_message(const std::string &from_name, const std::string &from_address,
                          const std::string &to_address, const std::string &subject,
                          const std::string &html_body) {
  std::string boundary = "=_" + encoding::hex(encoding::random_bytes(10));
  std::string from = from_name.empty() ? "<" + from_address + ">"
                                       : display_name(from_name) + " <" + from_address + ">";
  return "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n"
         "MIME-Version: 1.0\r\n"
         "Subject: " + subject_header(subject) + "\r\n"
         "From: " + from + "\r\n"
         "To: " + to_address + "\r\n"
         "\r\n"
         "--" + boundary + "\r\n"
         "Content-Type: text/html; charset=\"utf-8\"\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         base64_lines(html_body) +
         "--" + boundary + "--\r\n";
}

// ---- The SMTP exchange -------------------------------------------------------------------------

// libcurl is opened when the first mail goes out, not at start: with the TLS, Kerberos and
// LDAP libraries it brings along, it holds about 4 MB of memory from the moment it is loaded,
// and only sending mail needs it. It then stays loaded for the life of the process.
struct LibCurl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
};

template <class F> bool resolve(void *library, F &function, const char *name) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// The loaded library, or nullptr when it cannot be opened (the error is then in `why`).
const LibCurl *load_libcurl(std::string &why) {
  void *library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char *error = ::dlerror();
    why = error ? error : "libcurl.so.4";
    return nullptr;
  }
  static LibCurl api;
  bool all = resolve(library, api.global_init, "curl_global_init") &&
             resolve(library, api.easy_init, "curl_easy_init") &&
             resolve(library, api.easy_cleanup, "curl_easy_cleanup") &&
             resolve(library, api.easy_setopt, "curl_easy_setopt") &&
             resolve(library, api.easy_perform, "curl_easy_perform") &&
             resolve(library, api.easy_strerror, "curl_easy_strerror") &&
             resolve(library, api.free, "curl_free") &&
             resolve(library, api.slist_append, "curl_slist_append") &&
             resolve(library, api.slist_free_all, "curl_slist_free_all") &&
             resolve(library, api.url, "curl_url") &&
             resolve(library, api.url_cleanup, "curl_url_cleanup") &&
             resolve(library, api.url_set, "curl_url_set") &&
             resolve(library, api.url_get, "curl_url_get");
  if (!all) {
    why = "libcurl.so.4 er for gammel";
    return nullptr;
  }
  api.global_init(CURL_GLOBAL_DEFAULT);
  return &api;
}

const LibCurl &libcurl() {
  static std::string why;
  static const LibCurl *api = load_libcurl(why);
  if (!api) fail("e-postbiblioteket kunne ikke lastes (" + why + ").");
  return *api;
}

// What one exchange has seen of the server, and the message still to upload.
struct Exchange {
  std::string message;
  std::size_t sent = 0;
  bool logged_in = false;    // the server answered 235 to our AUTH
  bool refused_send = false; // we stopped before the message because nobody logged in
  std::string last_reply;
};

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *userp) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto *ex = static_cast<Exchange *>(userp);
  std::string_view in(data, size);
  while (!in.empty()) {
    std::size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ex->last_reply = line;
    if (line.rfind("235", 0) == 0) ex->logged_in = true;
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return 0;
}

// libcurl goes on to send the mail without logging in when the server offers no AUTH; the
// message is only handed over once the server has confirmed our login.
size_t on_read(char *buffer, size_t size, size_t nitems, void *userp) {
  auto *ex = static_cast<Exchange *>(userp);
  if (!ex->logged_in) {
    ex->refused_send = true;
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(size * nitems, ex->message.size() - ex->sent);
  std::copy_n(ex->message.data() + ex->sent, n, buffer);
  ex->sent += n;
  return n;
}

std::string server_url(const SmtpSettings &s) {
  const LibCurl &api = libcurl();
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> url(api.url(), api.url_cleanup);
  if (!url) throw std::bad_alloc();
  std::string host = s.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string port = std::to_string(s.port);
  const char *scheme = s.implicit_tls ? "smtps" : "smtp";
  if (api.url_set(url.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      api.url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      api.url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
    fail("SMTP-serveren «" + s.host + "» er ikke et gyldig vertsnavn.");
  char *text = nullptr;
  if (api.url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) throw std::bad_alloc();
  std::string out = text;
  api.free(text);
  return out;
}

std::string failure_text(CURLcode rc, const char *errbuf, const Exchange &ex) {
  if (ex.refused_send) return "SMTP-serveren tilbyr ikke innlogging (AUTH).";
  // Some failures (a refused login among them) leave the error buffer empty.
  std::string text = *errbuf ? errbuf : libcurl().easy_strerror(rc);
  if (!ex.last_reply.empty() && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5'))
    text += " (serveren svarte: " + ex.last_reply + ")";
  return text;
}

void transmit(const SmtpSettings &s, const std::string &to_address, std::string message) {
  const LibCurl &api = libcurl();
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) fail("libcurl kunne ikke startes.");
  CURL *h = curl.get();
  Exchange ex;
  ex.message = std::move(message);
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string url = server_url(s);
  std::string mail_from = "<" + s.username + ">";
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> rcpt(
      api.slist_append(nullptr, to_address.c_str()), api.slist_free_all);

  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  api.easy_setopt(h, CURLOPT_USE_SSL, s.starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The OpenSSL convention: SSL_CERT_FILE, when set, names the trusted CA bundle.
  const char *ca_file = std::getenv("SSL_CERT_FILE");
  if (ca_file && *ca_file) api.easy_setopt(h, CURLOPT_CAINFO, ca_file);
  api.easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
  api.easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  api.easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  api.easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  api.easy_setopt(h, CURLOPT_UPLOAD, 1L);
  api.easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  api.easy_setopt(h, CURLOPT_READDATA, &ex);
  api.easy_setopt(h, CURLOPT_VERBOSE, 1L); // feeds on_debug; it writes nothing anywhere
  api.easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  api.easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Every wait for the network is bounded: the connection (with the TLS handshake), each
  // server reply, and a stalled upload.
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
  api.easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, TIMEOUT_SECONDS);
  api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECONDS);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  CURLcode rc = api.easy_perform(h);
  if (rc != CURLE_OK) fail(failure_text(rc, errbuf, ex));
  if (!ex.logged_in) fail("SMTP-serveren tilbyr ikke innlogging (AUTH).");
}

} // namespace

std::optional<int> parse_port(const std::string &text) {
  std::string t = text::trim(text);
  if (t.empty()) return DEFAULT_PORT;
  int port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

SmtpSettings read_settings(db::Connection &db) {
  SmtpSettings s;
  s.host = setting(db, "smtp_host");
  s.username = setting(db, "smtp_username");
  if (s.host.empty() || s.username.empty()) throw EmailNotConfigured(kNotConfigured);

  // A stored password that the key file cannot open (the key was replaced) is not tried as an
  // empty one: the server's refusal would send the administrator after the wrong password.
  auto stored = db::get_setting(db, "smtp_password_encrypted");
  if (stored && !stored->empty()) {
    auto password = secrets_store::decrypt_secret(stored);
    if (!password)
      fail("Det lagrede SMTP-passordet kan ikke leses med nøkkelfilen i datamappen (nøkkelfilen "
           "kan være byttet ut). Skriv inn SMTP-passordet på nytt under Innstillinger.");
    s.password = *password;
  }
  s.from_name = setting(db, "smtp_from_name");
  if (s.from_name.empty()) s.from_name = setting(db, "company_name");
  if (s.from_name.empty()) s.from_name = "Varnik CRM";

  std::string port_text = setting(db, "smtp_port");
  auto port = parse_port(port_text);
  if (!port) fail("SMTP-porten «" + port_text + "» er ikke et gyldig portnummer.");
  s.port = *port;
  s.implicit_tls = s.port == IMPLICIT_TLS_PORT;
  s.starttls = !s.implicit_tls && setting(db, "smtp_use_tls") == "1";

  if (!is_printable_ascii(s.username))
    fail("SMTP-brukernavnet er også avsenderadressen og kan bare inneholde ASCII-tegn.");
  return s;
}

void send_with(const SmtpSettings &settings, const std::string &to_address,
               const std::string &subject, const std::string &html_body) {
  // The address goes into the To header and the RCPT command as it is; a line break there
  // would add headers or commands of its own.
  if (!is_printable_ascii(to_address))
    fail("Mottakeradressen kan bare inneholde ASCII-tegn og ingen linjeskift.");
  std::string message =
      build_message(settings.from_name, settings.username, to_address, subject, html_body);
  transmit(settings, to_address, std::move(message));
}

void send_email(db::Connection &db, const std::string &to_address, const std::string &subject,
                const std::string &html_body) {
  send_with(read_settings(db), to_address, subject, html_body);
}

} // namespace varnik::email_sender
