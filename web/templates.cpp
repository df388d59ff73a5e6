// The only translation unit that compiles the template engine.
#include "web/templates.h"

#include "common/files.h"
#include "common/text.h"
#include "web/filters.h"

#include <kainjow/mustache.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace varnik::web::templates {
namespace mustache = kainjow::mustache;

namespace {

std::map<std::string, std::unique_ptr<mustache::mustache>> g_templates;
std::map<std::string, std::string, std::less<>> g_sources; // for RowTemplate

// The page's data as the engine sees it, read straight from the View. Converting the whole View
// into the engine's own data first costs a hash map per row and a copy of every text, most of it
// never shown, and as much again to free it; on a list of thousands of rows that conversion was
// most of the page's time. Here a value is made for the engine only when a tag looks it up.
//
// The engine pushes the value of a section (or each item of a list) back onto the context before
// rendering what is inside it. Objects and list items are therefore handed out as "true"
// placeholders whose addresses map back to their View; lookups under them read the View.
class ViewContext : public mustache::basic_context<std::string> {
public:
  ViewContext(const View &root, const mustache::data &filters) {
    stack_.push_back({nullptr, &filters});
    stack_.push_back({&root, nullptr});
  }

  void push(const mustache::data *data) override {
    stack_.push_back(entry_for(data));
    pin(data, true);
  }
  void pop() override {
    if (!stack_.back().view) pin(stack_.back().data, false);
    stack_.pop_back();
  }

  const mustache::data *get(const std::string &name) const override {
    if (name == ".") {
      const Entry &top = stack_.back();
      return top.view ? value_of(*top.view) : top.data;
    }
    if (name.find('.') == std::string::npos) {
      for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
        if (auto found = lookup(*it, name)) return found;
      return nullptr;
    }
    // a.b: the first context from the top in which the whole path resolves.
    std::vector<std::string> names;
    for (std::size_t start = 0;;) {
      auto dot = name.find('.', start);
      names.push_back(name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      Entry at = *it;
      const mustache::data *found = nullptr;
      for (const auto &n : names) {
        found = lookup(at, n);
        if (!found) break;
        at = entry_for(found);
      }
      if (found) return found;
    }
    return nullptr;
  }

  const mustache::data *get_partial(const std::string &) const override { return nullptr; }

private:
  // A context level: a View, or a value of the engine's own (a text, a flag, the filters).
  struct Entry {
    const View *view;
    const mustache::data *data;
  };
  // `count` placeholders in a row, standing for the Views from `first` on.
  struct Placeholders {
    std::size_t count;
    const View *first;
  };

  const mustache::data *lookup(const Entry &at, const std::string &name) const {
    if (!at.view) return at.data->get(name);
    if (at.view->kind() != View::Kind::object) return nullptr;
    const View *field = at.view->get(name);
    return field ? value_of(*field) : nullptr;
  }

  const mustache::data *value_of(const View &view) const {
    static const mustache::data yes(true), no(false), empty_list(mustache::data::type::list);
    switch (view.kind()) {
    case View::Kind::text: return text_value(view.text());
    case View::Kind::flag: return view.flag() ? &yes : &no;
    case View::Kind::list: {
      if (view.items().empty()) return &empty_list;
      auto &list = made_.emplace_back(mustache::data::type::list);
      // The list's vector is owned by `list` and never shared; reserved so that the placeholders
      // stay where the map says they are.
      auto &items = const_cast<mustache::list &>(list.list_value());
      items.reserve(view.items().size());
      for (std::size_t i = 0; i < view.items().size(); ++i) items.emplace_back(true);
      placeholders_[&items.front()] = {items.size(), &view.items().front()};
      return &list;
    }
    case View::Kind::object: break;
    }
    auto &placeholder = made_.emplace_back(true);
    placeholders_[&placeholder] = {1, &view};
    return &placeholder;
  }

  // A text is needed only until the engine has written it, unless the engine pushes it as a
  // section's context; so a few slots are reused for all texts, skipping the pushed ones.
  // Made afresh for each tag, the texts of a long list would weigh as much as the page.
  const mustache::data *text_value(const std::string &text) const {
    for (std::size_t tried = 0; tried < texts_.size(); ++tried) {
      TextSlot &slot = texts_[next_text_++ % texts_.size()];
      if (slot.pushed) continue;
      slot.value = mustache::data(text);
      return &slot.value;
    }
    return &texts_.emplace_back(TextSlot{mustache::data(text), false}).value;
  }

  void pin(const mustache::data *data, bool pushed) {
    for (auto &slot : texts_)
      if (&slot.value == data) slot.pushed = pushed;
  }

  Entry entry_for(const mustache::data *data) const {
    auto it = placeholders_.upper_bound(data);
    if (it != placeholders_.begin()) {
      --it;
      const mustache::data *first = it->first;
      if (std::less<>{}(data, first + it->second.count))
        return {it->second.first + (data - first), nullptr};
    }
    return {nullptr, data};
  }

  std::vector<Entry> stack_; // the innermost context last
  struct TextSlot {
    mustache::data value;
    bool pushed;
  };
  mutable std::deque<TextSlot> texts_; // a deque keeps the slots' addresses as it grows
  mutable std::size_t next_text_ = 0;
  mutable std::deque<mustache::data> made_; // lists and placeholders handed out
  mutable std::map<const mustache::data *, Placeholders, std::less<>> placeholders_;
};

// Collects the engine's output in one string (its own render() goes through an ostringstream).
struct Output {
  std::string text;
  Output &operator<<(const std::string &part) {
    text += part;
    return *this;
  }
};

// The enclosed section is rendered escaped first; both filters only ever shorten or reformat
// that text into digits, spaces, commas and points, so their output needs no further escaping.
std::string unescape_entities(std::string s) {
  s = text::replace_all(std::move(s), "&lt;", "<");
  s = text::replace_all(std::move(s), "&gt;", ">");
  s = text::replace_all(std::move(s), "&quot;", "\"");
  s = text::replace_all(std::move(s), "&#39;", "'");
  s = text::replace_all(std::move(s), "&apos;", "'");
  return text::replace_all(std::move(s), "&amp;", "&");
}

template <class Filter> mustache::data filter_lambda(Filter filter) {
  return mustache::lambda2{[filter](const std::string &section, const mustache::renderer &render) {
    std::string raw = unescape_entities(render(section, false));
    return text::html_escape(filter(raw));
  }};
}

} // namespace

void load(const std::filesystem::path &folder) {
  g_templates.clear();
  g_sources.clear();
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html") continue;
    auto source = files::read_file(entry.path());
    if (!source) throw std::runtime_error("cannot read template " + entry.path().string());
    auto compiled = std::make_unique<mustache::mustache>(*source);
    if (!compiled->is_valid())
      throw std::runtime_error("template " + entry.path().filename().string() + ": " +
                               compiled->error_message());
    g_templates[entry.path().filename().string()] = std::move(compiled);
    g_sources[entry.path().filename().string()] = std::move(*source);
  }
}

