/*
 * Tests the product catalogue over HTTP: the list, the new, edit and archive forms, bulk prices,
 * and CSV import and export. The fixture signs in an administrator and a seller; tests prepare
 * rows through the product service or SQL, act through a browser, and then check flashes, markup
 * and stored rows. An accepted form redirects with 302, while a refused one comes back as a 200
 * page holding what was typed. Import takes two requests: the upload leads to a numbered preview
 * that stores no product, and a post to its confirm path stores the good rows.
 */
#include "services/number_input.h"
#include "services/products.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "web/filters.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace varnik;
using namespace varnik::test;
using Flashes = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

namespace {

class ProductPages : public ::testing::Test {
protected:
  // Both accounts are signed in up front in separate browsers, so a test can send the same request
  // as either role without signing in again.
  void SetUp() override {
    create_account("admin", "Admin", "passord123", "Administrator");
    create_account("selger", "Selger", "passord123", "Bruker");
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
    ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
  }

  // Opens a new connection on each call. In *conn() the temporary lives until the end of the full
  // statement, which is long enough for one query; keep the pointer in a variable, as the bulk
  // price test does, when several statements share it.
  std::unique_ptr<db::Connection> conn() { return db::open_connection(); }

  // The price is text because the service reads it as typed. The stored name is built from model
  // and size: "Lyngtun" with "124" becomes "Lyngtun 124", and without a size it is the model
  // alone.
  std::int64_t add(const std::string &group, const std::string &model, const std::string &size = "",
                   const std::string &price = "") {
    return products::create_product(
        *conn(), {.group_name = group, .model_name = model, .size = size, .unit_price = price});
  }

  std::optional<db::Row> product(std::int64_t id) { return products::get_product(*conn(), id); }

  // Gives -1 when no product has the name. Catalogue prices cannot be negative, so a missing
  // product fails the comparison instead of passing for one with price 0. The name must match in
  // full, size and delivery form included.
  double product_price(const std::string &name) {
    auto row = db::query_one(*conn(), "SELECT unit_price FROM products WHERE name = ?", {name});
    return row ? row->real("unit_price") : -1;
  }

  // Counts every row, archived ones too, so it can differ from what the list page shows.
  std::int64_t count() {
    return db::query_one(*conn(), "SELECT COUNT(*) AS n FROM products")->integer("n");
  }

  // Posts and follows the redirect to the page that shows the flashes.
  Flashes post_and_follow(const std::string &path, const Fields &fields,
                          const std::string &expected_location = "/products") {
    // The checks are EXPECT because gtest's fatal ASSERT works only in functions returning void.
    // The location must match in full, query included, so posts that return to a group pass their
    // own expected_location.
    auto a = admin.post(path, fields);
    EXPECT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(a.location(), expected_location);
    return flashes(admin.follow(a).body);
  }

  // Uploads a file and returns where the answer leads: the preview, or /products with a flash.
  Answer upload(const std::string &content, const std::string &filename = "produkter.csv") {
    // An accepted and a refused file both answer 302, so the status says nothing about the
    // outcome; callers tell them apart by the location.
    auto a =
        admin.post_multipart("/products/import", {{"csv_file", content, filename, "text/csv"}});
    EXPECT_EQ(a.status, 302) << a.body;
    return a;
  }

  // Uploads a file and returns the path of its preview.
  std::string preview(const std::string &content) {
    auto a = upload(content);
    // regex_match must cover the whole location, so a refusal that leads to /products fails here.
    // The returned path is the base to which tests add /confirm, /cancel or ?side=.
    static const std::regex path(R"(/products/import/\d+)");
    EXPECT_TRUE(std::regex_match(a.location(), path)) << a.location();
    return a.location();
  }

  // Uploads a file, confirms its preview, and returns the flashes of the page it leads to.
  Flashes import(const std::string &content) {
    // Confirms without opening the preview page first; the upload alone is enough to make it
    // confirmable.
    auto a = admin.post(preview(content) + "/confirm", {});
    EXPECT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(a.location(), "/products");
    return flashes(admin.follow(a).body);
  }

  // An upload refused before any preview: the flashes on /products.
  Flashes refused(const std::string &content, const std::string &filename = "produkter.csv") {
    auto a = upload(content, filename);
    EXPECT_EQ(a.location(), "/products");
    return flashes(admin.follow(a).body);
  }

