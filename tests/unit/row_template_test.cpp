#include "web/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using varnik::web::View;
namespace templates = varnik::web::templates;

namespace {

class RowTemplates : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("row_templates_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    write("row.html", "<tr title=\"{{a}}\"><td>{{ a }}</td>{{{b}}}"
                      "{{#c}}<em>{{c}}</em>{{/c}}{{^c}}<span>–</span>{{/c}}</tr>\n");
    write("unknown_name.html", "{{a}}{{nope}}");
    write("partial.html", "{{> other}}");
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
    data.set("c", c.c.empty() ? View(false) : View(c.c));
    engine += templates::render("row.html", data);
  }
  std::string rows = row.take_html();
  EXPECT_EQ(rows, engine);
  EXPECT_NE(rows.find("&lt;AS&gt;"), std::string::npos);
  EXPECT_NE(rows.find("<b>rå</b>"), std::string::npos);
}

TEST_F(RowTemplates, RefusesWhatItCannotFillIn) {
  for (const char *name :
       {"unknown_name.html", "partial.html", "missing.html"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(templates::RowTemplate(name, {"a", "b"}), std::runtime_error);
  }
}

} // namespace
