/*
 * Exercises mail sending by storing SMTP settings in a test database, calling the sender and
 * comparing what a local test server received with what was asked for. The usual path is to start
 * an SmtpPeer, let use_smtp_peer point the settings at it, override single settings, send, then
 * read back the peer's messages and login attempts. Overrides come after use_smtp_peer, which
 * writes settings of its own. Failure cases check the Norwegian error text and also that no
 * message, and where it matters no login, reached the server. Certificates are made once for the
 * suite and shared, while the database connection is fetched anew for each test.
 */
#include "common/encoding.h"
#include "common/files.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;
namespace mail = varnik::email_sender;

namespace {

// Compared in full, not by prefix, so a change of wording in the sender must be made here too.
const std::string kNotConfigured =
    "E-postutsending er ikke satt opp. Gå til Innstillinger og fyll ut SMTP-oppsett.";

// A loopback port that listens but is never served: tells whether anybody connected.
class Listener {
public:
  // The socket is non-blocking so that was_connected() can answer at once when nobody has called,
  // instead of hanging the test in accept.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, which lets the kernel pick a free port. getsockname then
    // writes the chosen one back into addr, so the three calls must run in this order.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // The kernel completes a connection and queues it without any accept, so an attempt is seen here
  // even after the client has hung up. Each call takes one connection off the queue, so a true
  // answer is given once per connection.
  bool was_connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  int port = 0;

private:
  int fd_ = -1;
};

// Trusts the test CA for the lifetime of the guard, as SSL_CERT_FILE does for OpenSSL.
struct TrustedCa {
  // The environment belongs to the whole process, and the destructor removes the variable rather
  // than restoring an earlier value. Guards must therefore not overlap: the end of an inner one
  // would also end the trust of the outer one.
  explicit TrustedCa(const fs::path &ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// Turns the outcome into text: the message of an EmailSendError, or "(sent)" when the mail went
// out. That marker fails the callers' checks on the error text, so an unexpected success shows up
// there. Other exceptions pass through to the test.
std::string send_error(db::Connection &db, const std::string &to = "kunde@example.no") {
  try {
    mail::send_email(db, to, "Emne", "<p>Hei</p>");
  } catch (const EmailSendError &e) {
    return e.what();
  }
  return "(sent)";
}

} // namespace

// Fixture for the sender tests. The two certificate sets are static and only read by the tests.
// conn points at the connection db::get_db() hands out, and the fixture does not own it.
class MailSender : public DataDirTest {
protected:
  static void SetUpTestSuite() {
    cert_dir = make_temp_dir("varnik-certs-");
    good = make_test_certificates(cert_dir / "good", "DNS:localhost,IP:127.0.0.1");
    other_host = make_test_certificates(cert_dir / "other", "DNS:mail.example.invalid");
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed clean-up through ec instead of throwing out
    // of the tear-down.
    std::error_code ec;
    fs::remove_all(cert_dir, ec);
  }
  // The certificate and key must come from the same set. The tests pass "starttls" or "implicit"
  // as the mode.
  SmtpPeerOptions tls_peer(const std::string &mode, const TestCertificates &c) {
    SmtpPeerOptions o;
    o.mode = mode;
    o.cert = c.server_cert;
    o.key = c.server_key;
    return o;
  }

  void SetUp() override {
    // The base class prepares first, and the database is fetched only afterwards.
    DataDirTest::SetUp();
    conn = &db::get_db();
  }

