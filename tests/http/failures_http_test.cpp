// Faults of the network and the machine rather than of the user: requests cut off in the middle
// of their body, a foreign Host, control characters in posted text.
#include "common/encoding.h"
#include "common/files.h"
#include "services/attachments.h"
#include "services/setup.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_env.h"
#include "web/host.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

// How a sender leaves: it sends everything and waits for the answer (whole), or is cut off and
// half-closes, closes, or resets.
enum class Ending { whole, half_close, close, reset };

// The customer files lying in the data folder.
std::size_t files_on_disk() {
  std::size_t n = 0;
  // Before the first upload the folder may be absent, and iterating over a missing directory
  // throws, so its absence counts as zero files.
  if (fs::exists(attachments::upload_dir()))
    for (const auto &e : fs::recursive_directory_iterator(attachments::upload_dir()))
      n += e.is_regular_file();
  return n;
}

// Sends head and body bytes as written, then leaves as told. Returns the answer's status line
// for a whole request. A cut-off sender gets no answer: the HTTP layer writes none to a peer
// that has gone.
std::string send_raw(int port, const std::string &head, const std::string &body, Ending ending) {
  RawConnection connection(port);
  connection.send(head + body);
  std::string status;
  if (ending == Ending::whole) {
    // read_until may hand back more than the first line, so the next statement cuts at the first
    // line break. If none came, the whole reply is returned and a comparison with a status line
    // shows what did arrive.
    std::string reply = connection.read_until("\r\n");
    status = reply.substr(0, reply.find("\r\n"));
  } else if (ending == Ending::half_close) {
    // Shutting only the sending side tells the server that no more body will come, while the open
    // receiving side lets read_to_end wait for the server to close. This ending therefore needs no
    // sleep.
    connection.close_sending();
    connection.read_to_end(); // until the server has dealt with the request and closed
  } else if (ending == Ending::reset) {
    connection.reset();
  }
  connection.close();
  if (ending == Ending::close || ending == Ending::reset) {
    // Nothing tells such a sender when the server is done; give it time to see the sender go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return status;
}

// Builds the request head up to and including the blank line. length_header must bring its own
// line break, as the last "\r\n" here is the empty line that ends the head. The Host carries the
// server's port so that the request passes the host check.
std::string post_head(int port, const std::string &path, const std::string &cookie,
                      const std::string &content_type, const std::string &length_header) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: " + cookie + "\r\nContent-Type: " + content_type + "\r\n" + length_header +
         "\r\n";
}

