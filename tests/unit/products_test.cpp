/*
 * Runs the product catalogue against a real database: fields go in as text, and stored rows, lists
 * or refusal messages are compared. The fixture's helpers shorten the calls, and
 * validation_message turns a ValidationError into text that can be matched word for word. CSV
 * input takes one of two paths: import reads and stores in one call, while plan_import sorts rows
 * into new, updated, unchanged and failing without writing, and apply_import then carries the plan
 * out. Row numbers in messages count records with the header as 1, so the expected texts depend on
 * each file's exact layout.
 */
#include "services/errors.h"
#include "services/number_input.h"
#include "services/products.h"
#include "storage/db.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;
using products::ProductFields;
using Strings = std::vector<std::string>;

namespace {

// The tests rely on a products table that is empty at the start: ImportRefusesAMissingFile expects
// a count of 0 without deleting anything first.
class Products : public test::DataDirTest {
protected:
  // The method shares its name with the namespace. Calls such as db::query_one still work inside
  // the class, because a name before :: is looked up only among namespaces, types and templates.
  db::Connection &db() { return db::get_db(); }

  // The price is text, so number parsing runs on every call. An empty price is accepted and stored
  // as 0, unlike a price of one blank, which is refused.
  std::int64_t add(const std::string &group, const std::string &model, const std::string &size = "",
                   const std::string &delivery = "", const std::string &price = "") {
    // Designated initialisers must follow the order in which ProductFields declares its members; a
    // member left out keeps its default.
    return products::create_product(db(), {.group_name = group,
                                           .model_name = model,
                                           .size = size,
                                           .delivery_form = delivery,
                                           .unit_price = price});
  }

  // The query has no filter, so archived products are counted too.
  std::int64_t count() {
    return db::query_one(db(), "SELECT COUNT(*) AS n FROM products")->integer("n");
  }

  // Keeps the order of the rows, so comparing the result checks the sorting as well as the
  // content.
  Strings names(const db::Rows &rows) {
    Strings out;
    for (const auto &r : rows) out.push_back(r.text("name"));
    return out;
  }

  // Dereferences the lookup without a test, so the id must belong to a stored product.
  double price(std::int64_t id) { return products::get_product(db(), id)->real("unit_price"); }

  // The default file name matters: an empty name is taken as no file chosen, and the content is
  // then not read.
  products::ImportResult import(const std::string &content, const std::string &filename = "p.csv") {
    return products::import_products_csv(db(), products::ImportFile{filename, content});
  }
};

// Gives an empty text when fn returns normally, so a match with a non-empty message also proves
// that fn threw. Any other exception type passes through and fails the test.
std::string validation_message(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const ValidationError &e) {
    return e.what();
  }
  return "";
}

} // namespace

