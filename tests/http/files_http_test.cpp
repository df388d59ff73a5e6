/*
 * Runs the customer file pages over real HTTP against a server inside the test process and checks
 * each result from several sides: the answer, the flash message, the attachments table and the
 * upload folder. A typical test posts with `upload`, hands the answer to `shown_after`, which
 * follows the redirect and reads the flashes, then looks at the new row and fetches the file
 * again. The fixture's own database connection sees the same data as the server, so tests can set
 * up or inspect state behind the pages. Two checks bypass the browser helper and borrow its
 * cookies instead: the raw header reads and the 200 MB streamed upload.
 */
#include "common/files.h"
#include "services/attachments.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_connection.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;
namespace at = varnik::attachments;
namespace fs = std::filesystem;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// Tests compare the whole flash list with these, so an extra or repeated flash fails as surely as
// a wrong text.
const Flashes kUploaded = {{"success", "Filen ble lastet opp."}};
const Flashes kDeleted = {{"success", "Filen ble slettet."}};
const Flashes kWrongType = {{"error", at::kTypeRefused}};
const Flashes kTooLarge = {{"error", at::kTooLarge}};
const Flashes kNoFile = {{"error", "Velg en fil å laste opp."}};

// The header lines of a GET exactly as they came over the wire (the client library decodes
// percent escapes in header values, which would hide how a file name was sent).
std::string raw_headers(int port, const std::string &path, const std::string &cookie) {
  RawConnection connection(port);
  connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                  "\r\nConnection: close\r\n\r\n");
  std::string answer = connection.read_until("\r\n\r\n");
  // Keeps the line break that ends the last header, so `raw_header` finds an end for that value
  // too.
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

// One header's value from raw header lines.
std::string raw_header(const std::string &headers, const std::string &name) {
  // The leading line break ties the match to the start of a line, so "Type" would not match inside
  // "Content-Type". The match is case-sensitive.
  auto at = headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the two line-break characters, the name, and the colon with its space: for
  // "Content-Disposition" (19 characters) the value starts 23 past the match.
  at += name.size() + 4;
  return headers.substr(at, headers.find("\r\n", at) - at);
}

// The tests expect to start with no attachments and no stored files, since they compare absolute
// counts such as 0 rows or 3 files.
class FilesPage : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("selger", "Siri Selger", "passord123");
    customer = add_customer("Kari Nordmann");
    // The account has to exist before this. A fatal failure here makes gtest skip the test body,
    // so no test runs signed out.
    ASSERT_EQ(sign_in(browser, "selger", "passord123").status, 302);
  }

  std::int64_t add_customer(const std::string &name) {
    db::execute(*conn, "INSERT INTO customers (name) VALUES (?)", {name});
    // Must be read on the connection that did the insert, before it inserts anything else.
    return db::last_insert_id(*conn);
  }
  std::string list_path(std::int64_t id) { return "/customers/" + std::to_string(id) + "/files"; }
  std::string file_path(std::int64_t owner, std::int64_t file) {
    return list_path(owner) + "/" + std::to_string(file);
  }

  // Posts one file as the upload form does and returns the answer.
  Answer upload(const std::string &name, const std::string &content,
                const std::string &type = "application/pdf", std::int64_t owner = 0) {
    // An owner of 0 means the fixture's customer; a member cannot itself be a default argument.
    // The multipart entry takes the content before the file name, the reverse of this method's
    // parameters.
    return browser.post_multipart(list_path(owner ? owner : customer),
                                  {{"file", content, name, type}});
  }
  // The flashes shown after a post that must return to the file list.
  Flashes shown_after(const Answer &posted, std::int64_t owner = 0) {
    // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The owner must be the one the post was made for, or the location check
    // fails.
    EXPECT_EQ(posted.status, 302);
    EXPECT_EQ(posted.location(), list_path(owner ? owner : customer));
    // Following the redirect uses the flash up: the next load of the list no longer shows it.
    return flashes(browser.follow(posted).body);
  }
  std::string cookie_header() {
    std::string cookie;
    // Joins the pairs the way a Cookie header wants them: a=1 and b=2 become "a=1; b=2".
    for (const auto &[name, value] : browser.cookies)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    return cookie;
  }
  std::string disposition(const std::string &path) {
    // Makes a separate GET with the browser's session. A missing header gives an empty string,
    // which fails the comparison with an expected value.
    return raw_header(raw_headers(server.port, path, cookie_header()), "Content-Disposition");
  }
  std::int64_t rows() {
    return db::query_one(*conn, "SELECT COUNT(*) AS n FROM attachments")->integer("n");
  }
  db::Row last_row() {
    // Needs at least one row, as the result is dereferenced unchecked. The highest id counts as
    // the newest.
    return *db::query_one(*conn, "SELECT * FROM attachments ORDER BY id DESC LIMIT 1");
  }
  std::size_t files_on_disk() {
    std::size_t n = 0;
    // Iterating a folder that does not exist would throw, and a test may ask before anything was
    // stored. Folders are not counted, so an emptied customer folder still gives 0.
    if (fs::exists(at::upload_dir()))
      for (const auto &e : fs::recursive_directory_iterator(at::upload_dir()))
        n += e.is_regular_file();
    return n;
  }

  // Members are built in this order, and `browser` needs the port of a `server` that already
  // exists.
  TestServer server;
  Browser browser{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t customer = 0;
};

