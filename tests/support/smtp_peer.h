#pragma once
// A real SMTP server on loopback for mail tests (tests/support/smtp_peer.py run with the system
// Python and aiosmtpd), what it received, and a throw-away certificate authority for its TLS.

#include "storage/db.h"
#include "tests/support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varnik::test {

// The certificates of a test CA made with openssl at run time in a temporary folder.
struct TestCertificates {
  std::filesystem::path ca_cert;     // trust this (SSL_CERT_FILE) to accept server_cert
  std::filesystem::path server_cert; // issued for the names given to make_test_certificates
  std::filesystem::path server_key;
};

// make_test_certificates(dir, alt_names): a new CA and a server certificate it signed for
// alt_names (subjectAltName syntax, e.g. "DNS:localhost,IP:127.0.0.1"), written under dir.
TestCertificates make_test_certificates(const std::filesystem::path &dir,
                                        const std::string &alt_names);

// not_configured_text(db): what the mail sender says while no mail settings are stored; empty
// if sending does not fail that way.
std::string not_configured_text(db::Connection &db);

struct SmtpPeerOptions {
  std::string mode = "plain"; // plain, starttls, implicit (TLS from the first byte) or silent
  std::string user = "crm@example.no";
  std::string password = "smtp-passord";
  bool offer_auth = true;
  std::filesystem::path cert, key; // for starttls and implicit
};

struct ReceivedPart {
  std::string content_type, charset, transfer_encoding, body; // body decoded
  std::string filename;                                       // of an attachment
};

// One message as the server received it and as Python's MIME parser reads it back.
struct ReceivedMail {
  std::string raw;
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  bool authenticated = false;
  bool tls = false;
  std::vector<std::string> header_names; // of the whole message, in order
  std::string subject, from_display_name, from_address, to, content_type;
  std::string date, message_id; // as the parser reads them
  bool date_valid = false;      // the Date header reads as a date
  std::string
      tree; // e.g. multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)
  std::vector<ReceivedPart> parts;
  std::vector<std::string> defects; // what the parser found wrong
};

struct AuthAttempt {
  std::string mechanism, login, password;
  bool success = false;
  bool tls = false;
};

// The server process, listening on 127.0.0.1:port until destroyed.
class SmtpPeer {
public:
  explicit SmtpPeer(SmtpPeerOptions options = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer &) = delete;
  SmtpPeer &operator=(const SmtpPeer &) = delete;

  // messages(): every accepted message, oldest first. auth_attempts(): every login attempt.
  std::vector<ReceivedMail> messages() const;
  std::vector<AuthAttempt> auth_attempts() const;
  // connections(): how many connections the silent mode has accepted so far.
  int connections() const;

  int port = 0;
  SmtpPeerOptions options;

private:
  std::filesystem::path out_;
  std::unique_ptr<ChildProcess> process_;
};

// use_smtp_peer(db, peer, starttls): stores the SMTP settings that send through peer (host
// 127.0.0.1, its port, user and password; smtp_use_tls "1" when starttls).
void use_smtp_peer(db::Connection &db, const SmtpPeer &peer, bool starttls = false);

} // namespace varnik::test