std::string content_length(std::size_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

// Must not occur in posted content. It is 22 characters long, so the closing line made in
// multipart(), with "--" before it and "--\r\n" after it, takes 28 bytes.
constexpr const char *kBoundary = "----varnikcutoff9f8e7d";

std::string multipart(const std::string &field, const std::string &filename,
                      const std::string &type, const std::string &content, bool closed = true) {
  std::string body = std::string("--") + kBoundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                     filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

std::string multipart_type() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// Encodes the body as HTTP chunks of at most 64 bytes, each led by its length in hexadecimal. A
// body of 200 bytes becomes chunks of size 40, 40, 40 and 8. Without the final chunk of size 0 the
// receiver cannot know that the body is complete, however much of it has come.
std::string chunked(const std::string &body, bool final_chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 64) {
    std::string piece = body.substr(at, 64);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  if (final_chunk) out += "0\r\n\r\n";
  return out;
}

// Gives each test a running server, a browser signed in as administrator, a direct database
// connection and one customer. Tests act through the browser or raw connections and check the
// result through the direct connection.
class Failures : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("admin", "Ada Admin", "passord123", "Administrator");
    ASSERT_EQ(sign_in(browser, "admin", "passord123").status, 302);
    // Inserted directly rather than posted, with a different value in each column, so that a
    // change to any one of them shows in customer_row().
    db::execute(*conn,
                "INSERT INTO customers (name, phone, email, address, postal_code, city, notes) "
                "VALUES ('Kari Nordmann', '111', 'kari@example.no', 'Storgata 1', '0155', "
                "'Oslo', 'Ringes etter jul')");
    customer = db::last_insert_id(*conn);
  }

  // Raw requests bypass the Browser, so they must carry its session themselves. Joins the pairs as
  // "a=1; b=2", the form of a Cookie header.
  std::string cookie() const {
    std::string c;
    for (const auto &[name, value] : browser.cookies)
      c += (c.empty() ? "" : "; ") + name + "=" + value;
    return c;
  }
  // Joins the columns with a "|" after each, so that one string comparison covers the whole
  // customer. The row must exist, as the query result is dereferenced unchecked.
  std::string customer_row() {
    auto row = db::query_one(*conn, "SELECT * FROM customers WHERE id = ?", {customer});
    std::string all;
    for (const char *column : {"name", "phone", "email", "address", "postal_code", "city", "notes"})
      all += row->text(column) + "|";
    return all;
  }
  std::int64_t count(const std::string &table) { return count_rows(*conn, table); }
  // Everything a cut-off post could have changed.
  std::string state() {
    // Files are counted apart from attachment rows, because an upload could leave a file behind
    // without ever storing a row. Before the first case the string ends in "|0|0|0".
    return customer_row() + std::to_string(count("attachments")) + "|" +
           std::to_string(count("product_import_previews")) + "|" + std::to_string(files_on_disk());
  }

  // Members are built in this order and destroyed in reverse: the browser reads the server's port,
  // and the connection is opened once the server object exists and is closed before it goes.
  TestServer server;
  Browser browser{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t customer = 0;
};

TEST_F(Failures, ABodyThatNeverArrivesWholeChangesNothingAndLeavesNoFile) {
  std::string edit_path = "/customers/" + std::to_string(customer) + "/edit";
  std::string files_path = "/customers/" + std::to_string(customer) + "/files";
  std::string edit = urlencode({{"name", "Kari Nordmann"},
                                {"phone", "999"},
                                {"email", "ny@example.no"},
                                {"address", "Nygata 2"},
                                {"postal_code", "5003"},
                                {"city", "Bergen"},
                                {"notes", "Ny"}});
  // What remains is a well-formed form in itself, with the new phone number 999. A handler that
  // ran on it would change the customer, so only the promised length shows that something is
  // missing.
  std::string cut_edit = edit.substr(0, edit.find("&email")); // after the phone number
  // One mebibyte, so about half a megabyte has been sent when the upload is cut. Had it been
  // stored as it came in, a partial file would be found on disk.
  std::string file(1024 * 1024, 'x');
  std::string upload = multipart("file", "tegning.pdf", "application/pdf", file);
  std::string csv;
  for (int i = 0; i < 40; ++i) csv += "Hus,Modell " + std::to_string(i) + ",120,1000000\n";
  // The header line goes first, so the first half of the import still holds it and several
  // complete rows. A server that accepted the cut body would have something to preview.
  csv = "gruppe,modell,storrelse,pris\n" + csv;
  std::string import = multipart("csv_file", "produkter.csv", "text/csv", csv);
  const std::string form = "application/x-www-form-urlencoded";

  // length_header is what the head promises and sent is what really goes out. Most cases differ in
  // these two.
  struct Case {
    const char *what;
    std::string path, content_type, length_header, sent;
    Ending ending;
  };
  // In the case whose part is never closed, the size of the boundary plus 6 is the length of the
  // closing line, 28 bytes. Content-Length is reduced by the same amount, so the promised length
  // is met and only the multipart format shows that the body is incomplete.
  const Case cases[] = {
      {"form cut after the phone, half-closed", edit_path, form, content_length(edit.size()),
       cut_edit, Ending::half_close},
      {"form cut after the phone, closed", edit_path, form, content_length(edit.size()), cut_edit,
       Ending::close},
      {"form cut after the phone, reset", edit_path, form, content_length(edit.size()), cut_edit,
       Ending::reset},
      {"chunked form without its final chunk", edit_path, form, "Transfer-Encoding: chunked\r\n",
       chunked(edit, false), Ending::half_close},
      {"upload cut at half", files_path, multipart_type(), content_length(upload.size()),
       upload.substr(0, upload.size() / 2), Ending::half_close},
      {"upload cut at half, reset", files_path, multipart_type(), content_length(upload.size()),
       upload.substr(0, upload.size() / 2), Ending::reset},
      {"upload whose part is never closed", files_path, multipart_type(),
       content_length(upload.size() - std::string(kBoundary).size() - 6),
       upload.substr(0, upload.size() - std::string(kBoundary).size() - 6), Ending::half_close},
      {"CSV cut at half", "/products/import", multipart_type(), content_length(import.size()),
       import.substr(0, import.size() / 2), Ending::half_close},
      {"CSV cut at half, closed", "/products/import", multipart_type(),
       content_length(import.size()), import.substr(0, import.size() / 2), Ending::close},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so that a case that does change something is not blamed on those
    // after it.
    std::string before = state();
    send_raw(server.port, post_head(server.port, c.path, cookie(), c.content_type, c.length_header),
             c.sent, c.ending);
    EXPECT_EQ(state(), before);
  }

  // The same requests sent whole do what they are for, so the cut alone made the difference.
  struct Whole {
    std::string path, content_type, length_header, body;
  };
  // The edit is sent twice, once by length and once chunked, but with the same values, so the
  // customer ends up the same. The upload and the import are sent once each, which gives the
  // counts of 1 below.
  for (const auto &w :
       {Whole{edit_path, form, content_length(edit.size()), edit},
        Whole{edit_path, form, "Transfer-Encoding: chunked\r\n", chunked(edit, true)},
        Whole{files_path, multipart_type(), content_length(upload.size()), upload},
        Whole{"/products/import", multipart_type(), content_length(import.size()), import}}) {
    std::string status = send_raw(
        server.port, post_head(server.port, w.path, cookie(), w.content_type, w.length_header),
        w.body, Ending::whole);
    EXPECT_EQ(status, "HTTP/1.1 302 Found") << w.path;
  }
  EXPECT_EQ(customer_row(), "Kari Nordmann|999|ny@example.no|Nygata 2|5003|Bergen|Ny|");
  EXPECT_EQ(count("attachments"), 1);
  EXPECT_EQ(files_on_disk(), 1u);
  EXPECT_EQ(count("product_import_previews"), 1) << "the whole CSV waits in its preview";
}

// Connections to the database file this process holds open.
int open_database_files() {
  // Linux lists each open descriptor of the process under /proc/self/fd as a link to its file. The
  // server runs in this process, so its connections are counted too. The whole file name must
  // match, which leaves out side files with a suffix.
  int n = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed by another thread between being listed and being read. The error
    // code turns that into a skipped entry instead of an exception.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == "varnik_crm.db") ++n;
  }
  return n;
}

