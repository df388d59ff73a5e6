/*
 * Starts a Python SMTP server as a child process and reads what it received from files in a
 * temporary folder both sides know. The constructor passes the options on the command line and
 * waits for the port file. The accessors read the files anew on each call, so a test should finish
 * its sending before it asks. make_test_certificates() makes the certificate and key a peer can be
 * given, and use_smtp_peer() points the mail settings at the peer.
 */
#include "tests/support/smtp_peer.h"

#include "common/encoding.h"
#include "common/files.h"
#include "common/platform.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "storage/secrets_store.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace varnik::test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The command goes through the shell and its output is appended to log, so several steps gather in
// one file. Paths are put in unquoted and must hold no spaces or characters the shell acts on.
void run(const std::string &command, const fs::path &log) {
  std::string line = command + " >>" + log.string() + " 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("command failed (see " + log.string() + "): " + command);
}

// An element that is not a string becomes an empty one, so count and positions stay those of the
// record.
std::vector<std::string> strings(const json &j) {
  std::vector<std::string> out;
  for (const auto &v : j) out.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

// A missing name, a null and a value of another type all give an empty string.
std::string str(const json &j, const char *name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Fields read with str() may be absent; those read with at() must be there, or the JSON library
// throws.
ReceivedMail to_mail(const json &j, std::string raw) {
  ReceivedMail m;
  m.raw = std::move(raw);
  m.mail_from = str(j, "mail_from");
  m.rcpt_tos = strings(j.at("rcpt_tos"));
  m.authenticated = j.at("authenticated").get<bool>();
  m.tls = j.at("tls").get<bool>();
  m.header_names = strings(j.at("header_names"));
  m.subject = str(j, "subject");
  m.from_display_name = str(j, "from_display_name");
  m.from_address = str(j, "from_address");
  m.to = str(j, "to");
  m.content_type = str(j, "content_type");
  m.date = str(j, "date");
  m.date_valid = j.value("date_valid", false);
  m.message_id = str(j, "message_id");
  m.tree = str(j, "tree");
  for (const auto &p : j.at("parts")) {
    std::string body = str(p, "body");
    // JSON strings hold text only, so binary bodies come as base64. Undecodable data becomes a
    // marker text instead of an exception, for the test's comparison to show.
    if (p.value("binary", false)) body = encoding::from_base64(body).value_or("(not base64)");
    m.parts.push_back({str(p, "content_type"), str(p, "charset"), str(p, "transfer_encoding"), body,
                       str(p, "filename")});
  }
  m.defects = strings(j.at("defects"));
  return m;
}

} // namespace

// alt_names goes into the certificate as it stands, in OpenSSL's form, such as
// DNS:localhost,IP:127.0.0.1.
TestCertificates make_test_certificates(const fs::path &dir, const std::string &alt_names) {
  fs::create_directories(dir);
  fs::path log = dir / "openssl.log";
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string d = dir.string() + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The -x509 option makes a self-signed certificate instead of a request, and -nodes leaves the
  // key unencrypted, so no passphrase is asked for.
  run("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + c.ca_cert.string() +
          " -days 2 -subj /CN=Varnik-Test-CA"
          " -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      log);
  // Signing a request does not copy its extensions by default, so they are written to a file that
  // the signing step reads with -extfile.
  files::write_file(dir / "server.ext", "basicConstraints=CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n"
                                        "subjectAltName=" +
                                            alt_names + "\n");
  run("openssl req" + ec + " -keyout " + c.server_key.string() + " -out " + d +
          "server.csr -subj /CN=smtp-test",
      log);
  run("openssl x509 -req -in " + d + "server.csr -CA " + c.ca_cert.string() + " -CAkey " + d +
          "ca.key -CAcreateserial -days 2 -out " + c.server_cert.string() + " -extfile " + d +
          "server.ext",
      log);
  return c;
}

SmtpPeer::SmtpPeer(SmtpPeerOptions opts) : options(std::move(opts)) {
  out_ = make_temp_dir("varnik-smtp-");
  std::vector<std::string> args = {"/usr/bin/python3",
                                   VARNIK_LINUX_SOURCE_DIR "/tests/support/smtp_peer.py",
                                   "--mode",
                                   options.mode,
                                   "--out",
                                   linux_path(out_),
                                   "--user",
                                   options.user,
                                   "--password",
                                   options.password,
                                   "--port-file",
                                   linux_path(out_ / "port"),
                                   "--stop-when-gone"};
  if (!options.offer_auth) args.push_back("--no-auth");
  if (!options.cert.empty()) {
    args.insert(args.end(), {"--cert", linux_path(options.cert), "--key", linux_path(options.key)});
  }
  process_ = std::make_unique<ChildProcess>(args);
  // The peer writes "PORT <n>" to its port file once it listens; no file within ten seconds
  // means it did not start.
  std::string line;
  // 1000 rounds of 10 ms make the ten seconds. A file that exists but is still empty counts as not
  // ready.
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    line = files::read_file(out_ / "port").value_or("");
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (line.rfind("PORT ", 0) != 0) {
    process_.reset();
    throw std::runtime_error("the SMTP test peer did not start");
  }
  // "PORT 2525" gives 2525: the prefix is five characters long, and stoi stops at a line end.
  port = std::stoi(line.substr(5));
}

SmtpPeer::~SmtpPeer() {
  // On Linux the child has ended before its folder is removed; under Wine the removal is what
  // tells it to end. The error code keeps a failed removal from throwing out of the destructor.
  process_.reset();
  std::error_code ec;
  fs::remove_all(out_, ec);
}

std::vector<ReceivedMail> SmtpPeer::messages() const {
  std::vector<ReceivedMail> out;
  // Messages are numbered from 1 without gaps, so the first missing .json ends the list. An .eml
  // is taken to exist wherever its .json does.
  for (int n = 1;; ++n) {
    fs::path base = out_ / ("msg-" + std::to_string(n));
    auto record = files::read_file(platform::with_suffix(base, ".json"));
    if (!record) break;
    out.push_back(
        to_mail(json::parse(*record), *files::read_file(platform::with_suffix(base, ".eml"))));
  }
  return out;
}

std::vector<AuthAttempt> SmtpPeer::auth_attempts() const {
  std::vector<AuthAttempt> out;
  auto log = files::read_file(out_ / "auth.jsonl");
  if (!log) return out;
  std::size_t start = 0;
  while (start < log->size()) {
    std::size_t end = log->find('\n', start);
    // A last line without a newline is still parsed; start then passes the size and the loop ends.
    if (end == std::string::npos) end = log->size();
    json j = json::parse(log->substr(start, end - start));
    out.push_back({str(j, "mechanism"), str(j, "login"), str(j, "password"),
                   j.at("success").get<bool>(), j.at("tls").get<bool>()});
    start = end + 1;
  }
  return out;
}

int SmtpPeer::connections() const {
  auto log = files::read_file(out_ / "connections.log");
  // Counts one connection per finished line; no log yet means none.
  return log ? static_cast<int>(std::count(log->begin(), log->end(), '\n')) : 0;
}

void use_smtp_peer(db::Connection &db, const SmtpPeer &peer, bool starttls) {
  db::set_setting(db, "smtp_host", "127.0.0.1");
  db::set_setting(db, "smtp_port", std::to_string(peer.port));
  db::set_setting(db, "smtp_username", peer.options.user);
  db::set_setting(db, "smtp_use_tls", starttls ? "1" : "0");
  // With an empty password the stored setting is left as it was, not cleared.
  if (!peer.options.password.empty())
    secrets_store::set_encrypted_setting(db, "smtp_password_encrypted", peer.options.password);
}

// Gets the text by really trying to send. An empty result means EmailNotConfigured was not thrown;
// other exceptions pass through to the caller.
std::string not_configured_text(db::Connection &db) {
  try {
    email_sender::send_email(db, "x@example.no", "x", "x");
  } catch (const EmailNotConfigured &e) {
    return e.what();
  }
  return "";
}

} // namespace varnik::test
