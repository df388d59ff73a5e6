#pragma once
// Template data: a tree of texts, flags, lists and objects that page handlers build and the
// template engine reads. Kept free of the engine's own types so that only templates.cpp
// compiles the engine.

#include "storage/db.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace varnik::web {

class View {
public:
  enum class Kind { object, list, text, flag };

  View() = default; // an empty object
  View(std::string s) : kind_(Kind::text), text_(std::move(s)) {}
  View(const char *s) : kind_(Kind::text), text_(s) {}
  View(bool b) : kind_(Kind::flag), flag_(b) {}
  View(int v) : View(std::to_string(v)) {}
  View(long v) : View(std::to_string(v)) {}
  View(long long v) : View(std::to_string(v)) {}
  View(std::initializer_list<std::pair<const char *, View>> fields) {
    for (auto &f : fields) set(f.first, f.second);
  }
  // A row as an object: every column by name; null as a false flag (renders as nothing).
  explicit View(const db::Row &row);

  static View list() {
    View v;
    v.kind_ = Kind::list;
    return v;
  }
  static View list(const db::Rows &rows);

  View &set(const std::string &name, View value);
  View &push(View item);
  // get(name): the field of an object, or nullptr.
  const View *get(const std::string &name) const;

  Kind kind() const { return kind_; }
  const std::string &text() const { return text_; }
  bool flag() const { return flag_; }
  const std::vector<View> &items() const { return items_; }
  std::vector<View> &items() { return items_; }
  const std::vector<std::pair<std::string, View>> &fields() const { return fields_; }

private:
  Kind kind_ = Kind::object;
  std::string text_;
  bool flag_ = false;
  std::vector<View> items_;
  std::vector<std::pair<std::string, View>> fields_;
};

} // namespace varnik::web