TEST_F(Failures, SlowBodiesHoldNoDatabaseConnection) {
  std::string path = "/customers/" + std::to_string(customer) + "/edit";
  // The head promises 1000 bytes but only the 9 of "name=Kari" follow, so the server is left
  // waiting for the other 991.
  std::string head = post_head(server.port, path, cookie(), "application/x-www-form-urlencoded",
                               content_length(1000));
  // Gives up the fixture's own connection, so that the baseline holds only what the rest of the
  // process keeps open.
  conn.reset();
  int before = open_database_files();
  std::vector<RawConnection> slow;
  for (int i = 0; i < 30; ++i) {
    slow.emplace_back(server.port);
    slow.back().send(head + "name=Kari");
  }
  // Time for the server to accept all thirty and read their heads. A connection opened before the
  // body was complete would show in the count by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(open_database_files(), before);
  EXPECT_EQ(browser.get("/customers").status, 200); // other users are served meanwhile
  slow.clear();
}

TEST_F(Failures, AMovedDataFolderKeepsItsFiles) {
  std::string files_path = "/customers/" + std::to_string(customer) + "/files";
  // Each file's content is its own name, so the check after the move also proves that each id
  // opens the right file and not just some file.
  for (const char *name : {"ny.pdf", "gammel.pdf"})
    ASSERT_EQ(browser.post_multipart(files_path, {{"file", name, name, "application/pdf"}}).status,
              302);
  // A row as older versions stored it: the full path of the folder of that day.
  db::execute(*conn,
              "UPDATE attachments SET file_path = ? || '/' || file_path WHERE "
              "original_name = 'gammel.pdf'",
              {server.dir.string()});
  // The ids are read while the database is still at its old path. The connection is then closed,
  // so that the test holds no open one across the rename.
  auto ids = db::query(*conn, "SELECT id, original_name FROM attachments ORDER BY id");
  conn.reset();

  fs::path moved = server.dir.string() + "-flyttet";
  fs::rename(server.dir, moved);
  // The setting belongs to the process, so the running server follows it as well. The full path
  // stored for gammel.pdf no longer exists now, so that file can open only if it is looked up
  // under the present folder.
  db::use_data_dir(moved);
  for (const auto &row : ids) {
    auto opened = browser.get(files_path + "/" + row.text("id"));
    EXPECT_EQ(opened.status, 200) << row.text("original_name");
    EXPECT_EQ(opened.body, row.text("original_name"));
  }
  EXPECT_EQ(browser.get(files_path).body.find("Mangler"), std::string::npos);
  // Puts the folder back where server.dir says it is, so that the fixture is torn down with the
  // path it knows.
  fs::rename(moved, server.dir);
  db::use_data_dir(server.dir);
}