  db::Connection *conn = nullptr;
  static inline fs::path cert_dir;
  static inline TestCertificates good, other_host;
};

TEST_F(MailSender, MissingHostOrUserNameIsNotConfiguredAndConnectsNowhere) {
  Listener listener;
  // nullptr leaves the setting out of the table, while "" stores it empty. Both must count as not
  // configured.
  struct Case {
    const char *host, *user;
  } cases[] = {{nullptr, "crm@example.no"},
               {"", "crm@example.no"},
               {"127.0.0.1", nullptr},
               {"127.0.0.1", ""},
               {nullptr, nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + " / " + (c.user ? c.user : "(none)"));
    // Clears what the previous case stored. Without it the host from the third case would still be
    // there in the fifth, which is meant to have none.
    db::execute(*conn, "DELETE FROM app_setting WHERE key LIKE 'smtp_%'");
    db::set_setting(*conn, "smtp_port", std::to_string(listener.port));
    if (c.host) db::set_setting(*conn, "smtp_host", c.host);
    if (c.user) db::set_setting(*conn, "smtp_username", c.user);
    try {
      mail::send_email(*conn, "kunde@example.no", "Emne", "<p>Hei</p>");
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "sent";
    } catch (const EmailNotConfigured &e) {
      EXPECT_EQ(e.what(), kNotConfigured);
    }
    EXPECT_FALSE(listener.was_connected());
  }
}

TEST_F(MailSender, SettingsThatCannotWorkFailAsSendErrorsBeforeConnecting) {
  Listener listener;
  db::set_setting(*conn, "smtp_host", "127.0.0.1");
  // A port must be a whole number within range: "58x" has a trailing letter, 70000 is above 65535
  // and -25 is negative, and the error quotes the value. A null port means the listener's, so the
  // address cases would show a connection. The line breaks in the last two rows would otherwise
  // start a new SMTP command or a new header.
  struct Case {
    const char *port, *user, *to, *mentions;
  } cases[] = {
      {"58x", "crm@example.no", "kunde@example.no", "«58x»"},
      {"70000", "crm@example.no", "kunde@example.no", "«70000»"},
      {"-25", "crm@example.no", "kunde@example.no", "«-25»"},
      {nullptr, "bjørn@example.no", "kunde@example.no", "ASCII"},
      {nullptr, "crm@example.no\r\nRCPT TO:<x@example.no>", "kunde@example.no", "ASCII"},
      {nullptr, "crm@example.no", "kunde@example.no\r\nBcc: x@example.no", "linjeskift"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mentions);
    db::set_setting(*conn, "smtp_port", c.port ? c.port : std::to_string(listener.port));
    db::set_setting(*conn, "smtp_username", c.user);
    std::string error = send_error(*conn, c.to);
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". The same form is used for the prefix checks further down.
    EXPECT_EQ(error.rfind("Kunne ikke sende e-post: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_FALSE(listener.was_connected());
  }
}

TEST_F(MailSender, PortAndTlsSettingsChooseTheConnection) {
  db::set_setting(*conn, "smtp_host", "smtp.example.no");
  db::set_setting(*conn, "smtp_username", "crm@example.no");
  // An empty port falls back to 587. Only the exact text "1" turns STARTTLS on, so "true" and " 1"
  // leave it off. Port 465 means TLS from the first byte whatever the flag says, and then STARTTLS
  // is off.
  struct Case {
    const char *port, *tls;
    int expected_port;
    bool implicit, starttls;
  } cases[] = {
      {"", "1", 587, false, true},      {"587", "0", 587, false, false},
      {"587", "", 587, false, false},   {"587", "true", 587, false, false},
      {"587", " 1", 587, false, false}, {"25", "1", 25, false, true},
      {"465", "0", 465, true, false},   {"465", "1", 465, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.port) + " / " + c.tls);
    db::set_setting(*conn, "smtp_port", c.port);
    db::set_setting(*conn, "smtp_use_tls", c.tls);
    // Only the settings are read here, so nothing tries to reach the host name stored above.
    auto s = mail::read_settings(*conn);
    EXPECT_EQ(s.port, c.expected_port);
    EXPECT_EQ(s.implicit_tls, c.implicit);
    EXPECT_EQ(s.starttls, c.starttls);
  }
  // A missing port row must give the same default as the empty one in the first case.
  db::execute(*conn, "DELETE FROM app_setting WHERE key = 'smtp_port'");
  EXPECT_EQ(mail::read_settings(*conn).port, 587);
}

TEST_F(MailSender, PlainWithLoginDeliversAMessageAStandardParserReadsBack) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // Holds non-ASCII letters, a bare ampersand, a newline and a run of 300 characters without a
  // break, all of which must survive the base64 transfer unchanged.
  std::string html =
      "<h1>Tilbud på hytte</h1><p>Blåbær og «sitater» & mer: " + std::string(300, 'x') +
      "</p>\n<p>Hilsen Åse</p>";
  std::string long_ascii =
      "Tilbud T-2024-0001 fra Fjordhus Bygg med en svaert lang beskrivelse som gaar over "
      "mange linjer slik at emnefeltet maa brettes over flere linjer i meldingen";
  // The sender name is taken from smtp_from_name, then company_name, then "Varnik CRM". In the raw
  // header a non-ASCII name becomes an encoded word, a full stop calls for quotes, and quotes and
  // backslashes inside the name each get a backslash in front.
  struct Case {
    const char *name;
    std::string company, from_name, subject, expected_name, raw_from;
  } cases[] = {
      {"Norwegian company name and subject", "Fjordhus Ærlig AS", "",
       "Tilbud T-2024-0001 fra Fjordhus Ærlig AS – «blåbærsyltetøy» til hytta på Øyer",
       "Fjordhus Ærlig AS", "From: =?utf-8?b?"},
      {"ASCII display name with a full stop", "Fjordhus Ærlig AS", "Fjordhus A.S.",
       "Velkommen til Fjordhus", "Fjordhus A.S.", "From: \"Fjordhus A.S.\" <crm@example.no>\r\n"},
      {"quotes and backslash, long ASCII subject", "", "Ola \"Sjef\" \\ Nordmann", long_ascii,
       "Ola \"Sjef\" \\ Nordmann", "From: \"Ola \\\"Sjef\\\" \\\\ Nordmann\" <crm@example.no>\r\n"},
      {"no names at all", "", "", "Ny kunde: Kari", "Varnik CRM",
       "From: Varnik CRM <crm@example.no>\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    db::set_setting(*conn, "company_name", c.company);
    db::set_setting(*conn, "smtp_from_name", c.from_name);
    // The peer keeps the messages of earlier cases, so the check is for exactly one more than
    // before.
    std::size_t before = peer.messages().size();
    mail::send_email(*conn, "kunde@example.no", c.subject, html);

    auto all = peer.messages();
    ASSERT_EQ(all.size(), before + 1);
    const auto &m = all.back();
    EXPECT_EQ(m.mail_from, "crm@example.no");
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"kunde@example.no"});
    EXPECT_TRUE(m.authenticated);
    EXPECT_FALSE(m.tls);
    // The vectors are compared in order, so this fixes the sequence of the headers as well as
    // which ones there are.
    EXPECT_EQ(m.header_names, (std::vector<std::string>{"Content-Type", "MIME-Version", "Subject",
                                                        "From", "To", "Date", "Message-ID"}));
    EXPECT_TRUE(m.date_valid) << m.date;
    // The part after @ in the Message-ID comes from the domain of the sender address.
    EXPECT_NE(m.message_id.find("@example.no>"), std::string::npos) << m.message_id;
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.from_display_name, c.expected_name);
    EXPECT_EQ(m.from_address, "crm@example.no");
    EXPECT_EQ(m.to, "kunde@example.no");
    EXPECT_EQ(m.content_type, "multipart/alternative");
    EXPECT_EQ(m.tree, "multipart/alternative(text/plain,text/html)");
    ASSERT_EQ(m.parts.size(), 2u);
    // The plain text part is derived from the HTML: the tags are gone and a blank line separates
    // the heading from the paragraph.
    EXPECT_NE(m.parts[0].body.find("Tilbud på hytte\n\nBlåbær og «sitater» & mer"),
              std::string::npos)
        << m.parts[0].body;
    EXPECT_EQ(m.parts[1].content_type, "text/html");
    EXPECT_EQ(m.parts[1].charset, "utf-8");
    EXPECT_EQ(m.parts[1].transfer_encoding, "base64");
    EXPECT_EQ(m.parts[1].body, html);
    EXPECT_TRUE(m.defects.empty());
    EXPECT_NE(m.raw.find(c.raw_from), std::string::npos) << m.raw.substr(0, 600);
    std::string head = m.raw.substr(0, m.raw.find("\r\n\r\n"));
    // Walks the header lines, folded ones included, and holds them to 78 characters without the
    // CRLF; only a line beginning "From: " is exempt. On the last line find gives npos, which min
    // turns into head.size(), and start then passes the end and stops the loop. For a head of 18
    // characters with its first CRLF at 11, start goes 0, 13, 20.
    for (std::size_t start = 0; start < head.size();) {
      std::size_t end = std::min(head.find("\r\n", start), head.size());
      if (head.compare(start, 6, "From: ") != 0) {
        EXPECT_LE(end - start, 78u);
      }
      start = end + 2;
    }
  }
  // Index 1 is the second case in the table, whose subject is short and plain ASCII.
  EXPECT_NE(peer.messages()[1].raw.find("\r\nSubject: Velkommen til Fjordhus\r\n"),
            std::string::npos)
      << "a plain ASCII subject is written unchanged";
  for (const auto &a : peer.auth_attempts()) {
    EXPECT_EQ(a.login, "crm@example.no");
    EXPECT_EQ(a.password, "smtp-passord");
  }
}