  TestServer server;
  Browser admin{server.port};
  Browser seller{server.port};
};

// The options of the <select> or <datalist> with the given id, in page order.
Strings options_of(const std::string &body, const std::string &id) {
  auto start = body.find("id=\"" + id + "\"");
  // A missing element gives one telling string instead of an empty list, so it cannot pass for an
  // element without options.
  if (start == std::string::npos) return {{"(no element " + id + ")"}};
  // Takes whichever closing tag comes first. A tag that is not found gives npos, the largest
  // value, so min picks the other one.
  auto end = std::min(body.find("</select>", start), body.find("</datalist>", start));
  std::string part = body.substr(start, end - start);
  static const std::regex re(R"re(<option value="([^"]*)")re");
  Strings out;
  // Options with an empty value are left out, so expected lists name only real choices.
  for (std::sregex_iterator it(part.begin(), part.end(), re), stop; it != stop; ++it)
    if (!(*it)[1].str().empty()) out.push_back((*it)[1].str());
  return out;
}

// The product names in the list's table, in page order.
Strings listed(const std::string &body) {
  // Takes the first cell of each row when it holds plain text. Header rows without a td do not
  // match, nor does a first cell with a tag inside. Names come back as escaped in the HTML, not
  // decoded.
  static const std::regex re(R"re(<tr>\s*<td[^>]*>([^<]*)</td>)re");
  Strings out;
  for (std::sregex_iterator it(body.begin(), body.end(), re), stop; it != stop; ++it)
    out.push_back((*it)[1].str());
  return out;
}

} // namespace

TEST_F(ProductPages, SellerReadsTheListAndGetsTheAdminGuardElsewhere) {
  auto id = add("Hus", "Lyngtun", "124", "2500000");
  auto page = seller.get("/products");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(listed(page.body), Strings{"Lyngtun 124"});
  EXPECT_NE(page.body.find("2 500 000,00"), std::string::npos);
  // The seller's page must lack the controls as well as the rights: no form for new products or
  // import, and no edit link anywhere.
  EXPECT_EQ(page.body.find("action=\"/products/new\""), std::string::npos);
  EXPECT_EQ(page.body.find("action=\"/products/import\""), std::string::npos);
  EXPECT_EQ(page.body.find("/edit"), std::string::npos);

  std::string edit = "/products/" + std::to_string(id) + "/edit";
  std::string archive = "/products/" + std::to_string(id) + "/archive";
  // The list is built before the loop starts, so all seven requests have been sent by the first
  // check. Reads are refused as well as writes.
  for (auto a : {seller.get(edit), seller.post(edit, {{"group_name", "X"}, {"model_name", "Y"}}),
                 seller.post(archive), seller.get("/products/bulk-price?group=Hus"),
                 seller.post("/products/bulk-price", {{"price_" + std::to_string(id), "1"}}),
                 seller.post("/products/new", {{"group_name", "Hus"}, {"model_name", "Ny"}}),
                 seller.post_multipart("/products/import", {{"csv_file", "gruppe,modell\nHus,Z\n",
                                                             "p.csv", "text/csv"}})}) {
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("Kun administrator har tilgang til denne siden."), std::string::npos);
  }
  // A 403 alone would not show that nothing was written, so the row count, name, price and
  // archived flag are checked after all the refused requests.
  EXPECT_EQ(count(), 1);
  auto row = product(id);
  EXPECT_EQ(row->text("name"), "Lyngtun 124");
  EXPECT_EQ(row->real("unit_price"), 2500000.0);
  EXPECT_EQ(row->integer("archived"), 0);
}

// No product is stored here, so the three groups cannot come from the catalogue's rows. The same
// list must feed the filter, the form's suggestions and the bulk price page.
TEST_F(ProductPages, EmptyCatalogueOffersTheKnownGroupsInOrder) {
  auto page = admin.get("/products");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(options_of(page.body, "group-filter"), (Strings{"Byggesett-Hus", "Hus", "Hytte"}));
  EXPECT_EQ(options_of(page.body, "product-groups"), (Strings{"Byggesett-Hus", "Hus", "Hytte"}));
  EXPECT_EQ(options_of(admin.get("/products/bulk-price").body, "bulk-group"),
            (Strings{"Byggesett-Hus", "Hus", "Hytte"}));
}

TEST_F(ProductPages, NewProductIsCreatedWithDefaultsOrRefusedWithTheReason) {
  EXPECT_EQ(post_and_follow("/products/new", {{"group_name", " Hus "},
                                              {"model_name", "Lyngtun"},
                                              {"size", "124"},
                                              {"delivery_form", "Nøkkelferdig"},
                                              {"unit_price", ""},
                                              {"currency", ""}}),
            (Flashes{{"success", "Produktet ble opprettet."}}));
  // " Hus " was trimmed, and the name joins model, size and delivery form. An empty unit price is
  // stored as 0 and an empty currency as NOK, while the add-on, cost and markup stay null, so one
  // that was not given can be told from zero.
  auto rows = products::list_products(*conn());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("name"), "Lyngtun 124 - Nøkkelferdig");
  EXPECT_EQ(rows[0].text("group_name"), "Hus");
  EXPECT_EQ(rows[0].real("unit_price"), 0.0);
  EXPECT_EQ(rows[0].text("currency"), "NOK");
  EXPECT_TRUE(rows[0].is_null("shingel_addon_price"));
  EXPECT_TRUE(rows[0].is_null("cost_price"));
  EXPECT_TRUE(rows[0].is_null("markup_percent"));

  // Fields left out of the post read as empty.
  post_and_follow("/products/new", {{"group_name", "Hytte"}, {"model_name", "Fjellro"}});
  EXPECT_EQ(products::list_products(*conn(), "Hytte")[0].text("currency"), "NOK");

  // A refused product: the list page again, its form holding what was typed.
  auto empty_model = admin.post("/products/new", {{"group_name", "Hus"}, {"model_name", "  "}});
  EXPECT_EQ(empty_model.status, 200);
  EXPECT_EQ(flashes(empty_model.body), (Flashes{{"error", "Hustype og modellnavn må fylles ut."}}));
  // The quote and the bracket in the model name show that typed text is escaped when put back into
  // an attribute. The cost is refused for its trailing "kr", and the valid fields beside it must
  // be kept as well.
  auto bad_cost = admin.post("/products/new", {{"group_name", "Hus"},
                                               {"model_name", "A\"<"},
                                               {"unit_price", "2500000"},
                                               {"currency", "EUR"},
                                               {"cost_price", "12,5 kr"}});
  EXPECT_EQ(bad_cost.status, 200);
  EXPECT_EQ(flashes(bad_cost.body),
            (Flashes{{"error", number_input::not_a_local_number_message("12,5 kr")}}));
  for (const char *typed :
       {"name=\"model_name\" value=\"A&quot;&lt;\"", "name=\"unit_price\" value=\"2500000\"",
        "name=\"currency\" value=\"EUR\"", "name=\"cost_price\" value=\"12,5 kr\""})
    EXPECT_NE(bad_cost.body.find(typed), std::string::npos) << typed;
  // The refused page still carries the list, holding the two products created earlier and not the
  // refused one.
  EXPECT_EQ(listed(bad_cost.body).size(), 2u);
  // A fresh list page starts at NOK again; the EUR typed in the refused form is not carried over.
  EXPECT_NE(admin.get("/products").body.find("name=\"currency\" value=\"NOK\""), std::string::npos);
  EXPECT_EQ(count(), 2);
}

