/*
 * Runs SQL statements with bound parameters and copies their results into rows that outlive the
 * statement. Parameters are bound first, the column names are read once, and each step then yields
 * a row sharing those names. The typed readers go through one lookup by name and convert whatever
 * type was stored, so a missing column and a null read alike.
 */
#include "storage/rows.h"

#include "common/numbers.h"

#include <charconv>
#include <sqlite3.h>

namespace varnik::db {
namespace {

void bind_params(SQLite::Statement &stmt, const std::vector<Param> &params) {
  // SQLite numbers parameters from 1, though result columns count from 0.
  int index = 1;
  for (const auto &p : params) {
    std::visit(
        [&](const auto &v) {
          using T = std::decay_t<decltype(v)>;
          // The one-argument bind stores NULL.
          if constexpr (std::is_same_v<T, std::monostate>)
            stmt.bind(index);
          else
            stmt.bind(index, v);
        },
        p.value);
    ++index;
  }
}

// The column names of a statement, read once for all its rows.
std::shared_ptr<const std::vector<std::string>> result_names(SQLite::Statement &stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = stmt.getColumnCount();
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names->emplace_back(stmt.getColumnName(i));
  return names;
}

Row read_row(SQLite::Statement &stmt,
             const std::shared_ptr<const std::vector<std::string>> &names) {
  Row row(names);
  for (int i = 0; i < static_cast<int>(names->size()); ++i) {
    SQLite::Column col = stmt.getColumn(i);
    // SQLite types each value, not the column, so one column may give different alternatives from
    // row to row.
    switch (col.getType()) {
    case SQLITE_INTEGER: row.add<std::int64_t>(col.getInt64()); break;
    case SQLITE_FLOAT: row.add<double>(col.getDouble()); break;
    case SQLITE_NULL: row.add<std::monostate>(); break;
    // Text and blobs both end here; passing the byte count keeps any zero bytes inside them.
    default: row.add<std::string>(col.getText(), static_cast<std::size_t>(col.getBytes())); break;
    }
  }
  return row;
}

} // namespace

const Value *Row::find(std::string_view name) const {
  // Bounded by the values, so a default-made row, which has no names, is never dereferenced. With
  // duplicate column names the first one wins.
  for (std::size_t i = 0; i < values_.size(); ++i)
    if ((*names_)[i] == name) return &values_[i];
  return nullptr;
}

bool Row::has(std::string_view name) const { return find(name) != nullptr; }

const Value &Row::get(std::string_view name) const {
  // Static, so that the reference handed out for a missing column stays valid.
  static const Value null_value;
  const Value *v = find(name);
  return v ? *v : null_value;
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::monostate>(get(name));
}

std::string Row::text(std::string_view name) const {
  const Value &v = get(name);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) {
    // Written like a REAL column reads back in SQLite (2500 as "2500.0"), but always in plain
    // digits: 3000000 as "3000000.0", not "3e+06".
    std::string out = numbers::plain_decimal(*d);
    // The "n" leaves "inf" and "nan" without a ".0".
    if (out.find_first_of(".n") == std::string::npos) out += ".0";
    return out;
  }
  return "";
}

std::int64_t Row::integer(std::string_view name) const {
  const Value &v = get(name);
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    // Reads the leading number only: "12 m" gives 12. Text that starts with a blank or a letter,
    // or a number too large, leaves 0.
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

double Row::real(std::string_view name) const {
  const Value &v = get(name);
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto s = std::get_if<std::string>(&v)) {
    double out = 0;
    // The decimal sign is a point whatever the locale, so "2,5" reads as 2.
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

void Row::set(std::string_view name, Value value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*names_)[i] == name) {
      values_[i] = std::move(value);
      return;
    }
  }
  // Other rows of the result may share these names, so they are copied before one is added;
  // growing them in place would leave those rows with more names than values.
  auto names = names_ ? std::make_shared<std::vector<std::string>>(*names_)
                      : std::make_shared<std::vector<std::string>>();
  names->emplace_back(name);
  names_ = std::move(names);
  values_.push_back(std::move(value));
}

void query_each(Connection &db, const std::string &sql, std::vector<Param> params,
                const std::function<void(Row &)> &each) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  auto names = result_names(stmt);
  while (stmt.executeStep()) {
    // A fresh row for each step, so the callback may change it or move it away.
    Row row = read_row(stmt, names);
    each(row);
  }
}

Rows query(Connection &db, const std::string &sql, std::vector<Param> params) {
  Rows rows;
  query_each(db, sql, std::move(params), [&](Row &row) { rows.push_back(std::move(row)); });
  return rows;
}

std::optional<Row> query_one(Connection &db, const std::string &sql, std::vector<Param> params) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  // Steps once only; further matches are not read, so the SQL must order them when it matters
  // which comes first.
  if (!stmt.executeStep()) return std::nullopt;
  return read_row(stmt, result_names(stmt));
}

int execute(Connection &db, const std::string &sql, std::vector<Param> params) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  // For statements without result rows: SQLiteCpp's exec throws when one comes back.
  return stmt.exec();
}

std::int64_t last_insert_id(Connection &db) { return db.getLastInsertRowid(); }

} // namespace varnik::db