TEST_F(MailSender, LineBreaksInASubjectCannotAddHeaders) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  mail::send_email(*conn, "kunde@example.no", "Ny kunde: Kari\r\nBcc: skjult@example.no",
                   "<p>Hei</p>");
  auto m = peer.messages().at(0);
  // Seven is the full set of headers an ordinary message without attachments has, so none was
  // added.
  EXPECT_EQ(m.header_names.size(), 7u);
  // The words after the break may remain inside the subject. What must not occur is "Bcc:" at the
  // start of a line.
  EXPECT_EQ(m.raw.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"kunde@example.no"});
}

TEST_F(MailSender, LoginHappensWithAnEmptyPasswordButNotWithAnUnreadableOne) {
  SmtpPeerOptions no_password;
  no_password.password = "";
  {
    // The inner block ends this peer before the next one starts, and the second use_smtp_peer then
    // points the settings at the new peer.
    SmtpPeer peer(no_password);
    use_smtp_peer(*conn, peer); // stores no password
    mail::send_email(*conn, "kunde@example.no", "Emne", "<p>Hei</p>");
    ASSERT_EQ(peer.messages().size(), 1u);
    ASSERT_EQ(peer.auth_attempts().size(), 1u);
    EXPECT_EQ(peer.auth_attempts()[0].password, "");
  }
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // Must come after use_smtp_peer, so that the password is stored under the old key and can't be
  // read with the new one. The sender then has to stop with an error rather than log in with an
  // empty password, which the first half shows is a legal login.
  files::write_file(secrets_store::key_path(),
                    encoding::base64(encoding::random_bytes(32), true)); // the key is lost
  std::string error = send_error(*conn);
  EXPECT_EQ(error.rfind("Kunne ikke sende e-post: ", 0), 0u) << error;
  EXPECT_NE(error.find("nøkkelfilen"), std::string::npos) << error;
  EXPECT_TRUE(peer.auth_attempts().empty());
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(MailSender, RefusedExchangesSendNothing) {
  SmtpPeerOptions no_auth;
  no_auth.offer_auth = false;
  SmtpPeerOptions auth_only_after_tls = tls_peer("starttls", good);
  struct Case {
    const char *name;
    SmtpPeerOptions options;
    bool starttls;
    const char *stored_password; // nullptr: the peer's own
    const char *mentions;
  } cases[] = {
      {"no AUTH offered", no_auth, false, nullptr, "AUTH"},
      {"AUTH only after STARTTLS, TLS flag off", auth_only_after_tls, false, nullptr, "AUTH"},
      {"wrong password", {}, false, "feil-passord", "535"},
      {"TLS flag on, server without STARTTLS", {}, true, nullptr, "STARTTLS"},
  };
  TrustedCa trust(good.ca_cert);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.options);
    use_smtp_peer(*conn, peer, c.starttls);
    // Replaces the password use_smtp_peer stored, so it has to follow that call.
    if (c.stored_password)
      secrets_store::set_encrypted_setting(*conn, "smtp_password_encrypted", c.stored_password);
    std::string error = send_error(*conn);
    EXPECT_EQ(error.rfind("Kunne ikke sende e-post: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_TRUE(peer.messages().empty());
    // Only the wrong password gets as far as a login attempt; the other cases must end before one.
    // The name is made a std::string because comparing two char pointers would compare addresses,
    // not text.
    if (std::string(c.name) != "wrong password") {
      EXPECT_TRUE(peer.auth_attempts().empty());
    }
  }
}

// An office relay that trusts the office's address takes mail with no login: with the user name
// empty no AUTH is sent, the sender address comes from its own setting, and STARTTLS is still
// used as set.
TEST_F(MailSender, RelayWithoutLoginWhenNoUserNameIsSet) {
  struct Case {
    const char *name;
    const char *mode;
    bool starttls;
  } cases[] = {{"plain", "plain", false}, {"STARTTLS", "starttls", true}};
  TrustedCa trust(good.ca_cert);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeerOptions relay = c.starttls ? tls_peer(c.mode, good) : SmtpPeerOptions{};
    relay.offer_auth = false;
    SmtpPeer peer(relay);
    use_smtp_peer(*conn, peer, c.starttls);
    // These two override what use_smtp_peer stored. The sender address is needed because the empty
    // user name can no longer serve as one.
    db::set_setting(*conn, "smtp_username", "");
    db::set_setting(*conn, "smtp_from_address", "salg@fjordhus.no");
    auto settings = mail::read_settings(*conn);
    EXPECT_FALSE(settings.logs_in());
    EXPECT_EQ(settings.password, "") << "a stored password is not used without a user name";
    // send_email returns the server's answer to the delivered message.
    EXPECT_EQ(mail::send_email(*conn, "kunde@example.no", "Emne", "<p>Hei</p>"), "250 OK");
    auto mails = peer.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].authenticated);
    EXPECT_EQ(mails[0].tls, c.starttls);
    EXPECT_EQ(mails[0].mail_from, "salg@fjordhus.no");
    EXPECT_EQ(mails[0].from_address, "salg@fjordhus.no");
    EXPECT_TRUE(peer.auth_attempts().empty());
  }

  // A relay that refuses the recipient is told as before; with neither a user name nor a sender
  // address there is nobody to send as.
  SmtpPeerOptions relay;
  relay.offer_auth = false;
  SmtpPeer peer(relay);
  use_smtp_peer(*conn, peer);
  db::set_setting(*conn, "smtp_username", "");
  db::set_setting(*conn, "smtp_from_address", "salg@fjordhus.no");
  std::string refused = send_error(*conn, "avvist@example.no");
  EXPECT_NE(refused.find("avviste mottakeradressen avvist@example.no."), std::string::npos)
      << refused;
  db::set_setting(*conn, "smtp_from_address", "");
  EXPECT_EQ(not_configured_text(*conn), kNotConfigured);
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(MailSender, ClosedPortIsASendError) {
  int port;
  {
    // The block closes the listener at its end, which leaves a port number that was just free and
    // has nobody listening.
    Listener gone;
    port = gone.port;
  }
  db::set_setting(*conn, "smtp_host", "127.0.0.1");
  db::set_setting(*conn, "smtp_username", "crm@example.no");
  db::set_setting(*conn, "smtp_port", std::to_string(port));
  EXPECT_EQ(send_error(*conn).rfind("Kunne ikke sende e-post: ", 0), 0u);
}