// A blank joins the size to the model and " - " joins the delivery form. An empty part takes its
// separator with it: no size and Byggesett give "Lyngtun - Byggesett", without a double blank.
TEST_F(Products, DisplayNameFollowsModelSizeAndDeliveryForm) {
  struct Case {
    const char *model, *size, *delivery, *name;
  } cases[] = {
      {"Lyngtun", "124", "Nøkkelferdig", "Lyngtun 124 - Nøkkelferdig"},
      {"Lyngtun", "124", "", "Lyngtun 124"},
      {"Lyngtun", "", "Byggesett", "Lyngtun - Byggesett"},
      {"Lyngtun", "", "", "Lyngtun"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(products::_display_name(c.model, c.size, c.delivery), c.name);
    // The stored name comes from the trimmed fields.
    auto id = add(" Hus ", std::string(" ") + c.model + " ", std::string(c.size) + "  ",
                  std::string("\t") + c.delivery);
    EXPECT_EQ(products::get_product(db(), id)->text("name"), c.name);
  }

  auto id = add("Hus", "Lyngtun", "124", "Nøkkelferdig");
  // Only the delivery form differs from what was created, so the name checked below shows that an
  // update builds the name again from the new fields.
  products::update_product(
      db(), id,
      {.group_name = "Hus", .model_name = "Lyngtun", .size = "124", .delivery_form = "Byggesett"});
  auto row = products::get_product(db(), id);
  EXPECT_EQ(row->text("name"), "Lyngtun 124 - Byggesett");
  EXPECT_EQ(row->text("delivery_form"), "Byggesett");
}

// An unset selling price is stored as 0, while the add-on, cost and mark-up are stored as NULL,
// which keeps "not given" apart from a real zero.
TEST_F(Products, EmptyFieldsGiveTheDefaults) {
  auto id = add("Hus", "Lyngtun");
  auto row = products::get_product(db(), id);
  EXPECT_EQ(row->real("unit_price"), 0.0);
  EXPECT_EQ(row->text("currency"), "NOK");
  EXPECT_TRUE(row->is_null("shingel_addon_price"));
  EXPECT_TRUE(row->is_null("cost_price"));
  EXPECT_TRUE(row->is_null("markup_percent"));
  EXPECT_EQ(row->integer("active"), 1);
  EXPECT_EQ(row->integer("archived"), 0);

  // Blanks around a number are dropped and a blank between groups of three digits is accepted: "15
  // 000" reads as 15000 and " 900000.50 " as 900000.5. The fractions used here are exact in
  // binary, so plain equality holds.
  auto full = products::create_product(db(), {.group_name = "Hytte",
                                              .model_name = "Fjellro",
                                              .unit_price = " 900000.50 ",
                                              .currency = "EUR",
                                              .shingel_addon_price = "15 000",
                                              .cost_price = "100 000",
                                              .markup_percent = "12.5"});
  row = products::get_product(db(), full);
  EXPECT_EQ(row->real("unit_price"), 900000.5);
  EXPECT_EQ(row->text("currency"), "EUR");
  EXPECT_EQ(row->real("shingel_addon_price"), 15000.0);
  EXPECT_EQ(row->real("cost_price"), 100000.0);
  EXPECT_EQ(row->real("markup_percent"), 12.5);
}

TEST_F(Products, RefusedInputStoresNothing) {
  // Each case differs from a valid product in one respect. "1 00" fails where "15 000" passes,
  // since the blank does not split off three digits. "nan" and "inf" must be refused even though
  // C's own number parsing accepts them, and " " is refused although an empty price is not. The
  // last case exceeds the upper bound of 1 000 000 000.
  struct Case {
    const char *name;
    ProductFields fields;
    std::string message;
  } cases[] = {
      {"no group", {.model_name = "Lyngtun"}, "Hustype og modellnavn må fylles ut."},
      {"blank model",
       {.group_name = "Hus", .model_name = "  "},
       "Hustype og modellnavn må fylles ut."},
      {"words",
       {.group_name = "Hus", .model_name = "A", .unit_price = "12,5 kr"},
       number_input::not_a_local_number_message("12,5 kr")},
      {"wrong groups",
       {.group_name = "Hus", .model_name = "A", .unit_price = "1 00"},
       number_input::not_a_local_number_message("1 00")},
      {"blank price",
       {.group_name = "Hus", .model_name = "A", .unit_price = " "},
       number_input::not_a_local_number_message(" ")},
      {"negative price",
       {.group_name = "Hus", .model_name = "A", .unit_price = "-1"},
       "«-1»: en pris kan ikke være negativ."},
      {"shingle",
       {.group_name = "Hus", .model_name = "A", .shingel_addon_price = "nan"},
       number_input::not_a_local_number_message("nan")},
      {"cost",
       {.group_name = "Hus", .model_name = "A", .cost_price = "inf"},
       number_input::not_a_local_number_message("inf")},
      {"mark-up",
       {.group_name = "Hus", .model_name = "A", .markup_percent = "10%"},
       number_input::not_a_local_number_message("10%")},
      {"absurd",
       {.group_name = "Hus", .model_name = "A", .unit_price = "2 000 000 000"},
       "«2 000 000 000» er for stort. Beløp og antall kan være høyst 1 000 000 000."},
  };
  // Gives the refused updates a row they could damage. Each case goes through both create and
  // update and must give the same message on both paths.
  auto id = add("Hus", "Lyngtun", "124", "", "100");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validation_message([&] { products::create_product(db(), c.fields); }), c.message);
    EXPECT_EQ(validation_message([&] { products::update_product(db(), id, c.fields); }), c.message);
  }
  // A count of 1 shows that no refused create left a row, and the unchanged name and price show
  // that no refused update was partly written.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(products::get_product(db(), id)->text("name"), "Lyngtun 124");
  EXPECT_EQ(price(id), 100.0);
}