TEST_F(Failures, AFileTheKeyCannotOpenGetsAPageThatSaysWhy) {
  std::string files_path = "/customers/" + std::to_string(customer) + "/files";
  ASSERT_EQ(browser.post_multipart(files_path, {{"file", "innhold", "plan.pdf", "application/pdf"}})
                .status,
            302);
  auto id = db::query_one(*conn, "SELECT id FROM attachments")->text("id");
  // Replaces the key with another 32 random bytes in encoded form. The key file is still there and
  // filled, but the stored file was written under the old key.
  files::write_file(secrets_store::key_path(),
                    encoding::base64(encoding::random_bytes(32), true, true));
  auto opened = browser.get(files_path + "/" + id);
  EXPECT_EQ(opened.status, 409);
  EXPECT_NE(opened.body.find("Filen kan ikke åpnes"), std::string::npos);
  EXPECT_NE(opened.body.find("nøkkelfilen"), std::string::npos);
}

TEST(HostCheck, OnlyLoopbackNamesWithTheServersPortAreServed) {
  TestServer server;
  Browser browser{server.port};
  std::string port = std::to_string(server.port);
  for (const std::string &host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port,
                                  "LOCALHOST:" + port, std::string("127.0.0.1")}) {
    // The explicit Host header is what varies here; the connection itself goes to the same server
    // each time.
    auto a = browser.get("/login", {{"Host", host}});
    EXPECT_EQ(a.status, 302) << host; // no account yet: on to the first administrator
    EXPECT_EQ(a.location(), "/forste-admin") << host;
  }
  // A page elsewhere whose name now points here (DNS rebinding), or the right name on
  // another port, is answered before the gate: it cannot create the first administrator.
  for (const std::string &host :
       {"angriper.example:" + port, std::string("angriper.example"), "127.0.0.1.nip.io:" + port,
        "127.0.0.1:1" + port, "localhost.:" + port, std::string("")}) {
    // The form is complete and no account exists, so a request that got past the host check could
    // create the administrator. The names probe loose matching: one begins with the loopback
    // address, one has a trailing dot, and one port merely ends in the right digits, as 140000
    // does for 40000.
    auto a = browser.post("/forste-admin",
                          {{"username", "inntrenger"},
                           {"display_name", "X"},
                           {"password", "passord123"},
                           {"password_confirm", "passord123"}},
                          {{"Host", host}});
    EXPECT_EQ(a.status, 421) << host;
  }
  auto conn = db::open_connection();
  // The status alone would not show that nothing was stored, so the table is checked as well.
  EXPECT_EQ(db::query_one(*conn, "SELECT COUNT(*) AS n FROM users")->integer("n"), 0);
}

TEST(HostCheck, ConfiguredNamesExtendTheLoopbackNames) {
  // The second argument is the server's own port. A configured name without a port matches a Host
  // without one, although 5063 is not the standard port.
  EXPECT_TRUE(web::host_allowed("crm.firma.no", 5063, {"crm.firma.no"}));
  EXPECT_TRUE(web::host_allowed("CRM.firma.no:8443", 5063, {"crm.firma.no:8443"}));
  // A port in the configured entry binds the name to it: 9 is not 8443, so the name alone is not
  // enough.
  EXPECT_FALSE(web::host_allowed("crm.firma.no:9", 5063, {"crm.firma.no:8443"}));
  EXPECT_FALSE(web::host_allowed("crm.firma.no", 5063));
  // Behind a proxy on the standard port the Host may carry the port or not.
  EXPECT_TRUE(web::host_allowed("crm.firma.no:443", 5063, {"crm.firma.no"}));
  EXPECT_TRUE(web::host_allowed("crm.firma.no", 5063, {"crm.firma.no:80"}));
}