TEST_F(MailSender, StartTlsWithATrustedCertificateSends) {
  SmtpPeer peer(tls_peer("starttls", good));
  use_smtp_peer(*conn, peer, true);
  {
    // Without the test CA the server's certificate is not trusted.
    std::string error = send_error(*conn);
    // The untrusted certificate stops the exchange before login, so the password never leaves the
    // sender.
    EXPECT_EQ(error.rfind("Kunne ikke sende e-post: ", 0), 0u) << error;
    EXPECT_TRUE(peer.auth_attempts().empty());
  }
  TrustedCa trust(good.ca_cert);
  mail::send_email(*conn, "kunde@example.no", "Sikker post", "<p>Hei</p>");
  // One message in total also shows that the first attempt, without the CA, delivered nothing.
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_TRUE(peer.messages()[0].tls);
  ASSERT_EQ(peer.auth_attempts().size(), 1u);
  EXPECT_TRUE(peer.auth_attempts()[0].tls);
  EXPECT_TRUE(peer.auth_attempts()[0].success);
}

TEST_F(MailSender, ImplicitTlsFromTheFirstByte) {
  SmtpPeer peer(tls_peer("implicit", good));
  use_smtp_peer(*conn, peer);
  // Port 465 is what makes read_settings choose implicit TLS. The real port is put into the
  // settings afterwards, and send_with uses them as given, without reading the database again.
  db::set_setting(*conn, "smtp_port", "465");
  auto settings = mail::read_settings(*conn);
  ASSERT_TRUE(settings.implicit_tls);
  settings.port = peer.port; // the peer cannot have 465 itself
  TrustedCa trust(good.ca_cert);
  mail::send_with(settings, "kunde@example.no", "Sikker post", "<p>Hei</p>");
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_TRUE(peer.messages()[0].tls);
  EXPECT_EQ(peer.messages()[0].subject, "Sikker post");
}