TEST_F(Products, GroupsAlwaysOfferTheKnownOnesInCodePointOrder) {
  // With no products at all the three known groups are still offered.
  EXPECT_EQ(products::list_groups(db()), (Strings{"Byggesett-Hus", "Hus", "Hytte"}));

  // Group names are compared exactly, so "hytte" becomes an entry of its own beside "Hytte", while
  // the added "Hus" does not double the known one.
  add("hytte", "A");
  add("Øy", "B");
  add("Åsen", "C");
  add("Æ", "D");
  add("Hus", "E");
  // Archiving does not remove the group: Zeta is still expected in the result.
  products::archive_product(db(), add("Zeta", "F"));
  // Code point order puts capitals before small letters and then Å (U+00C5), Æ (U+00C6), Ø
  // (U+00D8), which is not the Norwegian alphabet's order. The adjacent literals "Å" and "sen"
  // join into one string, as no comma separates them.
  EXPECT_EQ(products::list_groups(db()), (Strings{"Byggesett-Hus", "Hus", "Hytte", "Zeta", "hytte",
                                                  "Å"
                                                  "sen",
                                                  "Æ", "Øy"}));
}

TEST_F(Products, SizesOrderDiffersBetweenSuggestionsAndTheList) {
  // Inserted out of order on purpose of the comparison: as text "124" would come before "90", so a
  // plain text sort would not give either expected order.
  for (const char *size : {"124", "90", "140B", "ca. 100"}) add("Hus", "Lyngtun", size);
  add("Hus", "Lyngtun", "124", "Byggesett"); // a duplicate size
  add("Hus", "Lyngtun", "", "Byggesett");    // no size: not suggested
  auto archived = add("Hus", "Lyngtun", "7");
  products::archive_product(db(), archived);

  auto sizes = products::sizes_by_model(db());
  // Suggestions put sizes made only of digits first, by value, and the rest after them as text. So
  // 140B follows 124 although 90 precedes both. The archived product's size 7 is included, 124
  // appears once, and the empty size is left out.
  EXPECT_EQ(sizes["Lyngtun"], (Strings{"7", "90", "124", "140B", "ca. 100"}));
  // The list fits an order by the number each size starts with: "ca. 100" and the empty size have
  // none and come first as 0, then 90, 124 and 140B as 140. The archived size 7 is absent.
  EXPECT_EQ(names(products::list_products(db())),
            (Strings{"Lyngtun ca. 100", "Lyngtun - Byggesett", "Lyngtun 90", "Lyngtun 124",
                     "Lyngtun 124 - Byggesett", "Lyngtun 140B"}));
}

TEST_F(Products, SizeSuggestionsCompareLongNumbersByValue) {
  // The two longest values exceed 64 bits, so converting them to an integer would overflow, and
  // comparing them as text would put 1000... before 9999... . The leading zero in 0124 does not
  // count towards its value, yet the text comes back as written.
  for (const char *size : {"100000000000000000000", "99999999999999999999", "0124", "2", "B", "A"})
    add("Hus", "M", size);
  EXPECT_EQ(products::sizes_by_model(db())["M"],
            (Strings{"2", "0124", "99999999999999999999", "100000000000000000000", "A", "B"}));
}

TEST_F(Products, ModelsAreDistinctAndIncludeArchived) {
  add("Hus", "Lyngtun", "124");
  add("Hytte", "Lyngtun", "60");
  products::archive_product(db(), add("Hus", "Aasen"));
  add("Hus", "Ørnetoppen");
  add("Hus", "birk");
  // Lyngtun exists in two groups but is listed once, and the archived Aasen is kept. "birk"
  // follows "Lyngtun" because small letters come after capitals in code point order.
  EXPECT_EQ(products::model_families(db()), (Strings{"Aasen", "Lyngtun", "birk", "Ørnetoppen"}));
}