TEST_F(ProductPages, ListFiltersByExactGroupAndHidesOnlyArchived) {
  add("Hytte", "Fjellro");
  // Differs from "Hytte" only in its first letter: the filter must leave it out, while the
  // unfiltered list must show it.
  add("hytte", "Småbruk");
  add("Hus", "Lyngtun");
  // Inactive and archived are separate states: this product stays in the list with a mark, while
  // the archived one below disappears from it.
  auto inactive = add("Hytte", "Kvile");
  products::update_product(*conn(), inactive,
                           {.group_name = "Hytte", .model_name = "Kvile", .active = false});
  auto archived = add("Hytte", "Arkiv");
  products::archive_product(*conn(), archived);

  auto page = admin.get("/products?group=Hytte");
  EXPECT_EQ(listed(page.body), (Strings{"Fjellro", "Kvile"}));
  EXPECT_NE(page.body.find("<option value=\"Hytte\" selected>"), std::string::npos);
  EXPECT_NE(page.body.find("Inaktiv"), std::string::npos);
  // An empty group means no filter. The names run in order across the groups, so the group does
  // not decide the sorting.
  EXPECT_EQ(listed(admin.get("/products?group=").body),
            (Strings{"Fjellro", "Kvile", "Lyngtun", "Småbruk"}));
  EXPECT_EQ(listed(admin.get("/products?group=Garasje").body), Strings{});

  // The archived product's edit page still opens.
  auto edit = admin.get("/products/" + std::to_string(archived) + "/edit");
  EXPECT_EQ(edit.status, 200);
  EXPECT_NE(edit.body.find("value=\"Arkiv\""), std::string::npos);
}

TEST_F(ProductPages, SizesAreSuggestedByValueAndListedBySqliteNumber) {
  for (const char *size : {"124", "90", "140B", "ca. 100"}) add("Hus", "Lyngtun", size);
  add("Hus", "Aasen", "200");
  auto page = admin.get("/products");
  // The list orders sizes by the number SQLite reads at the start of the text: "ca. 100" has none
  // there and counts as 0, so it comes first, and "140B" counts as 140. Compared as plain text,
  // "124" would come before "90".
  EXPECT_EQ(listed(page.body),
            (Strings{"Aasen 200", "Lyngtun ca. 100", "Lyngtun 90", "Lyngtun 124", "Lyngtun 140B"}));
  EXPECT_EQ(options_of(page.body, "model-families"), (Strings{"Aasen", "Lyngtun"}));
  EXPECT_NE(page.body.find("data-model=\"Lyngtun\""), std::string::npos);
  // The datalist's id is generated, so it is looked up: from data-model, rfind goes back to the
  // nearest id attribute, and adding 4 skips the characters id=" to reach the value, which is then
  // cut at its closing quote.
  auto list_id =
      page.body.substr(page.body.rfind("id=\"", page.body.find("data-model=\"Lyngtun\"")) + 4);
  list_id = list_id.substr(0, list_id.find('"'));
  // Unlike in the list, a size with no leading number is suggested last, after those sorted by
  // value.
  EXPECT_EQ(options_of(page.body, list_id), (Strings{"90", "124", "140B", "ca. 100"}));
}

TEST_F(ProductPages, EditSavesOrShowsWhatWasTypedAgain) {
  auto id = add("Hus", "Lyngtun", "124", "2500000");
  std::string path = "/products/" + std::to_string(id) + "/edit";

  auto form = admin.get(path);
  EXPECT_EQ(form.status, 200);
  // Stored as 2500000.0 but shown with blanks between thousands and no decimals, since there is no
  // fraction to show.
  EXPECT_NE(form.body.find("name=\"unit_price\" value=\"2 500 000\""), std::string::npos);
  EXPECT_NE(form.body.find("value=\"1\" checked"), std::string::npos);

  // Every field but the price is valid, so a handler that saved field by field would leave the new
  // model or group behind.
  auto rejected = admin.post(path, {{"group_name", "Hytte"},
                                    {"model_name", "Ny"},
                                    {"unit_price", "ca 2,6 mill"},
                                    {"active", "1"}});
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(flashes(rejected.body),
            (Flashes{{"error", number_input::not_a_local_number_message("ca 2,6 mill")}}));
  // The form shows what was typed, the heading the stored name.
  EXPECT_NE(rejected.body.find("name=\"model_name\" value=\"Ny\""), std::string::npos);
  EXPECT_NE(rejected.body.find("name=\"group_name\" value=\"Hytte\""), std::string::npos);
  EXPECT_NE(rejected.body.find("name=\"unit_price\" value=\"ca 2,6 mill\""), std::string::npos);
  EXPECT_NE(rejected.body.find("<h2 id=\"edit-title\">Lyngtun 124</h2>"), std::string::npos);
  // The refusal stored nothing, not even the valid fields.
  EXPECT_EQ(product(id)->text("model_name"), "Lyngtun");

  EXPECT_EQ(post_and_follow(path, {{"group_name", "Hus"},
                                   {"model_name", "Lyngtun"},
                                   {"size", "124"},
                                   {"delivery_form", "Byggesett"},
                                   {"unit_price", "1990000.5"},
                                   {"currency", "NOK"}}),
            (Flashes{{"success", "Produktet ble oppdatert."}}));
  auto row = product(id);
  EXPECT_EQ(row->text("name"), "Lyngtun 124 - Byggesett");
  EXPECT_EQ(row->real("unit_price"), 1990000.5);
  // Browsers send nothing for an unticked box, so a missing active field must be read as off. A
  // post that should keep a product active has to include it.
  EXPECT_EQ(row->integer("active"), 0); // the box was not ticked
  // The product is now inactive and is still listed; only archiving removes it.
  EXPECT_EQ(listed(admin.get("/products").body), Strings{"Lyngtun 124 - Byggesett"});
}

