#pragma once
// The four errors a service raises for the pages to show (the two mail errors share a base, as
// every page treats them alike). Anything else is a server error.

#include <chrono>
#include <stdexcept>
#include <string>

namespace varnik {

// A service refuses input; the message is shown to the user as it stands.
class ValidationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Sign-in refused while the account is locked; locked_until is the lock's end (UTC).
class AccountLockedError : public std::runtime_error {
public:
  explicit AccountLockedError(std::chrono::system_clock::time_point until)
      : std::runtime_error("Kontoen er midlertidig låst etter for mange feilede forsøk."),
        locked_until(until) {}
  std::chrono::system_clock::time_point locked_until;
};

// A mail was not sent; the message says why.
class MailError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Mail cannot be sent because the SMTP settings are incomplete.
class EmailNotConfigured : public MailError {
public:
  using MailError::MailError;
};

// Mail was not delivered to the SMTP server.
class EmailSendError : public MailError {
public:
  using MailError::MailError;
};

} // namespace varnik