TEST_F(Products, ListFiltersByExactGroupAndLeavesOutOnlyArchived) {
  auto cabin = add("Hytte", "Fjellro");
  add("hytte", "Småbruk");
  add("Hus", "Lyngtun");
  auto inactive = add("Hytte", "Kvile");
  // The active flag defaults to true, so it has to be named to switch it off. An update does not
  // keep the stored value of a field left out: the later update of the archived product omits the
  // flag and ends with active 1.
  products::update_product(db(), inactive,
                           {.group_name = "Hytte", .model_name = "Kvile", .active = false});
  auto archived = add("Hytte", "Arkiv");
  products::archive_product(db(), archived);

  // The filter is case-sensitive, so Småbruk in "hytte" is missing. Kvile is inactive and still
  // listed: only archiving hides a product.
  EXPECT_EQ(names(products::list_products(db(), "Hytte")), (Strings{"Fjellro", "Kvile"}));
  // An empty group means no filter, like nullopt below. Hytte and Hus products are mixed in the
  // result, so the list is not sorted by group first.
  EXPECT_EQ(names(products::list_products(db(), "")),
            (Strings{"Fjellro", "Kvile", "Lyngtun", "Småbruk"}));
  EXPECT_EQ(names(products::list_products(db(), std::nullopt, true)),
            (Strings{"Arkiv", "Fjellro", "Kvile", "Lyngtun", "Småbruk"}));

  // Archiving keeps the row, which can still be fetched by id, and also clears the active flag.
  auto row = products::get_product(db(), archived);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("archived"), 1);
  EXPECT_EQ(row->integer("active"), 0);
  EXPECT_FALSE(products::get_product(db(), 9999));
  EXPECT_EQ(products::get_product(db(), cabin)->integer("active"), 1);

  // Ticking active on an archived product does not bring it back into the lists.
  products::update_product(db(), archived, {.group_name = "Hytte", .model_name = "Arkiv"});
  row = products::get_product(db(), archived);
  EXPECT_EQ(row->integer("active"), 1);
  EXPECT_EQ(row->integer("archived"), 1);
  EXPECT_EQ(names(products::list_products(db(), "Hytte")), (Strings{"Fjellro", "Kvile"}));

  // Archiving or updating an unknown id neither throws nor inserts. The count of 5 is the five
  // products added above, the archived one included.
  products::archive_product(db(), 9999);
  products::update_product(db(), 9999, {.group_name = "Hus", .model_name = "X"});
  EXPECT_EQ(count(), 5);
}

TEST_F(Products, BulkPricesSetEveryPriceOrNone) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(add("Hus", "M" + std::to_string(i), "", "", "100"));
  // Builds one entry per product with prices 500 to 509, replacing the one at bad_index by the
  // given text. An index of -1 matches no entry, so the map is then valid throughout.
  auto price_map = [&](int bad_index, const std::string &bad) {
    std::vector<std::pair<std::string, std::string>> map;
    for (int i = 0; i < 10; ++i)
      map.emplace_back(std::to_string(ids[i]), i == bad_index ? bad : std::to_string(500 + i));
    return map;
  };

  // The fault is in the last entry, so nine valid prices come before it. If they were written one
  // by one without being undone, the check for 100 below would fail.
  EXPECT_EQ(validation_message([&] { products::bulk_update_prices(db(), price_map(9, "5,5 kr")); }),
            number_input::not_a_local_number_message("5,5 kr"));
  auto bad_id = price_map(-1, "");
  // The prices are all valid here and only the fourth id is not a number, which must stop the
  // whole batch just as a bad price does.
  bad_id[3].first = "x3";
  EXPECT_EQ(validation_message([&] { products::bulk_update_prices(db(), bad_id); }),
            "Ugyldig produkt-ID: «x3».");
  for (auto id : ids) EXPECT_EQ(price(id), 100.0);

  // Two entries that must be passed over without failing the batch: an empty price for the fifth
  // product, and an id that matches no row.
  auto map = price_map(4, "");
  map.emplace_back("987654", "12"); // no such product
  products::bulk_update_prices(db(), map);
  EXPECT_EQ(price(ids[0]), 500.0);
  EXPECT_EQ(price(ids[4]), 100.0); // an emptied field leaves the price alone
  EXPECT_EQ(price(ids[9]), 509.0);
  // Only the price changes in a bulk update, and the unknown id has not created a product.
  EXPECT_EQ(products::get_product(db(), ids[0])->text("name"), "M0");
  EXPECT_EQ(count(), 10);
}

