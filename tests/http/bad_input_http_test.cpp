// Every route of the route table answered with broken input: missing, empty, very long, invalid
// UTF-8 and wrongly written values in each field, repeated fields, bodies that are no form, ids
// that name nothing and methods the path does not take. No answer is a server error except the
// few the pages are meant to end with, no answer shows an error's text, every answer carries the
// security headers, and a refused request stores nothing.

#include "common/platform.h"
#include "services/attachments.h"
#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/products.h"
#include "services/quotes.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_connection.h"
#include "web/routes.h"
#include "web/session.h"

#include <SQLiteCpp/Backup.h>
#include <charconv>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <set>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

// One request of the sweep.
struct Attempt {
  std::string what;
  std::string method, path, body = "", content_type = "";
  Fields fields = {}; // what was posted (or sent in the query), for deciding the expected 500s
  httplib::MultipartFormDataItems items = {};
  bool multipart = false;
  bool in_one_piece = false; // head and body written together (see exchange_in_one_piece)
};

// 1 MB, starting with a letter outside ASCII.
const std::string kLong = "\xc3\xb8" + std::string((1 << 20) - 2, 'x');

// Values that a field holding a number, a date, an id or a text might be sent wrongly with.
const std::vector<std::pair<std::string, std::string>> kOddValues = {
    {"invalid UTF-8", "\xff\xfe ab \xc3( \xed\xa0\x80 \xc0\xaf end"},
    {"NUL byte", std::string("a\0b", 3)},
    {"line break", "a\r\nSet-Cookie: x=y"},
    {"letters", "abc"},
    {"decimal comma", "1,5"},
    {"huge exponent", "1e400"},
    {"negative", "-1"},
    {"zero", "0"},
    {"no such id", "999999"},
    {"20 digits", "99999999999999999999"},
    {"hex", "0x1F"},
    {"NaN", "NaN"},
    {"inf", "inf"},
    {"blanks", "  "},
    {"plus sign", "+5"},
    {"other digits", "\xd9\xa1\xd9\xa2"},
    {"date shape", "2025-02-30"},
};

bool is_form_route(const web::Route &r) { return std::string(r.method) == "POST"; }