// Stored numbers come back into the fields the way Norwegians type them, and read back the same:
// blanks between thousands, a decimal comma, two decimals for money or none, never an exponent.
TEST_F(ProductPages, NumbersInTheFieldsAreWrittenAsTheyAreTyped) {
  // One typed number, with the text expected in the money fields and in the percent field. Money
  // has two decimals or none: 0.1 shows as "0,10" and 3000000 as "3 000 000". A percentage shows
  // only the decimals it needs, so 0.1 is "0,1".
  struct Case {
    const char *typed, *money, *percent;
  } cases[] = {{"0.1", "0,10", "0,1"},
               {"1234.5", "1 234,50", "1 234,5"},
               {"125 000,50", "125 000,50", "125 000,5"},
               {"3000000", "3 000 000", "3 000 000"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    auto id =
        std::to_string(products::create_product(*conn(), {.group_name = "Tall",
                                                          .model_name = std::string("M") + c.typed,
                                                          .unit_price = c.typed,
                                                          .shingel_addon_price = c.typed,
                                                          .cost_price = c.typed,
                                                          .markup_percent = c.typed}));
    std::string path = "/products/" + id + "/edit";
    auto edit = admin.get(path).body;
    for (const char *field : {"unit_price", "shingel_addon_price", "cost_price"})
      EXPECT_NE(edit.find(std::string("name=\"") + field + "\" value=\"" + c.money + "\""),
                std::string::npos)
          << field;
    EXPECT_NE(edit.find(std::string("name=\"markup_percent\" value=\"") + c.percent + "\""),
              std::string::npos);
    // The bulk price page must write the price exactly as the edit form does.
    auto bulk = admin.get("/products/bulk-price?group=Tall").body;
    EXPECT_NE(bulk.find("name=\"price_" + id + "\" value=\"" + c.money + "\""), std::string::npos);

    // Saved as shown, nothing changes.
    auto before = product(std::stoll(id));
    // Posts back the very text the page displayed. The model name is taken from the stored row
    // because it was built from the typed number.
    post_and_follow(path, {{"group_name", "Tall"},
                           {"model_name", before->text("model_name")},
                           {"unit_price", c.money},
                           {"shingel_addon_price", c.money},
                           {"cost_price", c.money},
                           {"markup_percent", c.percent},
                           {"active", "1"}});
    // The doubles are compared exactly, so showing a number and reading it back must not lose even
    // a small fraction.
    auto after = product(std::stoll(id));
    for (const char *column : {"unit_price", "shingel_addon_price", "cost_price", "markup_percent"})
      EXPECT_EQ(after->real(column), before->real(column)) << column;
  }
}

// Money as typed in the product form, the edit form and the bulk price form: what each reads,
// or refuses with a Norwegian message. Catalogue prices are never negative.
TEST_F(ProductPages, EveryPriceFormReadsMoneyAsNorwegiansTypeIt) {
  // The limits are tried on both sides: 1 000 000 000 is accepted and one more is refused.
  // No-break spaces work as thousands separators, but blanks must stand at groups of three, so "12
  // 34" is refused, as is "7,500.00" with its comma before the point.
  struct Case {
    std::string typed;
    std::optional<double> stored; // no value: refused
  } cases[] = {{"7 500,00", 7500},         {"125 000,50", 125000.5},
               {"125000.5", 125000.5},     {"2\u00a0500\u00a0000,50", 2500000.5},
               {"1 000 000 000", 1e9},     {"-500", std::nullopt},
               {"1e300", std::nullopt},    {"1 000 000 001", std::nullopt},
               {"7,500.00", std::nullopt}, {"12 34", std::nullopt},
               {"nan", std::nullopt},      {"inf", std::nullopt}};
  // Starts at 100, a price none of the cases uses, so an unchanged price can be told from a stored
  // one.
  auto id = add("Hus", "Lyngtun", "", "100");
  std::string sid = std::to_string(id);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    // The new-product form.
    auto made = admin.post("/products/new",
                           {{"group_name", "Ny"}, {"model_name", "M"}, {"unit_price", c.typed}});
    // The status decides which check follows: a created product is looked up for its price, a
    // refused one must have an error as the last flash on the page.
    bool created = made.status == 302;
    EXPECT_EQ(created, c.stored.has_value()) << made.body;
    if (!created) {
      EXPECT_EQ(flashes(made.body).back().first, "error");
    } else if (c.stored) {
      EXPECT_EQ(product_price("M"), *c.stored);
    }
    // Clears the group before the next case. Every case uses the model "M", so a leftover row
    // could answer the price lookup in place of the new one.
    db::execute(*conn(), "DELETE FROM products WHERE group_name = 'Ny'");

    // The edit form.
    auto edited =
        admin.post("/products/" + sid + "/edit",
                   {{"group_name", "Hus"}, {"model_name", "Lyngtun"}, {"unit_price", c.typed}});
    EXPECT_EQ(edited.status, c.stored ? 302 : 200);
    // A refused value must leave the price alone: after "-500" the status is 200 and the price
    // still 100, while "7 500,00" gives 302 and 7500.
    EXPECT_EQ(product(id)->real("unit_price"), c.stored.value_or(100.0));
    // Puts the price back so that the bulk form starts from 100 too; otherwise a refused value
    // there would be compared with what the edit form had just stored.
    db::execute(*conn(), "UPDATE products SET unit_price = 100 WHERE id = ?", {id});

    // The bulk price form.
    auto bulk = admin.post("/products/bulk-price", {{"group", "Hus"}, {"price_" + sid, c.typed}});
    EXPECT_EQ(bulk.status, c.stored ? 302 : 200);
    EXPECT_EQ(product(id)->real("unit_price"), c.stored.value_or(100.0));
    db::execute(*conn(), "UPDATE products SET unit_price = 100 WHERE id = ?", {id});
  }
  // The refusals say what is wrong, in Norwegian.
  auto big = admin.post("/products/new",
                        {{"group_name", "Ny"}, {"model_name", "M"}, {"unit_price", "1e300"}});
  EXPECT_EQ(flashes(big.body),
            (Flashes{{"error", number_input::not_a_local_number_message("1e300")}}));
  auto huge =
      admin.post("/products/new",
                 {{"group_name", "Ny"}, {"model_name", "M"}, {"unit_price", "1 000 000 001"}});
  EXPECT_EQ(flashes(huge.body),
            (Flashes{{"error", "«1 000 000 001» er for stort. Beløp og antall kan være høyst "
                               "1 000 000 000."}}));
  auto negative = admin.post("/products/new",
                             {{"group_name", "Ny"}, {"model_name", "M"}, {"unit_price", "-500"}});
  EXPECT_EQ(flashes(negative.body), (Flashes{{"error", "«-500»: en pris kan ikke være negativ."}}));
}

