// The only translation unit that compiles the template engine.
#include "web/templates.h"

#include "common/files.h"
#include "common/text.h"
#include "web/filters.h"

#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <stdexcept>

namespace varnik::web::templates {
namespace mustache = kainjow::mustache;

namespace {

std::map<std::string, std::unique_ptr<mustache::mustache>> g_templates;

mustache::data to_data(const View &view) {
  switch (view.kind()) {
  case View::Kind::text: return mustache::data(view.text());
  case View::Kind::flag: return mustache::data(view.flag());
  case View::Kind::list: {
    mustache::data list{mustache::data::type::list};
    for (const auto &item : view.items()) list.push_back(to_data(item));
    return list;
  }
  case View::Kind::object: break;
  }
  mustache::data object;
  for (const auto &[name, value] : view.fields()) object.set(name, to_data(value));
  return object;
}

// The enclosed section is rendered escaped first; both filters only ever shorten or reformat
// that text into digits, spaces, commas and points, so their output needs no further escaping.
std::string unescape_entities(std::string s) {
  s = text::replace_all(std::move(s), "&lt;", "<");
  s = text::replace_all(std::move(s), "&gt;", ">");
  s = text::replace_all(std::move(s), "&quot;", "\"");
  s = text::replace_all(std::move(s), "&#39;", "'");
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
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".html") continue;
    auto source = files::read_file(entry.path());
    if (!source) throw std::runtime_error("cannot read template " + entry.path().string());
    auto compiled = std::make_unique<mustache::mustache>(*source);
    if (!compiled->is_valid())
      throw std::runtime_error("template " + entry.path().filename().string() + ": " +
                               compiled->error_message());
    g_templates[entry.path().filename().string()] = std::move(compiled);
  }
}

bool exists(const std::string &name) { return g_templates.count(name) > 0; }

std::string render(const std::string &name, const View &data) {
  auto it = g_templates.find(name);
  if (it == g_templates.end()) throw std::runtime_error("unknown template " + name);
  mustache::data root = to_data(data);
  root.set("nok", filter_lambda([](const std::string &s) { return nok(s); }));
  root.set("kortdato", filter_lambda([](const std::string &s) { return kortdato(s); }));
  std::string out = it->second->render(root);
  if (!it->second->is_valid())
    throw std::runtime_error("template " + name + ": " + it->second->error_message());
  return out;
}

} // namespace varnik::web::templates