// Reads a whole number as the pages do (blanks around it and a plus sign allowed).
std::optional<std::int64_t> whole(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.erase(0, 1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

class BadInput : public ::testing::Test {
protected:
  void SetUp() override {
    auto conn = db::open_connection();
    admin = create_account("admin", "Admin", "passord123", "Administrator");
    seller = create_account("selger", "Selger", "passord123");
    customer = customers::create_customer(*conn, "Kari Nordmann", "900 00 000");
    tab = crm_tabs::create_tab(*conn, admin, "Varme leads");
    product = products::create_product(
        *conn, {.group_name = "Hus", .model_name = "Lyngtun", .unit_price = "2500000"});
    quote = quotes::create_quote(*conn, customer, "2025-03-01", std::nullopt, std::nullopt,
                                 {{.description = "Lyngtun", .product_id = product}}, admin)
                .id;
    // The pages that delete or deactivate get things of their own, so the routes after them
    // still find what they act on.
    doomed_tab = crm_tabs::create_tab(*conn, admin, "Slettes");
    doomed_product = products::create_product(*conn, {.group_name = "Hus", .model_name = "Gammel"});
    doomed_user = create_account("slutter", "Slutter", "passord123");
    import_preview = products::store_import(*conn, admin, {"p.csv", "gruppe,modell\nHus,Ny\n"});
    follow_up = calendar_events::add_event(*conn, "Ring Kari", "2031-05-01", "", customer, admin);
    doomed_follow_up =
        calendar_events::add_event(*conn, "Slettes", "2031-05-02", "", customer, admin);
    std::string pdf = "%PDF-1.4 test";
    auto save = [&](const char *name) {
      return *attachments::save_attachment(
          *conn, attachments::Upload{name, "application/pdf", pdf, pdf.size()}, "customer",
          customer);
    };
    attachment = save("tegning.pdf");
    doomed_attachment = save("slettes.pdf");
    Browser b{server.port};
    ASSERT_EQ(sign_in(b, "admin", "passord123").status, 302);
    cookie = "varnik_session=" + b.cookies.at("varnik_session");
    ASSERT_EQ(send({"", "GET", "/"}).status, 200); // the board's first view makes its tabs
    watch = db::open_connection();
    snapshot = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE);
    SQLite::Backup(*snapshot, *watch).executeStep();
  }

  // Puts the database back as the fixture made it. What one route stored (a thousand customers
  // with megabyte names) would otherwise slow down every page that lists them.
  void restore() { SQLite::Backup(*watch, *snapshot).executeStep(); }

  // The form fields each page reads, with values it accepts. A new route fails the sweep until
  // it is listed here.
  std::map<std::string, Fields> page_fields() const {
    std::string c = std::to_string(customer), p = std::to_string(product);
    Fields customer_form = {{"name", "Ola Nordmann"},    {"phone", "900 11 222"},
                            {"email", "ola@example.no"}, {"address", "Storgata 1"},
                            {"postal_code", "0155"},     {"city", "Oslo"},
                            {"notes", "Notat"}};
    Fields register_form = customer_form;
    register_form.insert(register_form.end(), {{"assign_to", std::to_string(seller)},
                                               {"notify_to", std::to_string(seller)}});
    Fields product_form = {{"group_name", "Hytte"},
                           {"model_name", "Fjellbu"},
                           {"size", "70"},
                           {"delivery_form", "Byggesett"},
                           {"unit_price", "990000"},
                           {"currency", "NOK"},
                           {"shingel_addon_price", "25000"},
                           {"cost_price", "700000"},
                           {"markup_percent", "20"},
                           {"active", "1"}};
    return {
        {"first_admin", {{"username", "ny"}, {"display_name", "Ny"}, {"password", "passord123"}}},
        {"login", {{"username", "admin"}, {"password", "passord123"}, {"neste", "/customers"}}},
        {"logout", {}},
        {"change_password", {{"password", "passord123"}, {"password_confirm", "passord123"}}},
        {"board", {}},
        {"create_tab", {{"name", "Ny fane"}}},
        {"rename_tab", {{"name", "Nytt navn"}}},
        {"delete_tab", {}},
        {"confirm_delete_tab", {}},
        {"assign_customer_tab", {{"tab_id", std::to_string(tab)}}},
        {"unfile_customer", {}},
        {"board_move", {}},
        {"customers_list", {{"q", "Kari"}, {"side", "2"}}},
        {"customer_picker_search", {{"q", "Kari"}}},
        {"customer_new", customer_form},
        {"customer_register", register_form},
        {"customers_export", {}},
        {"customers_export_xlsx", {}},
        {"customer_view", {}},
        {"customer_edit", customer_form},
        {"customer_archive", {}},
        {"customer_restore", {}},
        {"customer_give", {{"seller_id", std::to_string(seller)}}},
        {"customers_archived", {}},
        {"customer_import_page", {}},
        {"customer_import", {}},
        {"customer_import_preview", {{"side", "2"}}},
        {"customer_import_choices",
         {{"seller_mode", "en"},
          {"seller_id", std::to_string(seller)},
          {"duplicates", "oppdater"},
          {"valg_2", "ny"},
          {"side", "1"}}},
        {"customer_import_confirm", {{"seller_mode", "ingen"}}},
        {"customer_import_cancel", {}},
        {"unassigned", {}},
        {"assign_to_seller", {{"seller_id", std::to_string(seller)}}},
        {"assign_many", {{"seller_id", std::to_string(seller)}, {"customer_id", c}}},
        {"oversikt", {}},
        {"customer_intake",
         {{"conversation_date", "2025-03-01"},
          {"lead_source", "Messe"},
          {"next_contact_date", "2031-05-01"},
          {"concept_points", "Hytte"},
          {"plot_status", "Eier tomt"}}},
        {"customer_files", {}},
        {"customer_file_download", {}},
        {"customer_file_delete", {}},
        {"products_list", {{"group", "Hus"}}},
        {"product_new", product_form},
        {"product_edit", product_form},
        {"product_archive", {}},
        {"product_bulk_price", {{"group", "Hus"}, {"price_" + p, "2600000"}}},
        {"product_import", {}},
        {"product_import_preview", {}},
        {"product_import_confirm", {}},
        {"product_import_cancel", {}},
        {"product_export", {}},
        {"product_export_xlsx", {}},
        {"quotes_list", {}},
        {"quote_new",
         {{"customer_id", c},
          {"quote_date", "2025-03-01"},
          {"valid_until", "2025-03-31"},
          {"notes", "Notat"},
          {"product_id[]", p},
          {"description[]", "Lyngtun"},
          {"quantity[]", "1"},
          {"unit_price[]", "2500000"}}},
        {"quote_view", {}},
        {"quote_send_email", {{"to_email", "kunde@example.no"}, {"message", "Hei"}}},
        {"quote_edit",
         {{"customer_id", c},
          {"quote_date", "2025-03-01"},
          {"valid_until", "2025-03-31"},
          {"valid_until_auto", "2025-03-31"},
          {"notes", "Notat"},
          {"product_id[]", p},
          {"description[]", "Lyngtun"},
          {"quantity[]", "1"},
          {"unit_price[]", "2500000"}}},
        {"quote_delete", {}},
        {"quote_status",
         {{"status", "Tapt"}, {"decided_at", "2025-04-01"}, {"lost_reason", "For dyrt"}}},
        {"quote_pdf", {}},
        {"users_list", {}},
        {"user_new",
         {{"username", "ny"},
          {"display_name", "Ny Selger"},
          {"password", "passord123"},
          {"email", "ny@example.no"},
          {"role", "Bruker"}}},
        {"user_deactivate", {}},
        {"user_edit", {}},
        {"user_update",
         {{"display_name", "Slutter Selger"}, {"email", "s@example.no"}, {"role", "Bruker"}}},
        {"user_reset_password", {}},
        {"user_unlock", {}},
        {"address_unblock", {{"address", "203.0.113.9"}}},
        {"user_activate", {}},
        {"settings_general",
         {{"company_name", "Fjordhus"},
          {"smtp_host", "127.0.0.1"},
          {"smtp_port", "1"},
          {"smtp_username", "crm@example.no"},
          {"smtp_use_tls", "1"},
          {"smtp_from_name", "Fjordhus"},
          {"morning_mail_time", "07:30"},
          {"smtp_password", "hemmelig"},
          {"smtp_from_address", "salg@fjordhus.no"},
          {"letterhead_org_no", "912 345 678"},
          {"letterhead_address", "Storgata 5"}}},
        {"settings_testmail", {{"test_to", "kunde@example.no"}}},
        {"settings_intake",
         {{"group_key", "plot_status"}, {"prompt_label", "Tomt"}, {"options", "Ja,Nei"}}},
        {"settings_boilerplate", {{"group_key", "hustype_standard"}, {"body_text", "Tekst"}}},
        {"backup_page", {}},
        {"backup_download",
         {{"passphrase", "lang nok frase"}, {"passphrase_repeat", "lang nok frase"}}},
        {"backup_schedule",
         {{"backup_folder", ""}, {"backup_interval_hours", "24"}, {"backup_keep", "7"}}},
        {"backup_restore", {{"passphrase", "lang nok frase"}}},
        {"backup_restore_copy", {{"kopi", "20260101-120000"}}},
        {"backup_confirm", {{"klargjort", "abc123"}}},
        {"first_restore", {{"passphrase", "lang nok frase"}}},
        {"follow_ups",
         {{"title", "Ring Kari"},
          {"event_date", "2031-05-01"},
          {"notes", "Notat"},
          {"customer_id", c}}},
        {"customer_follow_up_new",
         {{"title", "Ring Kari"}, {"event_date", "2031-05-01"}, {"notes", "Notat"}}},
        {"follow_up_done", {}},
        {"follow_up_move_page", {}},
        {"follow_up_move", {{"event_date", "2031-06-01"}}},
        {"follow_up_delete", {}},
        {"follow_up_calendar_file", {}},
        {"calendar_feed", {}},
        {"calendar_new_address", {}},
        {"morning_mail_choice", {{"morning_mail", "1"}}},
        {"follow_up_delete_page", {}},
    };
  }

  // The query fields the pages that take one read.
  Fields query_fields(const std::string &endpoint) const {
    if (endpoint == "login" || endpoint == "follow_up_move_page" ||
        endpoint == "follow_up_delete_page")
      return {{"neste", "/customers"}};
    if (endpoint == "customers_list") return {{"q", "Kari"}, {"side", "2"}, {"mine", "1"}};
    if (endpoint == "customer_picker_search") return {{"q", "Kari"}};
    if (endpoint == "quotes_list" || endpoint == "oversikt" || endpoint == "unassigned")
      return {{"side", "2"}};
    if (endpoint == "customers_archived") return {{"side", "2"}};
    if (endpoint == "products_list" || endpoint == "product_bulk_price") return {{"group", "Hus"}};
    if (endpoint == "quote_new")
      return {{"customer_id", std::to_string(customer)}, {"product_id", std::to_string(product)}};
    return {};
  }

  // The uploads of the two pages that take a file, each a set of multipart bodies.
  std::vector<std::pair<std::string, httplib::MultipartFormDataItems>>
  uploads(const std::string &field) const {
    return {
        {"no file part", {{"other", "x", "", ""}}},
        {"empty file name", {{field, "abc", "", "application/octet-stream"}}},
        {"text part named like the file", {{field, "abc", "", ""}}},
        {"invalid UTF-8 name", {{field, "abc", "\xff\xfe\xc3(.pdf", "application/pdf"}}},
        {"name with line break", {{field, "abc", "a\r\nb.csv", "text/csv"}}},
        {"long name", {{field, "abc", std::string(60000, 'x') + ".pdf", "application/pdf"}}},
        {"path name", {{field, "abc", "../../etc/passwd.pdf", "application/pdf"}}},
        {"dot name", {{field, "abc", ".pdf", "application/pdf"}}},
        {"odd declared type", {{field, "abc", "x.pdf", "text/html; charset=\xff"}}},
        {"empty content", {{field, "", "tom.csv", "text/csv"}}},
        {"invalid UTF-8 content",
         {{field, "group_name,model_name\n\xff\xfe,\xc3(\n", "x.csv", "text/csv"}}},
        {"CR line ends",
         {{field, "group_name,model_name,unit_price\rHus,A,1\rHus,B,x\r", "x.csv", "text/csv"}}},
        {"wrong numbers",
         {{field, "group_name,model_name,unit_price\nHus,A,1,5\nHus,B,abc\n", "x.csv",
           "text/csv"}}},
        {"1 MB line", {{field, "group_name,model_name\nHus," + kLong + "\n", "x.csv", "text/csv"}}},
        {"two files",
         {{field, "a", "a.pdf", "application/pdf"}, {field, "b", "b.csv", "text/csv"}}},
    };
  }

  // The route's path with its {name} parts filled in: the fixture's own ids, or `id` for all.
  std::string path_of(const web::Route &r, const std::string &id = "") const {
    std::string out, pattern = r.pattern;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
      auto open = pattern.find('{', pos);
      if (open == std::string::npos) {
        out += pattern.substr(pos);
        break;
      }
      auto close = pattern.find('}', open);
      out += pattern.substr(pos, open - pos);
      std::string name = pattern.substr(open + 1, close - open - 1);
      std::string endpoint = r.endpoint;
      std::int64_t own =
          name == "customer_id" ? customer
          : name == "tab_id"
              ? (endpoint == "delete_tab" || endpoint == "confirm_delete_tab" ? doomed_tab : tab)
          : name == "attachment_id"
              ? (endpoint == "customer_file_delete" ? doomed_attachment : attachment)
          : name == "product_id" ? (endpoint == "product_archive" ? doomed_product : product)
          : name == "import_id"  ? import_preview
          : name == "event_id"
              ? (endpoint == "follow_up_delete" || endpoint == "follow_up_delete_page"
                     ? doomed_follow_up
                     : follow_up)
          : name == "quote_id" ? quote
          : name == "user_id"  ? doomed_user
                               : 0;
      out += id.empty() ? std::to_string(own) : id;
      pos = close + 1;
    }
    return out;
  }

  // Every attempt for one route.
  std::vector<Attempt> attempts(const web::Route &r, const Fields &base) const {
    std::vector<Attempt> out;
    const std::string method = r.method;
    const std::string path = path_of(r);
    auto with = [&](std::string what, Fields fields, std::string p = "") {
      Attempt a{std::move(what), method, p.empty() ? path : p};
      if (is_form_route(r)) {
        a.body = urlencode(fields);
        a.content_type = "application/x-www-form-urlencoded";
      } else if (!fields.empty()) {
        a.path += "?" + urlencode(fields);
      }
      a.fields = std::move(fields);
      out.push_back(std::move(a));
    };

    with("accepted values", base);
    with("nothing sent", {});
    for (const auto &[name, value] : base) {
      auto changed = [&](const std::string &v) {
        Fields f = base;
        for (auto &kv : f)
          if (kv.first == name) kv.second = v;
        return f;
      };
      Fields missing;
      for (const auto &kv : base)
        if (kv.first != name) missing.push_back(kv);
      with(name + " missing", missing);
      with(name + " empty", changed(""));
      with(name + " 1 MB", changed(kLong));
      for (const auto &[what, v] : kOddValues) with(name + " " + what, changed(v));
      Fields repeated = base;
      repeated.emplace_back(name, "-1");
      repeated.emplace_back(name, "");
      with(name + " repeated", repeated);
    }
    if (!base.empty()) {
      Fields twice = base;
      twice.insert(twice.end(), base.begin(), base.end());
      with("every field twice", twice);
    }
    // Ids that name nothing, the largest id there is, and id 0.
    if (std::string(r.pattern).find('{') != std::string::npos) {
      for (const char *id : {"999999", "9223372036854775807", "0"})
        with(std::string("path id ") + id, base, path_of(r, id));
    }
    if (!is_form_route(r)) return out;

    // Bodies that are no url-encoded form.
    auto raw = [&](std::string what, std::string body, std::string type) {
      Attempt a{std::move(what), method, path, std::move(body), std::move(type)};
      a.in_one_piece = true;
      out.push_back(std::move(a));
    };
    raw("broken escapes", "name=%zz%&%&=&&==x&%C3", "application/x-www-form-urlencoded");
    raw("JSON body", R"({"name":"x","tab_id":1})", "application/json");
    raw("no content type", urlencode(base), "");
    raw("multipart without boundary", "--x\r\n", "multipart/form-data");
    raw("broken multipart", "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx",
        "multipart/form-data; boundary=b");
    Attempt as_multipart{"the accepted values as multipart", method, path};
    as_multipart.multipart = true;
    as_multipart.fields = base;
    for (const auto &[n, v] : base) as_multipart.items.push_back({n, v, "", ""});
    out.push_back(as_multipart);

    std::string endpoint = r.endpoint;
    if (endpoint == "customer_files" || endpoint == "product_import" ||
        endpoint == "customer_import" || endpoint == "backup_restore") {
      std::string field = endpoint == "customer_files"    ? "file"
                          : endpoint == "backup_restore"  ? "backup_file"
                          : endpoint == "customer_import" ? "import_file"
                                                          : "csv_file";
      for (auto &[what, items] : uploads(field)) {
        Attempt a{"upload: " + what, method, path};
        a.multipart = true;
        a.items = items;
        out.push_back(std::move(a));
      }
    }
    return out;
  }

  // The request written in one piece on a connection of its own, read to its end. The library's
  // client writes the body after the head, and the HTTP layer answers a malformed multipart
  // head at once and closes: the body then arrives at a closed socket, whose reset can reach
  // the client before the answer does.
  Answer exchange_in_one_piece(const Attempt &a) const {
    std::string request = a.method + " " + a.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Cookie: " + cookie + "\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!a.content_type.empty()) request += "Content-Type: " + a.content_type + "\r\n";
    request += "\r\n" + a.body;
    RawConnection connection(server.port);
    std::string reply = connection.send(request) ? connection.read_to_end() : "";
    Answer answer;
    auto head_end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
      ADD_FAILURE() << "no answer";
      return answer;
    }
    answer.status = std::stoi(reply.substr(9, 3));
    answer.body = reply.substr(head_end + 4);
    std::size_t pos = reply.find("\r\n") + 2;
    while (pos < head_end) {
      auto end = reply.find("\r\n", pos);
      auto colon = reply.find(':', pos);
      if (colon < end)
        answer.headers.emplace(reply.substr(pos, colon - pos),
                               reply.substr(colon + 2, end - colon - 2));
      pos = end + 2;
    }
    return answer;
  }

  Answer send(const Attempt &a) const {
    if (a.in_one_piece) return exchange_in_one_piece(a);
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(120);
    client.set_write_timeout(120);
    httplib::Headers headers = {{"Cookie", cookie}};
    auto result = [&] {
      if (a.multipart) return client.Post(a.path.c_str(), headers, a.items);
      httplib::Request req;
      req.method = a.method;
      req.path = a.path;
      req.headers = headers;
      req.body = a.body;
      if (!a.content_type.empty()) req.set_header("Content-Type", a.content_type);
      return client.send(req);
    }();
    if (!result) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
      return {};
    }
    return {result->status, result->body, result->headers};
  }

  bool exists(const char *table, std::int64_t id) const {
    return db::query_one(*watch, std::string("SELECT 1 FROM ") + table + " WHERE id = ?", {id})
        .has_value();
  }

  // The server errors the pages are meant to end with: a quote (new or edited) for a customer
  // or with a product that does not exist (the database's reference check refuses the row), and
  // filing a customer that does not exist on a board tab.
  bool meant_to_fail(const web::Route &r, const Attempt &a) const {
    std::string endpoint = r.endpoint;
    if (endpoint == "quote_new" || endpoint == "quote_edit") {
      for (const auto &[name, value] : a.fields) {
        auto id = whole(value);
        if (name == "customer_id" && id && !exists("customers", *id)) return true;
        if (name == "product_id[]" && id && *id != 0 && !exists("products", *id)) return true;
      }
    }
    if (endpoint == "assign_customer_tab") {
      auto ids = web::match_path(r.pattern, a.path);
      if (ids && !exists("customers", ids->at(0))) return true;
    }
    return false;
  }

  std::int64_t data_version() const {
    return db::query_one(*watch, "PRAGMA data_version")->integer("data_version");
  }

  std::int64_t count(const char *table) const {
    return db::query_one(*watch, std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
  }

  std::size_t stored_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(server.dir / "attachments", ec);
         it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  }

  // The messages an answer queued: in its cookie (a redirect) or on the page (a form again).
  static std::vector<std::pair<std::string, std::string>> messages(const Answer &a) {
    auto shown = flashes(a.body);
    std::string set_cookie = a.header("Set-Cookie");
    auto start = set_cookie.find('=') + 1;
    auto value = set_cookie.substr(start, set_cookie.find(';') - start);
    if (auto s = web::session::decode(value))
      for (const auto &f : s->flashes) shown.emplace_back(f.category, f.message);
    return shown;
  }

  static bool refused(const Answer &a) {
    if (a.status >= 400) return true;
    bool error = false, success = false;
    for (const auto &[category, text] : messages(a)) {
      error = error || category == "error";
      success = success || category == "success";
    }
    return error && !success;
  }

  TestServer server;
  std::int64_t admin = 0, seller = 0, customer = 0, tab = 0, product = 0, quote = 0, attachment = 0;
  std::int64_t doomed_tab = 0, doomed_product = 0, doomed_user = 0, doomed_attachment = 0;
  std::int64_t import_preview = 0, follow_up = 0, doomed_follow_up = 0;
  std::string cookie;
  std::unique_ptr<db::Connection> watch;
  std::unique_ptr<SQLite::Database> snapshot;
};

