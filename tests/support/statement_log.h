#pragma once
// The statements a connection runs while a StatementLog watches it, with their bound values
// written in, and how SQLite reads each one: a test can then say that a page of a long list is
// read from an index instead of the whole table.

#include "storage/db.h"

#include <sqlite3.h>
#include <string>
#include <vector>

namespace varnik::test {

class StatementLog {
public:
  explicit StatementLog(db::Connection &db) : db_(db) {
    sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { stop(); }
  StatementLog(const StatementLog &) = delete;
  StatementLog &operator=(const StatementLog &) = delete;

  void stop() { sqlite3_trace_v2(db_.getHandle(), 0, nullptr, nullptr); }

  // plan_lines(): the EXPLAIN QUERY PLAN lines of every statement run so far that reads `table`
  // (as its name appears in the statement), each line after its statement.
  std::vector<std::string> plan_lines(const std::string &table) {
    stop();
    std::vector<std::string> lines;
    for (const auto &sql : statements_) {
      if (sql.find(table) == std::string::npos) continue;
      lines.push_back("-- " + sql);
      db::query_each(db_, "EXPLAIN QUERY PLAN " + sql, {},
                     [&](db::Row &row) { lines.push_back(row.text("detail")); });
    }
    return lines;
  }

private:
  static int on_statement(unsigned, void *self, void *statement, void *) {
    auto *log = static_cast<StatementLog *>(self);
    char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
    // Triggers show as comments; the statements of the search index's own tables are its own.
    if (sql && std::string(sql).rfind("--", 0) != 0) log->statements_.emplace_back(sql);
    sqlite3_free(sql);
    return 0;
  }

  db::Connection &db_;
  std::vector<std::string> statements_;
};

} // namespace varnik::test