// ---- CSV import ----------------------------------------------------------------------------

TEST_F(Products, ImportExampleGivesOneProductAndTwoErrorLines) {
  // The empty line takes no number. Lyngtun 124 is row 2, the line without a model row 3 and the
  // unreadable price row 4, although the last stands on the fifth line of the text.
  auto result = import("gruppe,modell,storrelse,pris\n"
                       "Hus,Lyngtun,124,2500000\n"
                       "\n"
                       "Hytte,,60,900000\n"
                       "Hus,Lyngtun,140,ca 3 mill\n");
  EXPECT_EQ(result.imported, 1);
  EXPECT_EQ(result.errors, (Strings{"Rad 3: gruppe og modell er påkrevd",
                                    "Rad 4: " + number_input::not_a_number_message("ca 3 mill")}));
  auto rows = products::list_products(db());
  // An ASSERT ends the test on a wrong size, so the indexing below never reaches past the end.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("name"), "Lyngtun 124");
  EXPECT_EQ(rows[0].real("unit_price"), 2500000.0);
  EXPECT_EQ(rows[0].text("currency"), "NOK");
  EXPECT_EQ(rows[0].text("group_name"), "Hus");
}

TEST_F(Products, ImportReadsEveryColumnInAnyOrder) {
  // The first three bytes are a UTF-8 byte order mark. Left in place it would become part of the
  // first column's name, and the EUR under valuta would not be found. The unknown column is
  // ignored, a quoted field may hold a comma or a line break, surplus fields are dropped, and a
  // record may stop before its last columns.
  auto result = import("\xEF\xBB\xBF"
                       "valuta,shingel,ukjent,leveranseform,pris,modell,gruppe,storrelse\r\n"
                       " EUR , 12000 ,x, Byggesett ,  1500.5 ,\"Lyngtun, ny\",Hus, 124 \r\n"
                       ",,,,,\"To\nlinjer\",Hytte,,ekstra,felt\r\n"
                       ",,,,,Kort,Hus\r\n");
  EXPECT_EQ(result.errors, Strings{});
  EXPECT_EQ(result.imported, 3);
  // The list is not in file order: Kort is the last record and comes first here.
  auto rows = products::list_products(db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("name"), "Kort");
  EXPECT_EQ(rows[1].text("name"), "Lyngtun, ny 124 - Byggesett");
  EXPECT_EQ(rows[1].text("currency"), "EUR");
  EXPECT_EQ(rows[1].real("unit_price"), 1500.5);
  EXPECT_EQ(rows[1].real("shingel_addon_price"), 12000.0);
  // This file has no column for cost or mark-up, so both stay NULL instead of becoming 0.
  EXPECT_TRUE(rows[1].is_null("cost_price"));
  EXPECT_TRUE(rows[1].is_null("markup_percent"));
  EXPECT_EQ(rows[2].text("model_name"), "To\nlinjer");
  // Empty fields give the same defaults as a form does: NOK, a price of 0 and no add-on.
  EXPECT_EQ(rows[2].text("currency"), "NOK");
  EXPECT_EQ(rows[2].real("unit_price"), 0.0);
  EXPECT_TRUE(rows[2].is_null("shingel_addon_price"));
}

