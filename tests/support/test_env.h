#pragma once
// A fresh data folder for each test, initialised like a first start.

#include <filesystem>
#include <gtest/gtest.h>

namespace varnik::test {

// make_temp_dir(): a new empty folder under the system's temporary folder.
std::filesystem::path make_temp_dir(const std::string &prefix = "varnik-test-");

// remove_data_dir(dir): closes this thread's and the kept database connections (Windows will not
// remove a file that is open) and removes the folder.
void remove_data_dir(const std::filesystem::path &dir);

// A test whose data folder is new and initialised; removed afterwards.
class DataDirTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir;
};

} // namespace varnik::test
