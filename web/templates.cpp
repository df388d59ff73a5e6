// The only translation unit that compiles the template engine.
#include "web/templates.h"

#include "common/files.h"
#include "common/text.h"
#include "web/filters.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <stdexcept>

namespace varnik::web::templates {
namespace mustache = kainjow::mustache;

namespace {

std::map<std::string, std::unique_ptr<mustache::mustache>> g_templates;
std::map<std::string, std::string, std::less<>> g_sources; // with partials inlined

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

namespace {

// The name a partial tag {{> name}} refers to: the template file name.html.
std::string partial_file(std::string_view tag) {
  std::string name = text::trim(std::string(tag));
  return name.ends_with(".html") ? name : name + ".html";
}

// source with every {{> name}} replaced by that template's own source, recursively. The engine
// would parse a partial again at every inclusion (for every row of a list); inlined once here,
// a page is compiled whole. A partial that includes itself, directly or not, is refused.
std::string inline_partials(const std::string &name, const std::string &source,
                            const std::map<std::string, std::string> &sources,
                            std::vector<std::string> &including) {
  if (std::find(including.begin(), including.end(), name) != including.end())
    throw std::runtime_error("template " + name + " includes itself");
  including.push_back(name);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = source.find("{{>", at);
    if (open == std::string::npos) break;
    std::size_t close = source.find("}}", open);
    if (close == std::string::npos)
      throw std::runtime_error("template " + name + ": a tag is not closed");
    std::string file = partial_file(std::string_view(source).substr(open + 3, close - open - 3));
    auto found = sources.find(file);
    if (found == sources.end())
      throw std::runtime_error("template " + name + ": no partial " + file);
    out.append(source, at, open - at);
    out += inline_partials(file, found->second, sources, including);
    at = close + 2;
  }
  out.append(source, at);
  including.pop_back();
  return out;
}

} // namespace

void load(const std::filesystem::path &folder) {
  g_templates.clear();
  g_sources.clear();
  std::map<std::string, std::string> sources;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html") continue;
    auto source = files::read_file(entry.path());
    if (!source) throw std::runtime_error("cannot read template " + entry.path().string());
    sources[entry.path().filename().string()] = std::move(*source);
  }
  for (const auto &[name, raw] : sources) {
    std::vector<std::string> including;
    std::string source = inline_partials(name, raw, sources, including);
    auto compiled = std::make_unique<mustache::mustache>(source);
    if (!compiled->is_valid())
      throw std::runtime_error("template " + name + ": " + compiled->error_message());
    g_templates[name] = std::move(compiled);
    g_sources[name] = std::move(source);
  }
}

std::string_view source(const std::string &name) {
  auto it = g_sources.find(name);
  if (it == g_sources.end()) throw std::runtime_error("unknown template " + name);
  return it->second;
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

} // namespace varnik::web::templates
