// Rows of the long lists filled in without the template engine.
#include "web/row_template.h"

#include "web/templates.h"

#include <stdexcept>

namespace varnik::web::templates {

namespace {

using Part = RowTemplate::Part;

// The same characters the engine escapes, appended in place; runs without any are copied whole.
void append_escaped(std::string &out, std::string_view s) {
  while (!s.empty()) {
    // For "a<b" the first round appends "a" and "&lt;", and the second finds nothing special and
    // appends "b". When nothing is found, special is npos, and substr then takes all that is left.
    std::size_t special = s.find_first_of("&<>\"'");
    out.append(s.substr(0, special));
    if (special == std::string_view::npos) return;
    switch (s[special]) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    // Only the apostrophe can get here, as the search set has five characters; one added to the
    // set needs a case of its own.
    default: out += "&apos;"; break;
    }
    s.remove_prefix(special + 1);
  }
}

// Lives only while the RowTemplate constructor runs, since it refers to the caller's name and
// field list. The parts it returns own their text and hold field positions, so they outlive it.
// Nested parse calls share the position in at.
struct RowParser {
  const std::string &name;
  std::string_view source;
  const std::vector<std::string_view> &fields;
  std::size_t at = 0;

  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error("row template " + name + ": " + why);
  }

  // Turns a name into its position once, so that adding rows needs no lookup by name: with fields
  // id and name, "{{ name }}" gives 1.
  std::size_t field_index(std::string_view tag) const {
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == tag) return i;
    fail("unknown name {{" + std::string(tag) + "}}");
  }

  // Parts up to the end of the source, or up to {{/closing}} when closing is not empty.
  std::vector<Part> parse(std::string_view closing) {
    std::vector<Part> parts;
    while (at < source.size()) {
      std::size_t open = source.find("{{", at);
      if (open == std::string_view::npos) open = source.size();
      if (open > at)
        parts.push_back({Part::Kind::text, std::string(source.substr(at, open - at)), 0, {}});
      if (open == source.size()) break;
      bool triple = source.compare(open, 3, "{{{") == 0;
      // A triple tag must look for "}}}", or the search would stop at its first two braces and
      // leave the third in the text.
      std::size_t close = source.find(triple ? "}}}" : "}}", open);
      if (close == std::string_view::npos) fail("a tag is not closed");
      std::string_view tag =
          source.substr(open + (triple ? 3 : 2), close - open - (triple ? 3 : 2));
      at = close + (triple ? 3 : 2);
      if (triple) {
        parts.push_back({Part::Kind::raw, {}, field_index(tag), {}});
        continue;
      }
      char sigil = tag.empty() ? '\0' : tag.front();
      if (sigil == '/') {
        // Compared without trimming: "{{# name }}" opens a section, but only "{{/name}}" closes
        // it.
        if (tag.substr(1) != closing) fail("{{" + std::string(tag) + "}} closes nothing open");
        return parts;
      }
      if (sigil == '#' || sigil == '^') {
        Part section{sigil == '#' ? Part::Kind::section : Part::Kind::inverted,
                     {},
                     field_index(tag.substr(1)),
                     {}};
        // The inner call starts after the opening tag and leaves at just past the closing one, so
        // this loop goes on from there.
        section.inside = parse(fields[section.field]);
        parts.push_back(std::move(section));
        continue;
      }
      if (sigil == '!' || sigil == '>' || sigil == '&' || sigil == '=')
        fail("tag {{" + std::string(tag) + "}}");
      parts.push_back({Part::Kind::escaped, {}, field_index(tag), {}});
    }
    if (!closing.empty()) fail("{{#" + std::string(closing) + "}} is not closed");
    return parts;
  }
};

// Indexes values without a check: field_index gave positions within the field list, and add_row
// insists on the same count. Sections use the same values as their surroundings, so "{{#phone}}Tlf
// {{phone}}{{/phone}}" gives "Tlf 123" for "123" and nothing for an empty text.
void append_parts(std::string &out, const std::vector<Part> &parts,
                  const std::string_view *values) {
  for (const auto &part : parts) {
    switch (part.kind) {
    case Part::Kind::text: out += part.text; break;
    case Part::Kind::escaped: append_escaped(out, values[part.field]); break;
    case Part::Kind::raw: out += values[part.field]; break;
    case Part::Kind::section:
      if (!values[part.field].empty()) append_parts(out, part.inside, values);
      break;
    case Part::Kind::inverted:
      if (values[part.field].empty()) append_parts(out, part.inside, values);
      break;
    }
  }
}

} // namespace

RowTemplate::RowTemplate(const std::string &template_name,
                         const std::vector<std::string_view> &fields) {
  parts_ = RowParser{template_name, source(template_name), fields}.parse("");
  fields_ = fields.size();
}

void RowTemplate::add_row(std::initializer_list<std::string_view> values) {
  // Checked before anything is appended, so a wrong count leaves the rows so far unchanged.
  if (values.size() != fields_) throw std::logic_error("a row needs a text for every field");
  append_parts(html_, parts_, values.begin());
  // take_html does not reset this count: rows() covers every row added since construction.
  ++rows_;
}

} // namespace varnik::web::templates