TEST_F(BadInput, NoRouteAnswersAServerErrorOrStoresWhatItRefused) {
  const auto fields = page_fields();
  struct Tally {
    int tried = 0, meant = 0, unexpected = 0;
  };
  std::map<std::string, Tally> tally;
  const char *leaks[] = {"SQLite", "SQLITE", "constraint failed", "FOREIGN KEY", "what()", "std::"};

  for (const auto &route : web::routes()) {
    std::string name = std::string(route.method) + " " + route.pattern;
    SCOPED_TRACE(name);
    auto listed = fields.find(route.endpoint);
    ASSERT_NE(listed, fields.end()) << "no bad-input cases for " << route.endpoint;

    restore();
    Fields base = is_form_route(route) ? listed->second : query_fields(route.endpoint);
    for (const auto &attempt : attempts(route, base)) {
      SCOPED_TRACE(attempt.what);
      // A session's last use is written now and then by design; marked used here, it is not
      // written by the request, and what the request stores is all that data_version sees.
      watch->exec("UPDATE sessions SET last_used_at = CAST(strftime('%s', 'now') AS INTEGER)");
      auto version = data_version();
      auto quotes_before = count("quotes") + count("quote_lines");
      auto files_before = stored_files();
      Answer a = send(attempt);
      Tally &t = tally[name];
      ++t.tried;

      if (a.status >= 500) {
        bool meant = a.status == 500 && meant_to_fail(route, attempt);
        (meant ? t.meant : t.unexpected) += 1;
        EXPECT_TRUE(meant) << "answered " << a.status;
        EXPECT_EQ(a.body, "Det oppstod en feil på serveren.");
      }
      for (const char *leak : leaks) EXPECT_EQ(a.body.find(leak), std::string::npos) << leak;
      EXPECT_FALSE(a.headers.count("EXCEPTION_WHAT"));
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << a.status;
      if (a.header("Content-Type").rfind("text/html", 0) == 0) {
        EXPECT_NE(a.header("Content-Security-Policy"), "");
        EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
      }

      // Reading a page never writes; a refused post stores nothing. A refused quote may have
      // used up its number, and a failed sign-in counts towards the lockout.
      bool reading = !is_form_route(route);
      if (!reading && !refused(a)) continue;
      if (std::string(route.endpoint) == "login") continue;
      if (std::string(route.endpoint) == "quote_new")
        EXPECT_EQ(count("quotes") + count("quote_lines"), quotes_before);
      else
        EXPECT_EQ(data_version(), version) << "answered " << a.status << " but stored something";
      EXPECT_EQ(stored_files(), files_before);
    }
  }

  // Wrong methods on every path: the path's own answer, never a page run by accident.
  std::map<std::string, std::set<std::string>> methods;
  for (const auto &route : web::routes()) {
    methods[path_of(route)].insert(route.method);
    if (std::string(route.method) == "GET") methods[path_of(route)].insert("HEAD");
  }
  for (const auto &[path, allowed] : methods) {
    for (const char *m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      if (allowed.count(m)) continue;
      SCOPED_TRACE(std::string(m) + " " + path);
      auto version = data_version();
      Answer a = send({"wrong method", m, path, "name=x", "application/x-www-form-urlencoded"});
      ++tally[std::string("wrong methods")].tried;
      EXPECT_EQ(a.status, 405);
      EXPECT_EQ(data_version(), version);
    }
  }

  int tried = 0, meant = 0, unexpected = 0;
  std::cout << "| Route | Requests | Server errors the page is meant to give | Other 5xx |\n"
            << "|---|---|---|---|\n";
  for (const auto &[name, t] : tally) {
    std::cout << "| " << name << " | " << t.tried << " | " << t.meant << " | " << t.unexpected
              << " |\n";
    tried += t.tried, meant += t.meant, unexpected += t.unexpected;
  }
  std::cout << "| all | " << tried << " | " << meant << " | " << unexpected << " |" << std::endl;
}