TEST_F(Products, ImportRowFailuresAreNumberedByRecord) {
  // The header's letter case and blanks around its names do not matter, but the names themselves
  // must match. An empty first line is taken as a header without columns, so every later record,
  // the intended header included, lacks group and model. Further down an empty line is skipped,
  // while a line of blanks is a record and fails.
  struct Case {
    const char *name;
    // In a comma-separated file an unquoted 1,5 splits into the add-on 1 and a surplus field 5, so
    // that row passes. Quoted, it stays one field and is refused, as the comma is no decimal sign
    // there. Likewise a price of one blank fails and an empty one passes.
    std::string content;
    int imported;
    Strings errors;
  } cases[] = {
      {"capitals in the header", "Gruppe,MODELL\nHus,A\nHytte,B\n", 2, {}},
      {"blank before a column name", "gruppe, modell\nHus,A\n", 1, {}},
      {"a column name no column has",
       "gruppe,modellnavn\nHus,A\n",
       0,
       {"Rad 2: gruppe og modell er påkrevd"}},
      {"empty first line",
       "\ngruppe,modell\nHus,A\n",
       0,
       {"Rad 2: gruppe og modell er påkrevd", "Rad 3: gruppe og modell er påkrevd"}},
      {"a line of blanks counts",
       "gruppe,modell\nHus,A\n   \nHus,B\n",
       2,
       {"Rad 3: gruppe og modell er påkrevd"}},
      {"a price with a blank price field",
       "gruppe,modell,pris\nHus,A, \nHus,B,\n",
       1,
       {"Rad 2: " + number_input::not_a_number_message(" ")}},
      {"shingle with a decimal comma",
       "gruppe,modell,shingel\nHus,A,1,5\nHus,B,\"1,5\"\n",
       1,
       {"Rad 3: " + number_input::not_a_number_message("1,5")}},
      {"header only", "gruppe,modell,pris\r\n", 0, {}},
      {"empty file", "", 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the models A and B. Products left from the case before would be matched as
    // existing, and imported would come out too low.
    db::execute(db(), "DELETE FROM products"); // each file into an empty catalogue
    auto result = import(c.content);
    EXPECT_EQ(result.imported, c.imported);
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST_F(Products, FailingFifthOfTenRowsNamesRowSixAndKeepsTheOthers) {
  std::string csv = "gruppe,modell,pris\n";
  for (int i = 1; i <= 10; ++i)
    csv += "Hus,M" + std::to_string(i) + "," + (i == 5 ? "1,5" : "10") + "\n";
  // Quotes the fifth price so that it stays one field; bare, it would split and the row would
  // succeed with price 1. The first "1,5" in the text is that price, since the other prices are
  // all 10.
  csv.replace(csv.find("1,5"), 3, "\"1,5\"");
  auto result = import(csv);
  EXPECT_EQ(result.imported, 9);
  EXPECT_EQ(result.errors, Strings{"Rad 6: " + number_input::not_a_number_message("1,5")});

  // The same file again matches what it stored the first time: nothing is doubled.
  result = import(csv);
  // The nine stored rows are unchanged, which counts as neither imported nor updated, and the
  // fifth is refused again.
  EXPECT_EQ(result.imported, 0);
  EXPECT_EQ(result.updated, 0);
  EXPECT_EQ(count(), 9);
}

TEST_F(Products, ImportPlanTellsNewUpdatedUnchangedAndFailingRows) {
  auto same = add("Hytte", "Fjellro", "60", "Byggesett", "900000");
  auto cheaper = add("Hus", "Lyngtun", "124", "", "2500000");
  auto twin = add("Hus", "Lyngtun", "124", "", "2400000"); // doubled by an earlier import
  auto archived = add("Hus", "Gamle", "", "", "1");
  products::archive_product(db(), archived);
  using Kind = products::ImportRow::Kind;
  // With semicolons between fields the decimal comma is accepted, and a no-break space may
  // separate groups of digits as a blank does: the second row's price reads as 2450000.5. The
  // literal is broken after each \xA0 because a hex escape takes in all hex digits that follow it,
  // so "\xA0450" would be a single escape.
  auto plan = products::plan_import(db(), "gruppe;modell;storrelse;leveranseform;pris;shingel\r\n"
                                          "hytte;Fjellro;60;Byggesett;900 000;\r\n"
                                          "Hus;Lyngtun;124;;2\xC2\xA0"
                                          "450\xC2\xA0"
                                          "000,50;\r\n"
                                          "Hus;Gamle;;;5;\r\n"
                                          "anneks;Bod;;;1 000;\r\n"
                                          "Anneks;Bod;;;2 000;\r\n"
                                          "Hus;Ny;;;2,5,0;\r\n");
  ASSERT_EQ(plan.rows.size(), 6u);
  // The group is matched without regard to letter case: "hytte" becomes the stored "Hytte", the
  // spelling in the file is kept in written_group, and the row counts as unchanged.
  EXPECT_EQ(plan.rows[0].kind, Kind::unchanged);
  EXPECT_EQ(plan.rows[0].written_group, "hytte");
  EXPECT_EQ(plan.rows[0].values.group_name, "Hytte");
  EXPECT_EQ(plan.rows[0].product_ids, std::vector<std::int64_t>{same});
  EXPECT_EQ(plan.rows[1].kind, Kind::update);
  // Two products share this row's group, model and size. The old price shown is that of the first,
  // 2500000, but both ids are listed for the update.
  EXPECT_EQ(plan.rows[1].existing->unit_price, 2500000.0);
  EXPECT_EQ(plan.rows[1].values.unit_price, 2450000.5);
  EXPECT_EQ(plan.rows[1].product_ids, (std::vector<std::int64_t>{cheaper, twin}));
  EXPECT_EQ(plan.rows[2].kind, Kind::create); // archived products are not matched
  EXPECT_EQ(plan.rows[3].kind, Kind::create);
  // Empty because no known group was put in place of the one in the file; "anneks" is taken as
  // new.
  EXPECT_EQ(plan.rows[3].written_group, "");
  // The same product as the row before, once its group is taken as the one that row wrote.
  EXPECT_EQ(plan.rows[4].kind, Kind::error);
  EXPECT_EQ(plan.rows[4].written_group, "Anneks");
  // rows[3] is record 5, as the header is record 1 and rows[0] record 2. The repeated product is
  // refused, so it does not overwrite the price from that row.
  EXPECT_NE(plan.rows[4].message.find("rad 5"), std::string::npos) << plan.rows[4].message;
  EXPECT_EQ(plan.rows[5].kind, Kind::error);
  // The message must begin with the value as written: position 0 is required, not just any match.
  EXPECT_EQ(plan.rows[5].message.find("«2,5,0»"), 0u) << plan.rows[5].message;
  EXPECT_EQ((std::vector<int>{plan.creates, plan.updates, plan.unchanged, plan.errors}),
            (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(count(), 4); // planning stores nothing

  // Failing rows do not block the others. The plan counts one updated row, but the result counts
  // products, and that row writes to both twins, hence 2. The two new products bring the total
  // from 4 to 6.
  auto result = products::apply_import(db(), plan);
  EXPECT_EQ(result.imported, 2);
  EXPECT_EQ(result.updated, 2);
  EXPECT_EQ(result.errors.size(), 2u);
  EXPECT_EQ(price(cheaper), 2450000.5);
  EXPECT_EQ(price(twin), 2450000.5);
  EXPECT_EQ(price(same), 900000.0);
  EXPECT_EQ(count(), 6);
}

TEST_F(Products, ExportReadsBackAsTheSameCatalogue) {
  products::create_product(db(), {.group_name = "Hus",
                                  .model_name = "Lyngtun; \"ny\"",
                                  .size = "124",
                                  .delivery_form = "Nøkkelferdig",
                                  .unit_price = "2500000.5",
                                  .currency = "NOK",
                                  .shingel_addon_price = "45000"});
  // A price the forms no longer take, stored before they were bounded.
  auto huge = products::create_product(db(), {.group_name = "Hytte", .model_name = "=SUM(A1)"});
  db::execute(db(), "UPDATE products SET unit_price = 1e21 WHERE id = ?", {huge});
  // 0.1 has no exact binary form, so this row stays unchanged below only if the exported digits
  // read back as the same stored value.
  add("Hytte", "Fjellro", "60", "", "0.1");
  std::string csv = products::export_csv(db());
  // rfind with start position 0 can only match at the beginning, so this is a test for the prefix:
  // byte order mark, header and line end.
  EXPECT_EQ(
      csv.rfind("\xEF\xBB\xBFgruppe;modell;storrelse;leveranseform;pris;valuta;shingel\r\n", 0),
      0u);
  // A field holding a semicolon or a quote is put in quotes with inner quotes doubled, and the
  // price is written with a decimal comma.
  EXPECT_NE(csv.find("Hus;\"Lyngtun; \"\"ny\"\"\";124;Nøkkelferdig;2500000,5;NOK;45000\r\n"),
            std::string::npos)
      << csv;
  // The apostrophe keeps a spreadsheet from running the model name as a formula. The large price
  // is written out in digits, not with an exponent.
  EXPECT_NE(csv.find("Hytte;'=SUM(A1);;;1000000000000000000000;NOK;\r\n"), std::string::npos)
      << csv;
  // Three unchanged rows mean that reading undoes the quoting and the added apostrophe, and takes
  // a price above the forms' bound of 1 000 000 000.
  auto plan = products::plan_import(db(), csv);
  EXPECT_EQ(plan.unchanged, 3);
  EXPECT_EQ(plan.rows.size(), 3u);
}

TEST_F(Products, ImportRefusesAMissingFile) {
  // Both an absent file and one with an empty name give this message. The second call carries a
  // valid row, and the count of 0 shows that it is not stored.
  EXPECT_EQ(validation_message([&] { products::import_products_csv(db(), std::nullopt); }),
            "Velg en CSV-fil.");
  EXPECT_EQ(validation_message([&] { import("gruppe,modell\nHus,A\n", ""); }), "Velg en CSV-fil.");
  EXPECT_EQ(count(), 0);
}

// Headers as people write them, and files as Norwegian Excel saves plain "CSV" (Windows-1252):
// every row is read, with æ, ø and å where the file has them.
TEST_F(Products, ImportReadsHeadersInAnyCaseAndFilesThatAreNotUtf8AsWindows1252) {
  struct Case {
    const char *name;
    std::string content;
    // Expected value of the plan's flag: false when the content is valid UTF-8, true when it had
    // to be read in the other encoding. The bytes C0 80 are not allowed in UTF-8 and so are read
    // as À and €.
    bool windows_1252;
    Strings names; // the products, by name
  } cases[] = {
      {"UTF-8 header with ø and capitals",
       "Gruppe;Modell;Størrelse;Leveranseform;Pris\r\nHytte;Fjellrø;60;Nøkkelferdig;900 000\r\n",
       false, Strings{"Fjellrø 60 - Nøkkelferdig"}},
      {"Windows-1252 from Excel",
       "Gruppe;Modell;St\xF8rrelse;Pris\r\nHytte;Fjellr\xF8;60;900 000\r\n\xC6rlig "
       "hus;\xC5sen;124;1\r\n",
       true, Strings{"Fjellrø 60", "Åsen 124"}},
      {"not UTF-8: an overlong sequence is two Windows-1252 letters",
       "gruppe,modell\nHus,\xC0\x80\n", true, Strings{"À€"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    db::execute(db(), "DELETE FROM products");
    // Planning the same content first does not affect the import after it, since a plan writes
    // nothing.
    auto plan = products::plan_import(db(), c.content);
    EXPECT_EQ(plan.read_as_windows_1252, c.windows_1252);
    EXPECT_EQ(plan.errors, 0);
    auto result = import(c.content);
    EXPECT_EQ(result.errors, Strings{});
    auto rows = products::list_products(db());
    Strings got = names(rows);
    // Sorted here so that the expected names do not depend on the list's own order; by bytes, Å
    // comes after F.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names);
  }
  // The last case leaves a product behind, and at(0) must be the one imported next.
  db::execute(db(), "DELETE FROM products");
  import("Gruppe;Modell\r\n\xC6rlig hus;\xC5sen\r\n");
  EXPECT_EQ(products::list_products(db()).at(0).text("group_name"), "Ærlig hus");
}

TEST_F(Products, BareCarriageReturnStopsTheImportAfterTheRowsBeforeIt) {
  // The lone carriage return is in record 4. A and B before it are stored, while C, D and the
  // well-formed E after it are not, and a single error covers them all.
  auto result = import("gruppe,modell\nHus,A\nHus,B\nHus,C\rHus,D\nHus,E\n");
  EXPECT_EQ(result.imported, 2);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("Rad 4: ", 0), 0u);
  EXPECT_EQ(names(products::list_products(db())), (Strings{"A", "B"}));

  // With the carriage return in the header, reading stops at record 1 and nothing is imported.
  result = import("gruppe,modell\rHus,A\r");
  EXPECT_EQ(result.imported, 0);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("Rad 1: ", 0), 0u);
}