TEST_F(ProductPages, MissingProductIsABare404AndArchivingItChangesNothing) {
  for (auto a : {admin.get("/products/999/edit"),
                 admin.post("/products/999/edit", {{"group_name", "Hus"}, {"model_name", "X"}})}) {
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Produktet finnes ikke.");
    // rfind from position 0 tests whether the header starts with text/plain, so a charset after it
    // is allowed.
    EXPECT_EQ(a.header("Content-Type").rfind("text/plain", 0), 0u);
  }
  EXPECT_EQ(admin.get("/products/abc/edit").status, 404);
  // Archiving an id that has no product gets the same answer as archiving a real one, and no row
  // is made for it.
  EXPECT_EQ(post_and_follow("/products/999/archive", {}),
            (Flashes{{"success", "Produktet ble arkivert."}}));
  EXPECT_EQ(count(), 0);
}

TEST_F(ProductPages, ArchivedProductLeavesTheListsForGood) {
  auto id = add("Hus", "Lyngtun", "124");
  add("Hus", "Aasen");
  EXPECT_EQ(post_and_follow("/products/" + std::to_string(id) + "/archive", {}),
            (Flashes{{"success", "Produktet ble arkivert."}}));
  EXPECT_EQ(listed(admin.get("/products").body), Strings{"Aasen"});
  EXPECT_EQ(listed(admin.get("/products/bulk-price?group=Hus").body), Strings{"Aasen"});

  // Saving the edit form with active ticked does not undo the archiving: active becomes 1, but the
  // list keeps the product hidden because archived is a column of its own.
  post_and_follow("/products/" + std::to_string(id) + "/edit",
                  {{"group_name", "Hus"}, {"model_name", "Lyngtun"}, {"active", "1"}});
  EXPECT_EQ(product(id)->integer("active"), 1);
  EXPECT_EQ(listed(admin.get("/products").body), Strings{"Aasen"});
  // Its model still feeds the suggestions.
  EXPECT_EQ(options_of(admin.get("/products").body, "model-families"),
            (Strings{"Aasen", "Lyngtun"}));
}

TEST_F(ProductPages, BulkPricesStoreAllOrNoneAndReturnToTheGroup) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(add("Byggesett-Hus", "M" + std::to_string(i), "", "100"));
  // A product in another group, used to show that a bulk save touches only the prices posted to
  // it.
  auto other = add("Hus", "Annen", "", "100");

  auto page = admin.get("/products/bulk-price?group=Byggesett-Hus");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(listed(page.body).size(), 10u);
  EXPECT_NE(page.body.find("name=\"price_" + std::to_string(ids[0]) + "\" value=\"100\""),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"group\" value=\"Byggesett-Hus\""), std::string::npos);
  // With no group chosen the page lists no products at all, rather than those of every group.
  EXPECT_EQ(listed(admin.get("/products/bulk-price").body), Strings{});

  Fields fields{{"group", "Byggesett-Hus"}};
  // The bad price is the seventh of ten, with good ones before and after it. A save that wrote
  // each price as it read it would already have changed six when it met "1.234,50".
  for (int i = 0; i < 10; ++i)
    fields.emplace_back("price_" + std::to_string(ids[i]), i == 6 ? "1.234,50" : "200");
  auto refused = admin.post("/products/bulk-price", fields);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(flashes(refused.body),
            (Flashes{{"error", number_input::not_a_local_number_message("1.234,50")}}));
  for (auto id : ids) EXPECT_EQ(product(id)->real("unit_price"), 100.0);
  // Every price is shown as it was typed, the refused one included.
  EXPECT_NE(refused.body.find("name=\"price_" + std::to_string(ids[6]) + "\" value=\"1.234,50\""),
            std::string::npos);
  EXPECT_NE(refused.body.find("name=\"price_" + std::to_string(ids[0]) + "\" value=\"200\""),
            std::string::npos);
  EXPECT_NE(refused.body.find("name=\"group\" value=\"Byggesett-Hus\""), std::string::npos);

  // Index 7 is the price of ids[6], the one refused above, because fields[0] holds the group.
  fields[7].second = " "; // an emptied field leaves that price alone
  // A field whose name does not start with price_ must not stop the save.
  fields.emplace_back("other", "ignored");
  EXPECT_EQ(post_and_follow("/products/bulk-price?group=Byggesett-Hus", fields,
                            "/products/bulk-price?group=Byggesett-Hus"),
            (Flashes{{"success", "Prisene ble oppdatert."}}));
  // The group's good prices are stored now. The emptied one keeps 100 instead of turning into 0,
  // and the other group's product is untouched.
  EXPECT_EQ(product(ids[0])->real("unit_price"), 200.0);
  EXPECT_EQ(product(ids[6])->real("unit_price"), 100.0);
  EXPECT_EQ(product(other)->real("unit_price"), 100.0);

  // Without a group the redirect carries no query.
  EXPECT_EQ(post_and_follow("/products/bulk-price", {{"price_" + std::to_string(other), "5"}},
                            "/products/bulk-price"),
            (Flashes{{"success", "Prisene ble oppdatert."}}));
  EXPECT_EQ(product(other)->real("unit_price"), 5.0);

  // A large group's form is far beyond 8 KB.
  Fields many{{"group", "Hytte"}};
  std::vector<std::int64_t> cabins;
  // One connection is kept for all 600 inserts instead of opening one for each, as add would. The
  // products share one name, so only their ids tell them apart.
  auto c = conn();
  for (int i = 0; i < 600; ++i) {
    cabins.push_back(products::create_product(*c, {.group_name = "Hytte", .model_name = "H"}));
    many.emplace_back("price_" + std::to_string(cabins.back()), "7.25");
  }
  // Guards the test itself: should the form ever become smaller than this, it would no longer try
  // a long body, and the test stops here.
  ASSERT_GT(urlencode(many).size(), 8192u);
  EXPECT_EQ(post_and_follow("/products/bulk-price", many, "/products/bulk-price?group=Hytte"),
            (Flashes{{"success", "Prisene ble oppdatert."}}));
  // The first and the last product are checked because a form cut short would lose the prices at
  // its end.
  EXPECT_EQ(product(cabins.front())->real("unit_price"), 7.25);
  EXPECT_EQ(product(cabins.back())->real("unit_price"), 7.25);
}

