#pragma once
// Result rows read by column name, bound parameters, and the few ways to run a statement.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace varnik::db {

namespace detail {
// Counts the connections open in the process, so that a restore can wait until none holds the
// database it moves (Windows renames no open file), and holds new ones off meanwhile.
class OpenConnectionCount {
protected:
  OpenConnectionCount();
  ~OpenConnectionCount();
  // A connection kept between requests belongs to no thread while it waits, and to the thread
  // that takes it next.
  void leave_thread();
  void join_thread();

private:
  std::thread::id thread_; // none while the connection waits between requests

public:
  OpenConnectionCount(const OpenConnectionCount &) = delete;
  OpenConnectionCount &operator=(const OpenConnectionCount &) = delete;
};
} // namespace detail

// A database connection: SQLite's, counted while it is open.
class Connection : private detail::OpenConnectionCount, public SQLite::Database {
public:
  using OpenConnectionCount::join_thread;
  using OpenConnectionCount::leave_thread;
  using SQLite::Database::Database;
};

// One column value of a result row.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// A result row whose columns are read by name; an absent column reads as null.
class Row {
public:
  Row() = default;
  // A row of a result whose column names are shared by all its rows: a result of thousands of
  // rows keeps one copy of them.
  explicit Row(std::shared_ptr<const std::vector<std::string>> names) : names_(std::move(names)) {
    values_.reserve(names_->size());
  }
  // add<T>(value): the value of the next column of the shared names, made in place.
  template <class T, class... Args> void add(Args &&...args) {
    values_.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
  }
  bool has(std::string_view name) const;
  bool is_null(std::string_view name) const;
  const Value &get(std::string_view name) const;
  // text: the value as text (numbers written out, null as empty text).
  std::string text(std::string_view name) const;
  // integer / real: the value as a number (text read as a number, null as 0).
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  // set: changes a column, or adds one at the end (this row then gets names of its own).
  void set(std::string_view name, Value value);
  std::size_t size() const { return values_.size(); }
  const std::string &name(std::size_t i) const { return (*names_)[i]; }
  const Value &value(std::size_t i) const { return values_[i]; }

private:
  const Value *find(std::string_view name) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// A bound parameter: null, a whole number, a real or a text.
struct Param {
  Value value;
  Param() = default;
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(int v) : value(static_cast<std::int64_t>(v)) {}
  Param(long v) : value(static_cast<std::int64_t>(v)) {}
  Param(long long v) : value(static_cast<std::int64_t>(v)) {}
  Param(double v) : value(v) {}
  Param(const char *v) : value(std::string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  template <class T> Param(const std::optional<T> &v) {
    if (v) *this = Param(*v);
  }
};

// query(db, sql, params): every result row. query_one: the first row, or no value.
Rows query(Connection &db, const std::string &sql, std::vector<Param> params = {});
std::optional<Row> query_one(Connection &db, const std::string &sql,
                             std::vector<Param> params = {});
// query_each(db, sql, params, each): every result row handed to each as it is read, so a result
// of thousands of rows is never held whole.
void query_each(Connection &db, const std::string &sql, std::vector<Param> params,
                const std::function<void(Row &)> &each);
// execute(db, sql, params): runs one statement; returns the number of changed rows.
int execute(Connection &db, const std::string &sql, std::vector<Param> params = {});
// last_insert_id(db): the rowid of the last insert on db.
std::int64_t last_insert_id(Connection &db);

} // namespace varnik::db
