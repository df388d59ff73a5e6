#include "tests/support/test_env.h"

#include "services/setup.h"
#include "storage/db.h"

#include <cstdlib>

namespace varnik::test {

std::filesystem::path make_temp_dir(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void DataDirTest::SetUp() {
  dir = make_temp_dir();
  db::use_data_dir(dir);
  setup::init_data();
}

void DataDirTest::TearDown() {
  db::close_db();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

} // namespace varnik::test