TEST_F(MailSender, CertificateForAnotherHostFailsBeforeThePasswordIsSent) {
  // The CA is trusted, so the wrong host name is the only thing left to fail on.
  TrustedCa trust(other_host.ca_cert);
  for (const char *mode : {"starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    SmtpPeer peer(tls_peer(mode, other_host));
    use_smtp_peer(*conn, peer, true);
    auto settings = mail::read_settings(*conn);
    // The peer's port is not 465, so read_settings would not choose implicit TLS by itself. The
    // two flags are set by hand and exclude each other.
    settings.implicit_tls = std::string(mode) == "implicit";
    settings.starttls = !settings.implicit_tls;
    try {
      mail::send_with(settings, "kunde@example.no", "Emne", "<p>Hei</p>");
      ADD_FAILURE() << "sent";
    } catch (const EmailSendError &e) {
      EXPECT_EQ(std::string(e.what()).rfind("Kunne ikke sende e-post: Kunne ikke opprette en "
                                            "sikker forbindelse (TLS)",
                                            0),
                0u)
          << e.what();
    }
    EXPECT_TRUE(peer.auth_attempts().empty());
    EXPECT_TRUE(peer.messages().empty());
  }
}

TEST_F(MailSender, ServerThatNeverAnswersIsGivenUpAfterTwentySeconds) {
  SmtpPeerOptions silent;
  silent.mode = "silent";
  SmtpPeer peer(silent);
  use_smtp_peer(*conn, peer);
  auto start = std::chrono::steady_clock::now();
  std::string error = send_error(*conn);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.rfind("Kunne ikke sende e-post: ", 0), 0u) << error;
  EXPECT_NE(error.find("svarte ikke innen 20 sekunder"), std::string::npos) << error;
  // The wait is real, so this test takes about twenty seconds. The lower bound shows the sender
  // did not give up early, and the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_F(MailSender, AttachmentsGoInAMixedMessageAroundTheAlternatives) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  std::string pdf = "%PDF-1.5\n" + std::string("\x00\x01\xff\xfe\r\n\x80 binær", 16) + "%%EOF";
  std::string answer = mail::send_email(*conn, "kunde@example.no", "Tilbud T-2026-0001",
                                        "<p>Vedlagt er tilbudet.</p>",
                                        {{"Tilbud-T-2026-0001.pdf", "application/pdf", pdf}});
  EXPECT_EQ(answer.rfind("250", 0), 0u) << answer;
  auto m = peer.messages().at(0);
  // The parts are listed in tree order: 0 is the plain text, 1 the HTML and 2 the attachment.
  EXPECT_EQ(m.tree, "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)");
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].body, "Vedlagt er tilbudet.\n");
  EXPECT_EQ(m.parts[2].filename, "Tilbud-T-2026-0001.pdf");
  EXPECT_EQ(m.parts[2].transfer_encoding, "base64");
  EXPECT_EQ(m.parts[2].body, pdf);
  EXPECT_TRUE(m.defects.empty());
  EXPECT_TRUE(m.date_valid);
}

