/*
 * Gives each test a data folder of its own: set-up makes the folder, points the database layer at
 * it and only then initialises it, and tear-down closes connections before deleting.
 */
#include "tests/support/test_env.h"

#include "common/encoding.h"
#include "services/setup.h"
#include "storage/db.h"

#include <cstdlib>

namespace varnik::test {

std::filesystem::path make_temp_dir(const std::string &prefix) {
  // A folder of our own: create_directory says false when the name was taken.
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / (prefix + encoding::hex(encoding::random_bytes(6)));
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

void DataDirTest::SetUp() {
  dir = make_temp_dir();
  db::use_data_dir(dir);
  setup::init_data();
}

void remove_data_dir(const std::filesystem::path &dir) {
  db::close_db();
  db::forget_kept_connections();
  // With an error_code, remove_all reports failure instead of throwing, so a folder that cannot be
  // removed does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void DataDirTest::TearDown() { remove_data_dir(dir); }

} // namespace varnik::test
