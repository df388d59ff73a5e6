#pragma once
// Rows of the long lists, filled in from a loaded template without the template engine.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnik::web::templates {

// One row of a long list, filled in without the engine: with thousands of rows, page data for
// every row and the engine's lookups cost more than reading the rows. The row's template uses
// only {{name}} (escaped), {{{name}}} (as it stands), and {{#name}}…{{/name}} /
// {{^name}}…{{/name}}, shown when the text is not empty / empty. Every name must be one of
// `fields`.
class RowTemplate {
public:
  // Compiles the loaded template; throws std::runtime_error for an unknown template, a name
  // outside `fields` or a tag this subset does not have.
  RowTemplate(const std::string &template_name, const std::vector<std::string_view> &fields);
  // add_row(values): the row with values[i] as the text of fields[i], after the rows so far.
  void add_row(std::initializer_list<std::string_view> values);
  std::size_t rows() const { return rows_; }
  // reserve(bytes): room for that much HTML, so a long list is not copied as it grows.
  void reserve(std::size_t bytes) { html_.reserve(bytes); }
  // take_html(): the rows so far, leaving none.
  std::string take_html() { return std::exchange(html_, std::string()); }

  struct Part {
    enum class Kind { text, escaped, raw, section, inverted } kind;
    std::string text;         // kind text
    std::size_t field = 0;    // the others
    std::vector<Part> inside; // section and inverted
  };

private:
  std::vector<Part> parts_;
  std::size_t fields_ = 0;
  std::string html_;
  std::size_t rows_ = 0;
};

} // namespace varnik::web::templates