bool contains(const std::string &body, const std::string &part) {
  return body.find(part) != std::string::npos;
}

// VmRSS or VmHWM of this process (the server runs in it), in kB.
long status_kb(const std::string &field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

} // namespace

TEST_F(FilesPage, UploadListOpenAndDeleteAFile) {
  auto empty = browser.get(list_path(customer));
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "Kari Nordmann"));
  EXPECT_TRUE(contains(empty.body, "Ingen filer ennå."));
  EXPECT_TRUE(contains(empty.body, "enctype=\"multipart/form-data\""));
  EXPECT_TRUE(contains(empty.body, R"(<input type="file" id="file-input" name="file")"));

  // The zero byte needs the explicit length 8, or the string would end there. With the 0xff byte
  // it shows that content comes back byte for byte. The total is 9 + 300000 + 8 = 300017 bytes.
  std::string content =
      "%PDF-1.7\n" + std::string(300000, '\x07') + std::string("\x00\xff slutt", 8);
  const std::string name = "Tegning for hytte på Sørlandet.PDF";
  EXPECT_EQ(shown_after(upload(name, content)), kUploaded);
  db::Row row = last_row();
  EXPECT_EQ(row.text("original_name"), name);
  // The stored name is 32 hex digits, an underscore and an ASCII form of the original: å becomes
  // a, ø becomes o, blanks become underscores, and the extension keeps its case.
  EXPECT_TRUE(std::regex_match(row.text("stored_name"),
                               std::regex("[0-9a-f]{32}_Tegning_for_hytte_pa_Sorlandet\\.PDF")));
  std::string id = row.text("id");

  auto list = browser.get(list_path(customer));
  EXPECT_TRUE(flashes(list.body).empty()) << "a flash shows once";
  EXPECT_TRUE(contains(list.body, "Tegning for hytte på Sørlandet.PDF"));
  EXPECT_TRUE(contains(list.body, ">PDF<"));
  // 300017 / 1024 is 292.985, so rounding shows 293,0 and cutting off shows 292,9; either passes.
  EXPECT_TRUE(contains(list.body, "293,0 kB") || contains(list.body, "292,9 kB")) << "size shown";
  std::string uploaded = row.text("uploaded_at");
  // Turns a stored date starting "2024-03-09" into "09.03.2024".
  EXPECT_TRUE(contains(list.body, uploaded.substr(8, 2) + "." + uploaded.substr(5, 2) + "." +
                                      uploaded.substr(0, 4)));
  EXPECT_TRUE(contains(list.body, "href=\"" + list_path(customer) + "/" + id + "\""));
  EXPECT_TRUE(contains(list.body, "action=\"" + list_path(customer) + "/" + id + "/delete\""));

  auto opened = browser.get(list_path(customer) + "/" + id);
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, content);
  EXPECT_EQ(opened.header("Content-Type"), "application/pdf");
  // The plain name gets one underscore per non-ASCII character, while the UTF-8 form escapes each
  // of its bytes: å is one "_" but "%C3%A5".
  EXPECT_EQ(disposition(list_path(customer) + "/" + id),
            "inline; filename=\"Tegning for hytte p_ S_rlandet.PDF\"; "
            "filename*=UTF-8''Tegning%20for%20hytte%20p%C3%A5%20S%C3%B8rlandet.PDF");

  auto deleted = browser.post(list_path(customer) + "/" + id + "/delete");
  EXPECT_EQ(shown_after(deleted), kDeleted);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files_on_disk(), 0u);
  EXPECT_EQ(shown_after(browser.post(list_path(customer) + "/" + id + "/delete")), kDeleted)
      << "deleting twice is fine";
}