bool exists(const std::string &name) { return g_templates.count(name) > 0; }

std::string render(const std::string &name, const View &data) {
  auto it = g_templates.find(name);
  if (it == g_templates.end()) throw std::runtime_error("unknown template " + name);
  static const mustache::data filters = [] {
    mustache::data d;
    d.set("nok", filter_lambda([](const std::string &s) { return nok(s); }));
    d.set("kortdato", filter_lambda([](const std::string &s) { return kortdato(s); }));
    return d;
  }();
  ViewContext context(data, filters);
  Output out;
  it->second->render(context, out);
  if (!it->second->is_valid())
    throw std::runtime_error("template " + name + ": " + it->second->error_message());
  return std::move(out.text);
}

// ---- RowTemplate ---------------------------------------------------------------------------

namespace {

using Part = RowTemplate::Part;

// The same characters the engine escapes, appended in place; runs without any are copied whole.
void append_escaped(std::string &out, std::string_view s) {
  while (!s.empty()) {
    std::size_t special = s.find_first_of("&<>\"'");
    out.append(s.substr(0, special));
    if (special == std::string_view::npos) return;
    switch (s[special]) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += "&apos;"; break;
    }
    s.remove_prefix(special + 1);
  }
}

struct RowParser {
  const std::string &name;
  std::string_view source;
  const std::vector<std::string_view> &fields;
  std::size_t at = 0;

  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error("row template " + name + ": " + why);
  }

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
      if (open > at) parts.push_back({Part::Kind::text, std::string(source.substr(at, open - at)), 0, {}});
      if (open == source.size()) break;
      bool triple = source.compare(open, 3, "{{{") == 0;
      std::size_t close = source.find(triple ? "}}}" : "}}", open);
      if (close == std::string_view::npos) fail("a tag is not closed");
      std::string_view tag = source.substr(open + (triple ? 3 : 2), close - open - (triple ? 3 : 2));
      at = close + (triple ? 3 : 2);
      if (triple) {
        parts.push_back({Part::Kind::raw, {}, field_index(tag), {}});
        continue;
      }
      char sigil = tag.empty() ? '\0' : tag.front();
      if (sigil == '/') {
        if (tag.substr(1) != closing) fail("{{" + std::string(tag) + "}} closes nothing open");
        return parts;
      }
      if (sigil == '#' || sigil == '^') {
        Part section{sigil == '#' ? Part::Kind::section : Part::Kind::inverted, {},
                     field_index(tag.substr(1)), {}};
        section.inside = parse(fields[section.field]);
        parts.push_back(std::move(section));
        continue;
      }
      if (sigil == '!' || sigil == '>' || sigil == '&' || sigil == '=') fail("tag {{" + std::string(tag) + "}}");
      parts.push_back({Part::Kind::escaped, {}, field_index(tag), {}});
    }
    if (!closing.empty()) fail("{{#" + std::string(closing) + "}} is not closed");
    return parts;
  }
};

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
  auto it = g_sources.find(template_name);
  if (it == g_sources.end()) throw std::runtime_error("unknown template " + template_name);
  parts_ = RowParser{template_name, it->second, fields}.parse("");
  fields_ = fields.size();
}

void RowTemplate::add_row(std::initializer_list<std::string_view> values) {
  if (values.size() != fields_) throw std::logic_error("a row needs a text for every field");
  append_parts(html_, parts_, values.begin());
  ++rows_;
}

} // namespace varnik::web::templates