TEST_F(MailSender, SenderAddressOfItsOwnWhenTheLoginIsNoAddress) {
  SmtpPeerOptions login_only;
  // A login without @ can't be used as a sender address. It still goes to the server as the user
  // name, while the envelope, the From header and the Message-ID domain follow smtp_from_address.
  login_only.user = "konto-1234";
  SmtpPeer peer(login_only);
  use_smtp_peer(*conn, peer);
  db::set_setting(*conn, "smtp_from_address", "salg@fjordhus.no");
  mail::send_email(*conn, "kunde@example.no", "Emne", "<p>Hei</p>");
  auto m = peer.messages().at(0);
  EXPECT_EQ(m.mail_from, "salg@fjordhus.no");
  EXPECT_EQ(m.from_address, "salg@fjordhus.no");
  EXPECT_NE(m.message_id.find("@fjordhus.no>"), std::string::npos);
  EXPECT_EQ(peer.auth_attempts().at(0).login, "konto-1234");
}

// Each failure is told in a sentence a user understands, with the technical detail after it.
TEST_F(MailSender, FailuresAreToldInNorwegianWithTheDetailAfter) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // This runs while the stored password is still right, since the server's refusal of a recipient
  // comes after the login.
  std::string refused = send_error(*conn, "avvist@example.no");
  EXPECT_NE(refused.find("avviste mottakeradressen avvist@example.no."), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("serveren svarte: 550 5.1.1 <avvist@example.no>: Recipient address "
                         "rejected"),
            std::string::npos)
      << refused;
  // The error must quote the answer that refused the recipient, not the 221 that ends the session.
  EXPECT_EQ(refused.find("221"), std::string::npos) << "the answer to QUIT says nothing";

  secrets_store::set_encrypted_setting(*conn, "smtp_password_encrypted", "feil");
  std::string login = send_error(*conn);
  EXPECT_NE(login.find("avviste innloggingen. Sjekk brukernavn og passord. (Teknisk detalj: "),
            std::string::npos)
      << login;

  int closed;
  {
    Listener gone;
    closed = gone.port;
  }
  // The wrong password from the step above is still stored but plays no part, because the
  // connection fails before any login.
  db::set_setting(*conn, "smtp_port", std::to_string(closed));
  std::string connect = send_error(*conn);
  EXPECT_NE(connect.find("Fikk ikke kontakt med SMTP-serveren «127.0.0.1» på port " +
                         std::to_string(closed)),
            std::string::npos)
      << connect;
}