TEST(PostedText, ControlCharactersAreDroppedButTabsAndLineBreaksKept) {
  TestServer server;
  Browser browser{server.port};
  create_account("selger", "Siri Selger", "passord123");
  ASSERT_EQ(sign_in(browser, "selger", "passord123").status, 302);
  // An array and not a std::string, because the text holds a null byte. Built from the bare
  // literal, a string would end after "Kari". Taking sizeof less one below keeps the inner null
  // and drops only the terminator.
  const char name[] = "Kari\0 Nord\x1b[31mmann";
  auto a = browser.post("/customers/new", {{"name", std::string(name, sizeof name - 1)},
                                           {"notes", "Linje 1\r\n\tLinje 2\x7f\xc2\x85"}});
  ASSERT_EQ(a.status, 302);
  auto conn = db::open_connection();
  auto row = db::query_one(*conn, "SELECT name, notes FROM customers");
  // Only the escape character itself goes; the "[31m" after it is ordinary printable text and
  // stays. In the notes, the delete character and the two-byte UTF-8 form of U+0085 are dropped,
  // while tab, carriage return and line feed remain.
  EXPECT_EQ(row->text("name"), "Kari Nord[31mmann");
  EXPECT_EQ(row->text("notes"), "Linje 1\r\n\tLinje 2");
  // The same through a multipart form.
  auto m =
      browser.post_multipart("/customers/new", {{"name", std::string("Per\0Olsen", 9), "", ""}});
  ASSERT_EQ(m.status, 302);
  // The length 9 given above counts the null byte between "Per" and "Olsen". The exact match shows
  // that it was removed without cutting the name short or leaving a gap.
  EXPECT_TRUE(db::query_one(*conn, "SELECT id FROM customers WHERE name = 'PerOlsen'"));
  auto page = browser.get("/customers");
  EXPECT_EQ(page.body.find('\0'), std::string::npos);
}

} // namespace