// A form posted from a page of another origin is turned away before the page runs; the
// program's own pages (same origin, also behind a proxy) and clients that are no browser
// (neither Origin nor Referer) are served.
TEST_F(BadInput, APostFromAnotherOriginIsRefused) {
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port);
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "http://localhost:" + std::to_string(server.port)}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", own + ".evil.example"}}, 403},
      {{{"Referer", "http://evil.example/side"}}, 403},
      {{{"Referer", own + ".evil.example/"}}, 403},
      {{{"Origin", "http://evil.example"}, {"Referer", own + "/customers/new"}}, 403},
      {{{"Origin", own}}, 302},
      {{{"Referer", own + "/customers/new"}}, 302},
      {{}, 302},
      {{{"Origin", "https://crm.example.no"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "crm.example.no"}},
       302},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &[k, v] : c.headers) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    auto before = count("customers");
    Browser b{server.port};
    b.cookies["varnik_session"] = cookie.substr(cookie.find('=') + 1);
    Answer a = b.post("/customers/new", {{"name", "Ola"}}, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(count("customers"), before + (c.status == 302 ? 1 : 0));
  }
}

// Behind a proxy on the office network: the common ways of passing the address (nginx's default
// Host of its upstream, Host with or without the standard port, no X-Forwarded-Proto) are all
// served once the office name is configured, and a page of another site is still refused.
TEST_F(BadInput, FormsThroughAProxyAreServedAndForeignOnesStillRefused) {
  const std::string upstream = "127.0.0.1:" + std::to_string(server.port);
  const std::string office = "https://crm.example.no";
  struct Case {
    const char *what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"nginx default: its upstream as Host, no forwarded scheme",
       {{"Host", upstream}, {"X-Forwarded-For", "10.0.0.7"}, {"Origin", office}},
       302},
      {"Host as the browser wrote it",
       {{"Host", "crm.example.no"}, {"X-Forwarded-For", "10.0.0.7"}, {"Origin", office}},
       302},
      {"Host with the standard port",
       {{"Host", "crm.example.no:443"}, {"X-Forwarded-Proto", "https"}, {"Origin", office}},
       302},
      {"Origin with the standard port",
       {{"Host", "crm.example.no"}, {"Origin", office + ":443"}},
       302},
      {"Referer only", {{"Host", "crm.example.no"}, {"Referer", office + "/customers/new"}}, 302},
      {"a page of another site",
       {{"Host", "crm.example.no"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://evil.example"}},
       403},
      {"the office name on another port",
       {{"Host", "crm.example.no"}, {"Origin", office + ":8443"}},
       403},
      {"plain HTTP where the proxy says HTTPS",
       {{"Host", "crm.example.no"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "http://crm.example.no"}},
       403},
      {"another name in Host", {{"Host", "evil.example"}, {"Origin", "https://evil.example"}}, 421},
  };
  auto post = [&](const httplib::Headers &headers) {
    Browser b{server.port};
    b.cookies["varnik_session"] = cookie.substr(cookie.find('=') + 1);
    return b.post("/customers/new", {{"name", "Ola"}}, headers);
  };
  // Without the office name configured, nginx's default is refused, and the page says what to set.
  auto refused = post(cases[0].headers);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "VARNIK_CRM_SERVER_NAME"));

  platform::set_environment("VARNIK_CRM_SERVER_NAME", "crm.example.no");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto before = count("customers");
    EXPECT_EQ(post(c.headers).status, c.status);
    EXPECT_EQ(count("customers"), before + (c.status == 302 ? 1 : 0));
  }
  platform::set_environment("VARNIK_CRM_SERVER_NAME", nullptr);
}

// More text than any form may hold is refused whole, not read as a form whose fields were all
// left empty (which would store empty settings and customer fields over the real ones).
TEST_F(BadInput, AnOversizedFormIsRefusedWhole) {
  for (std::string path :
       {std::string("/settings"), "/customers/" + std::to_string(customer) + "/edit"}) {
    SCOPED_TRACE(path);
    auto version = data_version();
    Attempt a{"17 MB form", "POST", path};
    a.body = "notes=" + std::string(17 << 20, 'a') + "&name=Ola&company_name=Fjordhus";
    a.content_type = "application/x-www-form-urlencoded";
    Answer answer = send(a);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(data_version(), version);
    EXPECT_EQ(send({"", "GET", path}).status, 200); // the connection and the page live on
  }
}

} // namespace
