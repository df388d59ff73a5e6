#include "services/email_sender.h"

#include "common/platform.h"
#include "common/text.h"
#include "services/errors.h"
#include "services/mime.h"
#include "storage/secrets_store.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <string_view>

namespace varnik::email_sender {
namespace {

const char *const kNotConfigured =
    "E-postutsending er ikke satt opp. Gå til Innstillinger og fyll ut SMTP-oppsett.";
const char *const kSendFailed = "Kunne ikke sende e-post: ";
const char *const kNoAuth =
    "SMTP-serveren tilbyr ikke innlogging (AUTH). Tar serveren imot e-post fra kontoret uten "
    "innlogging, la brukernavnet stå tomt og fyll ut avsenderadressen.";

[[noreturn]] void fail(const std::string &error) { throw EmailSendError(kSendFailed + error); }

std::string setting(db::Connection &db, const std::string &key) {
  return db::get_setting(db, key).value_or("");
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
  function = reinterpret_cast<F>(platform::library_function(library, name));
  return function != nullptr;
}

// The loaded library, or nullptr when it cannot be opened (the error is then in `why`).
const LibCurl *load_libcurl(std::string &why) {
  void *library = platform::open_library(platform::kCurlLibrary, why);
  if (!library) return nullptr;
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
    why = std::string(platform::kCurlLibrary) + " er for gammel";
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
  bool needs_login = true;   // a user name is set: the message waits for a confirmed login
  bool logged_in = false;    // the server answered 235 to our AUTH
  bool refused_send = false; // we stopped before the message because nobody logged in
  bool quitting = false;     // QUIT is sent: later replies say nothing about the mail
  std::string command;       // the last command sent
  std::string last_reply;    // the last reply line before QUIT
  std::string error_reply;   // the last 4xx or 5xx reply line before QUIT
  std::string error_command; // the command it answered
};

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

void on_reply_line(Exchange &ex, std::string_view line) {
  if (line.empty() || ex.quitting) return;
  ex.last_reply = line;
  if (line.rfind("235", 0) == 0) ex.logged_in = true;
  if (line[0] == '4' || line[0] == '5') {
    ex.error_reply = line;
    ex.error_command = ex.command;
  }
}

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *userp) {
  auto *ex = static_cast<Exchange *>(userp);
  std::string_view in(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    ex->command = first_line(in);
    if (ex->command.rfind("QUIT", 0) == 0) ex->quitting = true;
    return 0;
  }
  if (type != CURLINFO_HEADER_IN) return 0;
  while (!in.empty()) {
    std::size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_reply_line(*ex, line);
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return 0;
}

// libcurl goes on to send the mail without logging in when the server offers no AUTH; with a
// user name set, the message is only handed over once the server has confirmed our login.
size_t on_read(char *buffer, size_t size, size_t nitems, void *userp) {
  auto *ex = static_cast<Exchange *>(userp);
  if (ex->needs_login && !ex->logged_in) {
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

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return true;
  default: return false;
  }
}

// A sentence that tells the user what went wrong and what to check; the technical detail
// follows it.
std::string plain_reason(CURLcode rc, const Exchange &ex, const SmtpSettings &s,
                         const std::string &to_address) {
  std::string server = "SMTP-serveren «" + s.host + "»";
  if (rc == CURLE_COULDNT_RESOLVE_HOST)
    return "Fant ikke " + server +
           ". Sjekk at servernavnet er skrevet riktig og at maskinen "
           "er koblet til Internett.";
  if (rc == CURLE_COULDNT_CONNECT)
    return "Fikk ikke kontakt med " + server + " på port " + std::to_string(s.port) +
           ". Sjekk servernavn og port, og at maskinen er koblet til Internett.";
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return server + " svarte ikke innen " + std::to_string(TIMEOUT_SECONDS) +
           " sekunder. Sjekk servernavn og port, eller prøv igjen senere.";
  if (rc == CURLE_USE_SSL_FAILED)
    return server + " tilbyr ikke kryptering med STARTTLS. Bruk port 465, eller slå av TLS.";
  if (is_tls_failure(rc))
    return "Kunne ikke opprette en sikker forbindelse (TLS) til " + server +
           ". Serverens sertifikat ble ikke godtatt, eller porten passer ikke med "
           "krypteringsvalget.";
  if (rc == CURLE_LOGIN_DENIED || ex.error_command.rfind("AUTH", 0) == 0)
    return server + " avviste innloggingen. Sjekk brukernavn og passord.";
  // 530: a server that takes no mail without a login, asked to relay without one.
  if (!s.logs_in() && ex.error_reply.rfind("530", 0) == 0)
    return server + " krever innlogging. Fyll ut brukernavn og passord under Innstillinger.";
  if (ex.error_command.rfind("RCPT", 0) == 0)
    return server + " avviste mottakeradressen " + to_address + ".";
  if (ex.error_command.rfind("MAIL", 0) == 0)
    return server + " avviste avsenderadressen " + s.from_address + ".";
  if (!ex.error_reply.empty()) return server + " avviste e-posten.";
  return "Sendingen ble avbrutt.";
}

std::string failure_text(CURLcode rc, const char *errbuf, const Exchange &ex, const SmtpSettings &s,
                         const std::string &to_address) {
  if (ex.refused_send) return kNoAuth;
  // Some failures (a refused login among them) leave the error buffer empty.
  std::string detail = *errbuf ? errbuf : libcurl().easy_strerror(rc);
  if (!ex.error_reply.empty()) detail += "; serveren svarte: " + ex.error_reply;
  return plain_reason(rc, ex, s, to_address) + " (Teknisk detalj: " + detail + ")";
}

std::string transmit(const SmtpSettings &s, const std::string &to_address, std::string message) {
  const LibCurl &api = libcurl();
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) fail("libcurl kunne ikke startes.");
  CURL *h = curl.get();
  Exchange ex;
  ex.message = std::move(message);
  ex.needs_login = s.logs_in();
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string url = server_url(s);
  std::string mail_from = "<" + s.from_address + ">";
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> rcpt(
      api.slist_append(nullptr, to_address.c_str()), api.slist_free_all);

  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  api.easy_setopt(h, CURLOPT_USE_SSL, s.starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The OpenSSL convention: SSL_CERT_FILE, when set, names the trusted CA bundle.
  // Without it, libcurl on Windows checks the certificate against the Windows certificate store.
  auto ca_file = platform::environment("SSL_CERT_FILE");
  if (ca_file && !ca_file->empty()) api.easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  // A relay that trusts the office's address is used without a login: libcurl then sends no AUTH.
  if (s.logs_in()) {
    api.easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
    api.easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  }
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
  if (rc != CURLE_OK) fail(failure_text(rc, errbuf, ex, s, to_address));
  if (ex.needs_login && !ex.logged_in) fail(kNoAuth);
  return ex.last_reply;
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
  // Providers whose login is not an address take a sender address of its own; a relay without
  // a login needs one.
  s.from_address = setting(db, "smtp_from_address");
  if (s.from_address.empty()) s.from_address = s.username;
  if (s.host.empty() || s.from_address.empty()) throw EmailNotConfigured(kNotConfigured);

  // A stored password that the key file cannot open (the key was replaced) is not tried as an
  // empty one: the server's refusal would send the administrator after the wrong password.
  // Without a user name no login is made, and a stored password is not used.
  auto stored = db::get_setting(db, "smtp_password_encrypted");
  if (s.logs_in() && stored && !stored->empty()) {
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

  if (!mime::is_printable_ascii(s.from_address))
    fail(setting(db, "smtp_from_address").empty()
             ? "SMTP-brukernavnet er også avsenderadressen og kan bare inneholde ASCII-tegn."
             : "Avsenderadressen kan bare inneholde ASCII-tegn.");
  if (!mime::is_printable_ascii(s.username))
    fail("SMTP-brukernavnet kan bare inneholde ASCII-tegn.");
  return s;
}

std::string send_with(const SmtpSettings &settings, const std::string &to_address,
                      const std::string &subject, const std::string &html_body,
                      const std::vector<mime::Attachment> &attachments,
                      const std::string &text_body) {
  // The address goes into the To header and the RCPT command as it is; a line break there
  // would add headers or commands of its own.
  if (!mime::is_printable_ascii(to_address))
    fail("Mottakeradressen kan bare inneholde ASCII-tegn og ingen linjeskift.");
  mime::Message m;
  m.from_name = settings.from_name;
  m.from_address = settings.from_address;
  m.to_address = to_address;
  m.subject = subject;
  m.html_body = html_body;
  m.text_body = text_body;
  m.attachments = attachments;
  return transmit(settings, to_address, mime::build(m));
}

std::string send_email(db::Connection &db, const std::string &to_address,
                       const std::string &subject, const std::string &html_body,
                       const std::vector<mime::Attachment> &attachments,
                       const std::string &text_body) {
  return send_with(read_settings(db), to_address, subject, html_body, attachments, text_body);
}

} // namespace varnik::email_sender