namespace {

// Writes raw bytes to a new connection and returns everything the server sends back.
std::string exchange(int port, const std::string &request) {
  // read_to_end returns only when the server closes, so the request must bring that about, by
  // being refused or by asking for "Connection: close". Otherwise the call waits as long as the
  // connection is kept alive.
  RawConnection connection(port);
  connection.send(request);
  return connection.read_to_end();
}

// A connection that has begun a request and is sending the rest slowly: busy, not idle.
RawConnection busy_connection(int port) {
  RawConnection connection(port);
  // The blank line that ends a head is left out, so the server has a request under way that it
  // cannot answer yet.
  connection.send("GET /login HTTP/1.1\r\n");
  return connection;
}

TEST(ConnectionBound, AtTheBoundANewConnectionTakesAnIdleOnesPlaceOrIsRefusedAtOnce) {
  TestServer data; // a prepared data folder
  auto server = web::make_server({VARNIK_SOURCE_DIR});
  server->set_max_connections(2);
  // Port 0 lets the system pick a free port, and bind returns the one it chose.
  int port = server->bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server is stopped, so it gets its own thread. The loop
  // after it waits until the server is running before anyone connects.
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Browser browser{port};

  // Two idle connections: the new one is served in place of one of them.
  std::vector<RawConnection> held;
  held.emplace_back(port);
  held.emplace_back(port);
  // Gives the server time to take both connections in, so that the bound of 2 is reached before
  // the browser comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(browser.get("/login").status, 302); // on to the first administrator
  held.clear();
  // The server must notice that the idle connections are gone, or they could still take up places
  // in the next part.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Two connections in the middle of a request: the new one is refused, before it has sent a
  // byte, and the accepting thread goes straight on to the next.
  held.push_back(busy_connection(port));
  held.push_back(busy_connection(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    // Connects and sends nothing, so the answer can only come from the server refusing on its own
    // account. Three in a row show that a refusal does not hold up the next one.
    std::string answer = RawConnection(port).read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("for mange forbindelser"), std::string::npos);
  }
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // With the busy connections gone their places are free again, so the bound has not worn down.
  EXPECT_EQ(browser.get("/login").status, 302);

  // Stopping makes listen_after_bind return, and only then can join finish. A std::thread
  // destroyed while still joinable would end the whole test program.
  server->stop();
  serving.join();
}

TEST(ConnectionBound, ANewRequestUnder512IdleConnectionsIsServed) {
  TestServer server;
  // The idle connections come from another process: this one holds the server's ends, and one
  // process holding both would pass the library's bound on socket numbers (FD_SETSIZE).
  fs::path ready = server.dir.parent_path() / (server.dir.filename().string() + "-klar");
  std::string command = "/usr/bin/python3 -c \"import socket, sys\n"
                        "held = [socket.create_connection(('127.0.0.1', " +
                        std::to_string(server.port) +
                        ")) for _ in range(512)]\n"
                        "open('" +
                        ready.string() +
                        "', 'w').close()\n"
                        "sys.stdin.read()\"";
  // The pipe is the script's standard input. After making its 512 connections and the marker file,
  // the script blocks reading it, and so holds the connections until pclose ends the input.
  FILE *holder = ::popen(command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // Waits up to 30 seconds, 3000 turns of 10 milliseconds, and goes on as soon as the marker
  // exists.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  fs::remove(ready);
  httplib::Client client("127.0.0.1", server.port);
  // With these limits a server that is out of places fails the test after some seconds instead of
  // hanging it.
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(10, 0);
  for (int i = 0; i < 3; ++i) {
    auto a = client.Get("/login");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 302);
    EXPECT_EQ(a->get_header_value("Location"), "/forste-admin");
  }
  ::pclose(holder);
}

TEST(RequestHead, RepeatedHostOrDifferingLengthsAreRefusedAndStaticFilesNeedOurHost) {
  TestServer server;
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  // In the case of differing lengths, 5 makes "abcde" the body and the GET after it a second
  // request, while 40 makes part of that GET body too. The two readings disagree on where the next
  // request starts, so the head must be refused. Cases that are served ask for the connection to
  // be closed, as exchange() needs.
  struct Case {
    const char *name;
    std::string request;
    const char *status;
  } cases[] = {
      {"two Host headers",
       "GET /static/style.css HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "HTTP/1.1 400"},
      {"two Host headers, both ours", "GET /login HTTP/1.1\r\n" + host + host + "\r\n",
       "HTTP/1.1 400"},
      {"lengths that differ",
       "POST /login HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nContent-Length: 40\r\n\r\nabcdeGET /login HTTP/1.1\r\n" + host +
           "\r\n",
       "HTTP/1.1 400"},
      {"the same length twice",
       "POST /login HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n" +
           "Connection: close\r\n\r\na=b",
       "HTTP/1.1 302"},
      {"a static file for another name",
       "GET /static/style.css HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421"},
      {"a static file for our name",
       "GET /static/style.css HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(server.port, c.request);
    // rfind with position 0 can match only at the very start, so this asks whether the answer
    // begins with the status.
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    // Refused heads end the connection: nothing after them is read as a request of its own.
    if (std::string(c.status) != "HTTP/1.1 200" && std::string(c.status) != "HTTP/1.1 302")
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
  }
}

} // namespace

namespace {

// A data folder on a small file system of its own, so the test can fill its disk.
class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    mount_point = make_temp_dir("varnik-full-");
    std::string command =
        "mount -t tmpfs -o size=4m tmpfs " + mount_point.string() + " 2>/dev/null";
    // Without the right to mount, the test is skipped and not failed. The empty folder is removed
    // here, because TearDown still runs after a skip but returns at once while mounted is false.
    if (std::system(command.c_str()) != 0) {
      fs::remove(mount_point);
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN), so the "
                      "full disk cannot be made";
    }
    mounted = true;
    // The data lies in a subfolder, so the filler file at the top of the mount is never among the
    // files that files_on_disk() counts.
    db::use_data_dir(mount_point / "data");
    setup::init_data();
    server = web::make_server({VARNIK_SOURCE_DIR});
    port = server->bind("127.0.0.1", 0);
    serving = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    create_account("admin", "Ada Admin", "passord123", "Administrator");
    browser = std::make_unique<Browser>(port);
    ASSERT_EQ(sign_in(*browser, "admin", "passord123").status, 302);
    // Made while there is still room. It is the first customer in a new database, which is why the
    // upload test can address it as number 1.
    ASSERT_EQ(browser->post("/customers/new", {{"name", "Kari Nordmann"}}).status, 302);
  }
  void TearDown() override {
    if (!mounted) return;
    server->stop();
    serving.join();
    // The server is stopped and the database closed before unmounting, since a file system with
    // open files on it is busy and cannot be unmounted.
    db::close_db();
    std::system(("umount " + mount_point.string()).c_str());
    fs::remove(mount_point);
  }

