/*
 * Builds and searches the View tree: a database row becomes an object, a result set a list of such
 * objects.
 */
#include "web/view.h"

namespace varnik::web {

View::View(const db::Row &row) {
  fields_.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (std::holds_alternative<std::monostate>(row.value(i)))
      fields_.emplace_back(row.name(i), View(false));
    else
      fields_.emplace_back(row.name(i), View(row.text(row.name(i))));
  }
}

View View::list(const db::Rows &rows) {
  View v = list();
  v.items_.reserve(rows.size());
  for (const auto &row : rows) v.items_.emplace_back(row);
  return v;
}

View &View::set(const std::string &name, View value) {
  kind_ = Kind::object;
  // Fields stay in the order they were first set; a repeated name has its value replaced in place.
  for (auto &[n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(name, std::move(value));
  return *this;
}

View &View::push(View item) {
  kind_ = Kind::list;
  items_.push_back(std::move(item));
  return *this;
}

// The pointer leads into fields_, so a later set that adds a field can invalidate it.
const View *View::get(const std::string &name) const {
  for (const auto &[n, v] : fields_)
    if (n == name) return &v;
  return nullptr;
}

} // namespace varnik::web