// The preview's rows as "row|status|product|group|old price|new price|currency|note".
Strings preview_rows(const std::string &body) {
  // [\s\S] is used because a dot does not match a line break in this regex dialect, and the lazy
  // *? stops at the first closing tag instead of running on to the last row.
  static const std::regex row(R"re(<tr class="import-[a-z]+">([\s\S]*?)</tr>)re");
  static const std::regex cell(R"re(<td[^>]*>([\s\S]*?)</td>)re");
  static const std::regex tags("<[^>]*>");
  Strings out;
  for (std::sregex_iterator it(body.begin(), body.end(), row), stop; it != stop; ++it) {
    // inside must be a named string, since the iterator below points into it while it runs. Empty
    // cells keep their bars, so a failing row reads "3|Feil||||||note"; the first cell must not be
    // empty, or its bar would be left out. Entities are not decoded.
    std::string inside = (*it)[1].str(), line;
    for (std::sregex_iterator c(inside.begin(), inside.end(), cell); c != stop; ++c)
      line += (line.empty() ? "" : "|") + std::regex_replace((*c)[1].str(), tags, "");
    out.push_back(line);
  }
  return out;
}

// Text as the page escapes it.
std::string html(const std::string &s) {
  // Goes through the text once, character by character, so the ampersand of an entity just written
  // is not escaped again: A"< becomes A&quot;&lt;. Needed for expected messages, because
  // preview_rows returns text still escaped.
  std::string out;
  for (char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '"': out += "&quot;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

TEST_F(ProductPages, ImportShowsEveryRowBeforeStoringAnything) {
  add("Hytte", "Fjellro", "60", "900000");
  // The header is row 1 and the blank line is not counted, so the Hytte row without a model is row
  // 3 although it stands on the fourth line. The file holds one new product, two bad rows, and a
  // known product written with a small h and a new price.
  std::string path = preview("gruppe,modell,storrelse,pris\n"
                             "Hus,Lyngtun,124,2500000\n"
                             "\n"
                             "Hytte,,60,900000\n"
                             "Hus,Lyngtun,140,ca 3 mill\n"
                             "hytte,Fjellro,60,950000\n");
  // Still just the product added above: the upload has made a preview but no product.
  EXPECT_EQ(count(), 1);
  auto page = admin.get(path);
  ASSERT_EQ(page.status, 200);
  // The failing rows come first.
  EXPECT_EQ(preview_rows(page.body),
            (Strings{"3|Feil||||||gruppe og modell er påkrevd",
                     "4|Feil||||||" + html(number_input::not_a_number_message("ca 3 mill")),
                     "2|Ny|Lyngtun 124|Hus||" + web::nok(2500000.0) + "|NOK|",
                     "5|Ny pris|Fjellro 60|Hytte|" + web::nok(900000.0) + "|" + web::nok(950000.0) +
                         "|NOK|Hustypen «hytte» er tatt som «Hytte»."}));
  // The totals come from the same four rows, with singular and plural wording to match: one new,
  // one repriced, none unchanged and two failing.
  for (const char *count : {"1 nytt produkt", "1 produkt får ny pris", "0 uendret",
                            "2 rader med feil, som ikke blir importert"})
    EXPECT_NE(page.body.find(count), std::string::npos) << count;
  // A reload shows the same preview; nothing is stored until it is confirmed.
  EXPECT_EQ(preview_rows(admin.get(path).body), preview_rows(page.body));
  EXPECT_EQ(flashes(admin.get("/products").body), Flashes{});
  EXPECT_EQ(count(), 1);

  auto done = admin.post(path + "/confirm", {});
  EXPECT_EQ(done.location(), "/products");
  EXPECT_EQ(flashes(admin.follow(done).body),
            (Flashes{{"success", "1 produkt ble importert."},
                     {"success", "1 produkt fikk ny pris."},
                     {"error", "2 rader med feil ble ikke importert."}}));
  EXPECT_EQ(listed(admin.get("/products").body), (Strings{"Fjellro 60", "Lyngtun 124"}));
  // The "hytte" row updated the existing "Hytte" product. Import matches a group regardless of
  // case, unlike the list's filter, so no second product appears.
  EXPECT_EQ(product_price("Fjellro 60"), 950000.0);

  // Confirmed once: the preview is gone, and a second confirmation stores nothing.
  auto again = admin.post(path + "/confirm", {});
  EXPECT_EQ(flashes(admin.follow(again).body),
            (Flashes{{"error", "Importen finnes ikke lenger. Last opp filen på nytt."}}));
  EXPECT_EQ(admin.get(path).location(), "/products");
  EXPECT_EQ(count(), 2);
}

TEST_F(ProductPages, CancelledImportStoresNothingAndPreviewsAreTheUploadersOwn) {
  std::string path = preview("gruppe,modell\nHus,A\n");
  create_account("admin2", "Admin to", "passord123", "Administrator");
  Browser other{server.port};
  ASSERT_EQ(sign_in(other, "admin2", "passord123").status, 302);
  // Being an administrator is not enough: another one is sent to /products, both when opening the
  // preview and when confirming it. The seller is stopped with 403 instead.
  EXPECT_EQ(other.get(path).location(), "/products");
  EXPECT_EQ(other.post(path + "/confirm", {}).location(), "/products");
  EXPECT_EQ(seller.post(path + "/confirm", {}).status, 403);
  EXPECT_EQ(count(), 0);

  // The strangers' attempts above left the preview in place, so its owner can still cancel it.
  auto cancelled = admin.post(path + "/cancel", {});
  EXPECT_EQ(cancelled.location(), "/products");
  EXPECT_EQ(flashes(admin.follow(cancelled).body),
            (Flashes{{"success", "Importen ble avbrutt. Ingenting ble lagret."}}));
  // A cancelled preview can no longer be confirmed: the post leads back to the list and stores
  // nothing.
  EXPECT_EQ(admin.post(path + "/confirm", {}).location(), "/products");
  EXPECT_EQ(count(), 0);

  // A preview older than a day is gone.
  std::string old = preview("gruppe,modell\nHus,B\n");
  // Moves the creation time two days back instead of waiting for the preview to expire.
  db::execute(*conn(),
              "UPDATE product_import_previews SET created_at = datetime('now', '-2 days')");
  EXPECT_EQ(admin.get(old).location(), "/products");
}

// Files as spreadsheets save them, each imported into an empty catalogue and then once more.
TEST_F(ProductPages, ImportTakesCommaAndSemicolonFilesAndUpdatesInsteadOfDoubling) {
  // In a semicolon file the comma is a decimal sign; in a comma file even a quoted "1,5" fails its
  // row. The mixed file has three bad rows: one without a model, one with the misplaced blank "1
  // 00", and the second row for A, so A keeps 1000 and does not become 7.
  struct Case {
    const char *name;
    std::string content;
    Flashes first;
    std::map<std::string, double> prices; // product name → price after the first import
  } cases[] = {
      {"comma form",
       "gruppe,modell,storrelse,pris,shingel\r\nHus,Lyngtun,124,2500000.5,45000\r\n",
       {{"success", "1 produkt ble importert."}},
       {{"Lyngtun 124", 2500000.5}}},
      {"semicolon form with decimal comma",
       "gruppe;modell;storrelse;pris\nHus;Lyngtun;124;1234,5\n",
       {{"success", "1 produkt ble importert."}},
       {{"Lyngtun 124", 1234.5}}},
      {"blanks between thousands",
       "gruppe;modell;storrelse;pris\n"
       "Hus;A;1;2 500 000\n"
       "Hus;B;2;2\xC2\xA0"
       "500\xC2\xA0"
       "000,50\n"
       "Hus;C;3;1\xE2\x80\xAF"
       "250\n",
       {{"success", "3 produkter ble importert."}},
       {{"A 1", 2500000}, {"B 2", 2500000.5}, {"C 3", 1250}}},
      {"byte-order mark",
       "\xEF\xBB\xBFgruppe;modell;pris\r\nHus;\"Aasen; ny\";10\r\n",
       {{"success", "1 produkt ble importert."}},
       {{"Aasen; ny", 10}}},
      {"mixed good and bad rows",
       "gruppe;modell;pris\nHus;A;1 000\nHus;;5\nHus;B;1 00\nHus;C;1,5\nHus;A;7\n",
       {{"success", "2 produkter ble importert."},
        {"error", "3 rader med feil ble ikke importert."}},
       {{"A", 1000}, {"C", 1.5}}},
      {"decimal comma in a comma file fails its row",
       "gruppe,modell,pris\nHus,A,\"1,5\"\nHus,B,2\n",
       {{"success", "1 produkt ble importert."}, {"error", "1 rad med feil ble ikke importert."}},
       {{"B", 2}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty catalogue, because the expected flashes count new products and the
    // price map must hold nothing else.
    db::execute(*conn(), "DELETE FROM products");
    EXPECT_EQ(import(c.content), c.first);
    // Comparing whole maps catches extra products as well as missing or wrongly priced ones.
    std::map<std::string, double> prices;
    for (const auto &row : products::list_products(*conn()))
      prices[row.text("name")] = row.real("unit_price");
    EXPECT_EQ(prices, c.prices);

    // The same file twice: every good row now matches the product it stored.
    auto page = admin.get(preview(c.content)).body;
    // Rows that failed the first time fail again, and no row may show as new or repriced.
    for (const auto &row : preview_rows(page))
      EXPECT_TRUE(row.find("|Uendret|") != std::string::npos ||
                  row.find("|Feil|") != std::string::npos)
          << row;
    import(c.content);
    EXPECT_EQ(count(), static_cast<std::int64_t>(c.prices.size()));
  }
}

TEST_F(ProductPages, ExportedCatalogueImportsBackUnchanged) {
  add("Hus", "Lyngtun", "124", "2500000.5");
  add("Hytte", "Fjellro, ny", "", "900000");
  auto file = admin.get("/products/export");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(file.header("Content-Disposition").find("attachment"), std::string::npos);
  // The file is in the form that import reads back: a byte-order mark, semicolons, a decimal comma
  // with no blanks between thousands, and an empty field for a missing add-on price. The
  // semicolons also let the comma in "Fjellro, ny" stand without quotes.
  EXPECT_EQ(file.body, "\xEF\xBB\xBFgruppe;modell;storrelse;leveranseform;pris;valuta;shingel\r\n"
                       "Hytte;Fjellro, ny;;;900000;NOK;\r\n"
                       "Hus;Lyngtun;124;;2500000,5;NOK;\r\n");
  EXPECT_EQ(seller.get("/products/export").status, 403);

  // Edited in a spreadsheet: one price changed, one product added.
  std::string edited = file.body;
  // The search text includes the semicolon, so 7 characters are replaced and the field still ends
  // where it did. The new price has a blank in it, as someone might type it.
  edited.replace(edited.find("900000;"), 7, "925 000;");
  // Same group and model as an existing row but with size 70, which makes it a product of its own.
  edited += "Hytte;Fjellro, ny;70;;1 100 000;NOK;\r\n";
  // The unchanged Lyngtun row is not mentioned in the flashes; only the new and the repriced
  // product are.
  EXPECT_EQ(import(edited), (Flashes{{"success", "1 produkt ble importert."},
                                     {"success", "1 produkt fikk ny pris."}}));
  EXPECT_EQ(product_price("Fjellro, ny"), 925000.0);
  EXPECT_EQ(count(), 3);
}

TEST_F(ProductPages, ImportRefusesAMissingOrUnreadableFile) {
  // An empty name and no content is what a browser sends when the form is submitted without
  // choosing a file.
  auto none =
      admin.post_multipart("/products/import", {{"csv_file", "", "", "application/octet-stream"}});
  EXPECT_EQ(none.location(), "/products");
  EXPECT_EQ(flashes(admin.follow(none).body), (Flashes{{"error", "Velg en CSV-fil."}}));

  // Past the form reader's upload bound nothing of the file is kept: say so.
  std::string huge = "gruppe,modell\n" + std::string(web::kMaxKeptUploadBytes, 'a');
  EXPECT_EQ(refused(huge), (Flashes{{"error", "Filen er for stor til å importeres."}}));

  EXPECT_EQ(count(), 0);
}

// A file from Norwegian Excel's plain "CSV" (Windows-1252, capitals in the header) is read, and
// the preview says how, showing the letters as read.
TEST_F(ProductPages, AWindows1252FileIsPreviewedAsReadAndImported) {
  // The byte F8 is ø in Windows-1252 and cannot stand there in valid UTF-8. The header must be
  // recognised despite its capitals and the ø: "Størrelse" is taken as the storrelse column.
  std::string path = preview("Gruppe;Modell;St\xF8rrelse;Pris;Valuta\r\n"
                             "Hytte;Fj\xF8ra;60;900 000;EUR\r\n");
  auto page = admin.get(path).body;
  EXPECT_NE(page.find("lest som Windows-1252"), std::string::npos);
  EXPECT_EQ(preview_rows(page), (Strings{"2|Ny|Fjøra 60|Hytte||" + web::nok(900000.0) + "|EUR|"}));
  // The same letter in a comma file. The preview above was not confirmed, so this product is the
  // only one stored, and with no price column its price is 0.
  EXPECT_EQ(import("gruppe,modell\nHus,Fj\xF8ra\n"),
            (Flashes{{"success", "1 produkt ble importert."}}));
  EXPECT_EQ(product_price("Fjøra"), 0.0);
  // A file in UTF-8 gets no such note.
  EXPECT_EQ(admin.get(preview("gruppe,modell\nHus,Fjøra\n")).body.find("Windows-1252"),
            std::string::npos);
}

// A long file is previewed a page at a time (at most 500 rows), its failing rows first.
TEST_F(ProductPages, ALongImportPreviewComesInPagesWithTheFailingRowsFirst) {
  std::string csv = "gruppe,modell,pris\n";
  for (int i = 0; i < 1200; ++i) csv += "Hus,Modell " + std::to_string(i) + ",1000\n";
  // The header is row 1 and the 1200 good rows take 2 to 1201, so this row gets 1202. Placed last
  // in the file, it shows that failing rows are moved to the front across pages, not just within
  // one.
  csv += "Hus,,1\n"; // row 1202
  std::string path = preview(csv);
  auto first = admin.get(path).body;
  auto rows = preview_rows(first);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows[0], "1202|Feil||||||gruppe og modell er påkrevd");
  EXPECT_EQ(rows[1].rfind("2|Ny|Modell 0|", 0), 0u) << rows[1];
  EXPECT_NE(first.find("1 rad med feil, som ikke blir importert"), std::string::npos);
  EXPECT_NE(first.find("1200 nye produkter"), std::string::npos);
  EXPECT_NE(first.find(path + "?side=2"), std::string::npos);

  // The 1201 rows fill two pages of 500 and leave 201 for the third. With the failing row moved to
  // page one, the last one here is the good row 1201.
  auto last = preview_rows(admin.get(path + "?side=3").body);
  ASSERT_EQ(last.size(), 201u);
  EXPECT_EQ(last.back().rfind("1201|Ny|Modell 1199|", 0), 0u) << last.back();
}

TEST_F(ProductPages, CarriageReturnOnItsOwnStopsTheImportWithAnErrorLine) {
  // The first return stands inside the third line with no line feed after it, so row 3 fails and
  // reading ends there: "Hus,C" gets no row of its own, not even a failing one. Row 2, read before
  // it, remains good.
  auto rows = preview_rows(admin.get(preview("gruppe,modell\nHus,A\nHus,B\rHus,C\r")).body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rfind("3|Feil|", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("2|Ny|A|", 0), 0u) << rows[1];
  // Uploads the file again, since the preview opened above was only looked at. The good row is
  // stored even though reading stopped partway through the file.
  EXPECT_EQ(import("gruppe,modell\nHus,A\nHus,B\rHus,C\r"),
            (Flashes{{"success", "1 produkt ble importert."},
                     {"error", "1 rad med feil ble ikke importert."}}));
  EXPECT_EQ(listed(admin.get("/products").body), Strings{"A"});
}
