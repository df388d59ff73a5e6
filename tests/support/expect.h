#pragma once
// Checks shared by the tests: an error with its exact message, text in a page, rows in a table.

#include "storage/db.h"

#include <gtest/gtest.h>
#include <string>

// EXPECT_THROW_MSG(statement, type, message): statement throws `type` whose what() is exactly
// `message`; names the statement when it throws nothing or something else.
#define EXPECT_THROW_MSG(statement, type, message)                                                 \
  do {                                                                                             \
    try {                                                                                          \
      statement;                                                                                   \
      ADD_FAILURE() << #statement " threw nothing";                                                \
    } catch (const type &thrown_) {                                                                \
      EXPECT_EQ(std::string(thrown_.what()), std::string(message));                                \
    }                                                                                              \
  } while (false)

namespace varnik::test {

// contains(body, text): true when text appears in body.
inline bool contains(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

// count_rows(db, table): the number of rows in table (a name of ours, never user input).
inline std::int64_t count_rows(db::Connection &db, const std::string &table) {
  return db::query_one(db, "SELECT COUNT(*) AS n FROM " + table)->integer("n");
}

} // namespace varnik::test
