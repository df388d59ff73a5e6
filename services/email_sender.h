#pragma once
// Sending one HTML e-mail to one recipient through the SMTP account of the settings page.

#include "services/mime.h"
#include "storage/db.h"

#include <optional>
#include <string>
#include <vector>

namespace varnik::email_sender {

inline constexpr int DEFAULT_PORT = 587;
inline constexpr int IMPLICIT_TLS_PORT = 465;
inline constexpr long TIMEOUT_SECONDS = 20;

// send_email(db, to_address, subject, html_body, attachments, text_body): sends the message (the
// plain-text part beside the HTML, made from the HTML when text_body is empty, the attachments
// after them) and returns the server's
// answer to it once the server has accepted it. With smtp_username empty the server is used as
// a relay without a login (no AUTH), and the sender address is smtp_from_address. Raises
// EmailNotConfigured when smtp_host is missing or empty, or when neither smtp_username nor
// smtp_from_address gives a sender address (before any connection), EmailSendError for every
// other failure. The settings are read on every call.
std::string send_email(db::Connection &db, const std::string &to_address,
                       const std::string &subject, const std::string &html_body,
                       const std::vector<mime::Attachment> &attachments = {},
                       const std::string &text_body = {});

// ---- The parts send_email is made of ---------------------------------------------------------

// The SMTP account as send_email uses it.
struct SmtpSettings {
  std::string host;
  int port = DEFAULT_PORT;
  bool implicit_tls = false; // TLS from the first byte (port 465)
  bool starttls = false;     // plain connection switched to TLS with STARTTLS
  std::string username;      // login name; empty for a relay that takes mail without a login
  std::string from_address;  // sender address (From and envelope): smtp_from_address or the login
  std::string password;
  std::string from_name;

  bool logs_in() const { return !username.empty(); }
};

// read_settings(db): the stored account. Raises EmailNotConfigured as send_email does, and
// EmailSendError for a port that is not a whole number from 1 to 65535 or a login or sender
// address that is not printable ASCII.
SmtpSettings read_settings(db::Connection &db);

// parse_port(text): the port of a stored smtp_port value (587 when empty), or no value when it
// is not a whole number from 1 to 65535.
std::optional<int> parse_port(const std::string &text);

// send_with(settings, to_address, subject, html_body, attachments, text_body): builds the message
// and runs the SMTP exchange with settings; returns the server's answer to the message. Raises
// EmailSendError, whose text says in plain words what failed and then gives the detail.
std::string send_with(const SmtpSettings &settings, const std::string &to_address,
                      const std::string &subject, const std::string &html_body,
                      const std::vector<mime::Attachment> &attachments = {},
                      const std::string &text_body = {});

} // namespace varnik::email_sender
