/*
 * Writes small templates to a temporary folder, loads them and compares the rendered text. After
 * templates::load has read the folder, templates are reached by file name alone, so the files must
 * be written and loaded before a row or page uses them. Rows filled from a plain list of values
 * are held against the full engine's output for the same data, and partials are checked through
 * whole pages.
 */
#include "web/row_template.h"
#include "web/templates.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using varnik::web::View;
namespace templates = varnik::web::templates;

namespace {

class RowTemplates : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("row_templates_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // The row holds an escaped value in an attribute and in text, an unescaped one, and a section
    // with its inverse, so an empty c must give the span and not the em.
    write("row.html", "<tr title=\"{{a}}\"><td>{{ a }}</td>{{{b}}}"
                      "{{#c}}<em>{{c}}</em>{{/c}}{{^c}}<span>–</span>{{/c}}</tr>\n");
    write("unknown_name.html", "{{a}}{{nope}}");
    write("partial.html", "{{> other}}");
    write("other.html", "{{nope}}");
    templates::load(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  void write(const std::string &name, const std::string &text) {
    std::ofstream(folder_ / name) << text;
  }
  fs::path folder_;
};

// A row must read exactly as the engine would render it from page data.
TEST_F(RowTemplates, RowsReadAsTheEngineRendersThem) {
  templates::RowTemplate row("row.html", {"a", "b", "c"});
  struct Case {
    std::string a, b, c;
  } cases[] = {
      {"Ærlig & Sønn <AS>", "<b>rå</b>", "12.03.2024"},
      {"\"sitat\" og 'enkel'", "", ""},
      {"", "", "x"},
  };
  std::string engine;
  for (const auto &c : cases) {
    row.add_row({c.a, c.b, c.c});
    View data{{"a", c.a}, {"b", c.b}};
    // The engine is given false for an empty c to make it take the inverted section; the row gets
    // the bare empty string and must choose the same branch itself.
    data.set("c", c.c.empty() ? View(false) : View(c.c));
    engine += templates::render("row.html", data);
  }
  std::string rows = row.take_html();
  EXPECT_EQ(rows, engine);
  EXPECT_NE(rows.find("&lt;AS&gt;"), std::string::npos);
  EXPECT_NE(rows.find("<b>rå</b>"), std::string::npos);
}

TEST_F(RowTemplates, RefusesWhatItCannotFillIn) {
  // Loading accepted the first two files, so the refusal has to come from the constructor.
  for (const char *name : {"unknown_name.html", "partial.html", "missing.html"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(templates::RowTemplate(name, {"a", "b"}), std::runtime_error);
  }
}

TEST(TemplatePartials, AreInlinedAndMayNotIncludeThemselves) {
  auto folder = fs::temp_directory_path() / ("partials_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto write = [&](const std::string &name, const std::string &text) {
    std::ofstream(folder / name) << text;
  };
  write("page.html", "<ul>{{#items}}{{> _item}}{{/items}}</ul>");
  write("_item.html", "<li>{{name}}{{> _mark.html }}</li>");
  write("_mark.html", "!");
  templates::load(folder);
  View items = View::list();
  items.push(View{{"name", "Ærlig & Sønn"}});
  items.push(View{{"name", "Bø"}});
  EXPECT_EQ(templates::render("page.html", View{{"items", items}}),
            "<ul><li>Ærlig &amp; Sønn!</li><li>Bø!</li></ul>");

  // _item includes _mark, which now includes _item: a loop through two files, which load must end
  // with an exception.
  write("_mark.html", "{{> _item}}");
  EXPECT_THROW(templates::load(folder), std::runtime_error);
  write("_mark.html", "{{> _missing}}");
  EXPECT_THROW(templates::load(folder), std::runtime_error);
  fs::remove_all(folder);
}

} // namespace