  // Fills the disk to its last byte, then gives back `room` bytes.
  void fill_disk(std::size_t room) {
    fs::path filler = mount_point / "fyll";
    FILE *f = std::fopen(filler.c_str(), "wb");
    std::string block(4096, 'f');
    // Flushing after every block brings a write error out at once, where it would otherwise stay
    // hidden in the stream's buffer. The loop ends at the first short write or failed flush.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    // Shrinking the filler frees the space again. The filler must be at least `room` bytes long,
    // or the unsigned subtraction would wrap round to a huge size.
    if (room) fs::resize_file(filler, fs::file_size(filler) - room);
  }
  std::int64_t count(const std::string &table) { return count_rows(*db::open_connection(), table); }

  fs::path mount_point;
  // Set only once the mount has succeeded; it tells TearDown whether there is a server to stop and
  // a file system to unmount.
  bool mounted = false;
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
  std::thread serving;
  std::unique_ptr<Browser> browser;
};

TEST_F(FullDisk, WritesAreRefusedWithAMessageReadsGoOnAndNothingIsLeftBehind) {
  secrets_store::get_or_create_key(); // so that the upload fails in the file itself
  // Leaves 64 KiB, far less than the note of 1,000,000 bytes or the file of 200,000 posted below,
  // so both must run out of room part-way.
  fill_disk(64 * 1024);
  auto list = browser->get("/customers");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Kari Nordmann"), std::string::npos);

  auto added = browser->post("/customers/new",
                             {{"name", "Per Olsen"}, {"notes", std::string(1000000, 'n')}});
  EXPECT_EQ(added.status, 507);
  EXPECT_NE(added.body.find("Disken er full"), std::string::npos);
  EXPECT_NE(added.body.find("Per Olsen"), std::string::npos) << "what was typed is shown again";
  EXPECT_EQ(count("customers"), 1);

  auto uploaded = browser->post_multipart(
      "/customers/1/files", {{"file", std::string(200000, 'x'), "plan.pdf", "application/pdf"}});
  EXPECT_EQ(uploaded.status, 507);
  EXPECT_EQ(count("attachments"), 0);
  EXPECT_EQ(files_on_disk(), 0u) << "no cut-off file is left";
}

TEST_F(FullDisk, AnImportThatRunsOutOfRoomStoresNothingAndCanBeConfirmedAgain) {
  // Each row is a little over 320 bytes, so 400 of them come to about 130 kB, twice the room left
  // when the import is confirmed.
  std::string csv = "gruppe,modell,storrelse,pris\n";
  for (int i = 0; i < 400; ++i)
    csv += "Hus,Modell " + std::to_string(i) + " " + std::string(300, 'm') + ",120,1000\n";
  auto uploaded =
      browser->post_multipart("/products/import", {{"csv_file", csv, "produkter.csv", "text/csv"}});
  ASSERT_EQ(uploaded.status, 302);
  std::string preview = uploaded.location();
  // The answer must lead to the preview's own page, because the confirm address is built from it
  // below.
  ASSERT_NE(preview, "/products");

  // The rows go in in one transaction, so a disk that fills half-way leaves none of them.
  fill_disk(64 * 1024);
  auto confirmed = browser->post(preview + "/confirm", {});
  EXPECT_EQ(confirmed.status, 507);
  EXPECT_NE(confirmed.body.find("Disken er full"), std::string::npos);
  EXPECT_EQ(count("products"), 0);
  EXPECT_EQ(count("product_import_previews"), 1) << "the preview waits for another try";

  // Makes room again and confirms the same preview without a new upload. All 400 rows must then be
  // there, which also shows that the failed try left no part of them to be counted twice.
  fs::remove(mount_point / "fyll");
  auto again = browser->post(preview + "/confirm", {});
  ASSERT_EQ(again.status, 302);
  EXPECT_EQ(count("products"), 400);
}

} // namespace