// The content is HTML in each case, so a served type taken from the content or from the declared
// type would show up as a mismatch.
TEST_F(FilesPage, AFileIsServedByItsExtensionNeverAsAPageOfOurs) {
  const std::string page = "<html><script>document.cookie</script></html>";
  struct Case {
    const char *name, *declared, *served;
  } cases[] = {
      {"side.pdf", "text/html", "application/pdf"},
      {"bilde.PNG", "text/html; charset=utf-8", "image/png"},
      {"foto.jpg", "", "image/jpeg"},
      {"foto.jpeg", "image/svg+xml", "image/jpeg"},
      {"ny.webp", "application/xhtml+xml", "image/webp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Stops on failure, because `last_row` would otherwise return the previous case's row.
    ASSERT_EQ(shown_after(upload(c.name, page, c.declared)), kUploaded);
    db::Row row = last_row();
    std::string declared = c.declared;
    // Parameters are cut off, so "text/html; charset=utf-8" is stored as "text/html". Without a
    // semicolon the whole string is kept, including the empty one.
    EXPECT_EQ(row.text("mime_type"), declared.substr(0, declared.find(';'))) << "kept as declared";
    auto opened = browser.get(file_path(customer, row.integer("id")));
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, page);
    EXPECT_EQ(opened.header("Content-Type"), c.served);
    EXPECT_EQ(opened.headers.count("Content-Security-Policy"), 1u);
    EXPECT_EQ(opened.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(opened.headers.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(opened.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(opened.header("Cache-Control"), "no-store");
  }
}

// In the quoted form, quotes and backslashes are escaped, a tab is dropped and each non-ASCII
// character becomes an underscore. The UTF-8 form loses nothing: the tab stays as %09 and a slash
// as %2F.
TEST_F(FilesPage, TheFileNameHeaderStaysWellFormedForAnyName) {
  struct Case {
    std::string name, disposition;
  } cases[] = {
      {"plan.pdf", "inline; filename=\"plan.pdf\"; filename*=UTF-8''plan.pdf"},
      {"a\"b\\c.png", "inline; filename=\"a\\\"b\\\\c.png\"; filename*=UTF-8''a%22b%5Cc.png"},
      {"tab\there;x=1.pdf", "inline; filename=\"tabhere;x=1.pdf\"; "
                            "filename*=UTF-8''tab%09here%3Bx%3D1.pdf"},
      {"../../x.png", "inline; filename=\"../../x.png\"; filename*=UTF-8''..%2F..%2Fx.png"},
      {"日本.jpg", "inline; filename=\"__.jpg\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.jpg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Straight through the service: these names cannot all be sent through a multipart header.
    std::string bytes = "innhold";
    auto id = at::save_attachment(*conn, at::Upload{c.name, "image/png", bytes, bytes.size()},
                                  "customer", customer);
    auto opened = browser.get(file_path(customer, *id));
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(disposition(file_path(customer, *id)), c.disposition);
  }
}

// The last extension decides, a bare ".pdf" does not count as one, and the type is judged before
// the size: "stor.exe" is too large as well but gets the type message.
TEST_F(FilesPage, RefusedFilesGetTheirMessageAndLeaveNothingBehind) {
  const std::string small = "innhold";
  const std::string over(at::MAX_SIZE + 1, 'x');
  struct Case {
    const char *name;
    // A reference, so the content of over `MAX_SIZE` bytes is not copied into the table.
    const std::string &content;
    const Flashes &shown;
  } cases[] = {
      {".pdf", small, kWrongType},    {"tegning.pdf.exe", small, kWrongType},
      {"tegning", small, kWrongType}, {"stor.exe", over, kWrongType},
      {"stor.pdf", over, kTooLarge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_after(upload(c.name, c.content)), c.shown);
  }
  // An empty file name is what a browser sends when no file was picked; the post after it lacks
  // the field altogether. Both get the same message.
  EXPECT_EQ(shown_after(browser.post_multipart(list_path(customer), {{"file", "", "", ""}})),
            kNoFile);
  EXPECT_EQ(shown_after(browser.post(list_path(customer), {})), kNoFile);
  // Covers all the refusals above, so it has to come before the accepted upload below.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files_on_disk(), 0u);

  // Exactly `MAX_SIZE` is still accepted; the refused content above was one byte longer.
  std::string exact(at::MAX_SIZE, 'y');
  EXPECT_EQ(shown_after(upload("akkurat.jpg", exact, "image/jpeg")), kUploaded);
  auto opened = browser.get(file_path(customer, last_row().integer("id")));
  EXPECT_EQ(opened.body.size(), at::MAX_SIZE);
  EXPECT_EQ(opened.body, exact);
}

TEST_F(FilesPage, NamesWithFoldersAreStoredInsideTheOwnersFolder) {
  fs::path owner = at::upload_dir() / "customer" / std::to_string(customer);
  for (const char *name : {"../../x.png", "a/b\\c.png", "..\\..\\..\\y.pdf"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(shown_after(upload(name, "bilde", "image/png")), kUploaded);
    db::Row row = last_row();
    EXPECT_EQ(row.text("original_name"), name);
    fs::path stored = at::stored_path(row.text("file_path"));
    // The path is compared as it stands, not normalised, so a leftover ".." or an extra folder
    // from the name would make the parent differ.
    EXPECT_EQ(stored.parent_path(), owner);
    EXPECT_EQ(stored.filename().string(), row.text("stored_name"));
    EXPECT_TRUE(fs::is_regular_file(stored));
  }
  EXPECT_EQ(files_on_disk(), 3u);
}

// The file id is real but is asked for under the wrong customer. The answer matches that for an id
// that does not exist, so it does not tell that the file is there.
TEST_F(FilesPage, AnotherCustomersFileIsNeitherShownNorDeleted) {
  std::int64_t other = add_customer("Ola Hansen");
  ASSERT_EQ(shown_after(upload("hans.pdf", "hans", "application/pdf", other), other), kUploaded);
  std::int64_t id = last_row().integer("id");

  auto opened = browser.get(file_path(customer, id));
  EXPECT_EQ(opened.status, 404);
  EXPECT_EQ(opened.body, "Filen finnes ikke.");
  EXPECT_EQ(opened.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(browser.get(file_path(customer, id + 100)).body, "Filen finnes ikke.");
  EXPECT_FALSE(contains(browser.get(list_path(customer)).body, "hans.pdf"));

  // The delete reports success as it does for a file already gone, yet the row and the content
  // must survive.
  EXPECT_EQ(shown_after(browser.post(file_path(customer, id) + "/delete")), kDeleted);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(browser.get(file_path(other, id)).body, "hans");
}

TEST_F(FilesPage, AFileGoneFromDiskIsListedAnsweredAsMissingAndCanBeDeleted) {
  ASSERT_EQ(shown_after(upload("borte.pdf", "innhold")), kUploaded);
  db::Row row = last_row();
  // Removes the file behind the program's back and leaves its row. Opening it then says "Filen
  // mangler.", unlike the text for an unknown id, and deleting must still clear the row.
  fs::remove(at::stored_path(row.text("file_path")));

  auto list = browser.get(list_path(customer));
  EXPECT_TRUE(contains(list.body, "borte.pdf"));
  EXPECT_TRUE(contains(list.body, "Mangler"));
  auto opened = browser.get(file_path(customer, row.integer("id")));
  EXPECT_EQ(opened.status, 404);
  EXPECT_EQ(opened.body, "Filen mangler.");

  EXPECT_EQ(shown_after(browser.post(file_path(customer, row.integer("id")) + "/delete")),
            kDeleted);
  EXPECT_EQ(rows(), 0);
}

// A customer marked deleted is treated like one that never existed, for viewing and for uploading.
// An archived customer keeps a working file page.
TEST_F(FilesPage, AMissingOrDeletedCustomerHasNoFilePage) {
  std::int64_t gone = add_customer("Borte Bortesen");
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {gone});
  std::int64_t archived = add_customer("Arkiv Arkivsen");
  db::execute(*conn, "UPDATE customers SET archived = 1 WHERE id = ?", {archived});

  for (std::int64_t id : {gone, customer + 1000}) {
    SCOPED_TRACE(id);
    auto page = browser.get(list_path(id));
    EXPECT_EQ(page.status, 404);
    EXPECT_TRUE(contains(page.body, "Fant ikke kunden"));
    auto posted = upload("a.pdf", "a", "application/pdf", id);
    EXPECT_EQ(posted.status, 404);
    EXPECT_TRUE(contains(posted.body, "Fant ikke kunden"));
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(browser.get(list_path(archived)).status, 200);
  EXPECT_EQ(shown_after(upload("a.pdf", "a", "application/pdf", archived), archived), kUploaded);
}

TEST_F(FilesPage, AHugeUploadIsRefusedWithoutHoldingIt) {
  // 200 MB made up as it is sent, in chunked encoding, so neither side can know it in advance.
  const std::uint64_t total = 200ull * 1024 * 1024;
  const std::string boundary = "varnik-grense-7f3a";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"stor.pdf\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(64 * 1024, 'z');
  std::uint64_t sent = 0;
  bool started = false;
  // httplib calls this repeatedly, so progress lives in the captured variables: first the part
  // header, then 3200 chunks of 64 kB, then the closing boundary and `done`, which ends the body.
  auto provider = [&](std::size_t, httplib::DataSink &sink) {
    if (!started) {
      started = true;
      return sink.write(head.data(), head.size());
    }
    if (sent < total) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      // Counts file bytes alone, without header and boundary, so it can be compared with `total`
      // afterwards.
      sent += n;
      return sink.write(chunk.data(), n);
    }
    sink.write(tail.data(), tail.size());
    sink.done();
    return true;
  };

  // Client and server share this process, so the figures include the client's buffers too. The
  // stream in the block below closes at once, so its write takes effect before the upload starts.
  long rss_before = status_kb("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; } // restarts VmHWM from the current RSS
  httplib::Client client("127.0.0.1", server.port);
  client.set_write_timeout(120, 0);
  client.set_read_timeout(120, 0);
  httplib::Headers headers = {{"Cookie", cookie_header()}};
  auto result = client.Post(list_path(customer).c_str(), headers, provider,
                            "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  // Read before the follow-up requests, so the peak belongs to the upload. The limit of 48 MB is
  // under a quarter of what was sent.
  long peak = status_kb("VmHWM");

  EXPECT_EQ(sent, total);
  // The flash travels in the session cookie the answer sets.
  auto set_cookie = result->get_header_value("Set-Cookie");
  auto eq = set_cookie.find('=');
  // For "sid=abc; Path=/" this stores "abc" under "sid". It must happen before `shown_after`,
  // which follows the redirect with the browser's cookies.
  browser.cookies[set_cookie.substr(0, eq)] =
      set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
  Answer answer{result->status, result->body, result->headers};
  EXPECT_EQ(shown_after(answer), kTooLarge);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files_on_disk(), 0u);
  // What the server may hold is one file's worth (15 MB) and its buffers, not the upload.
  EXPECT_LT(peak - rss_before, 48 * 1024) << "peak grew by " << (peak - rss_before) << " kB";
}
