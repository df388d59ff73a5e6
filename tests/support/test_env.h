#pragma once
// A fresh data folder for each test, initialised like a first start.

#include <filesystem>
#include <gtest/gtest.h>

namespace varnik::test {

// make_temp_dir(): a new empty folder under the system's temporary folder.
std::filesystem::path make_temp_dir(const std::string &prefix = "varnik-test-");

// A test whose data folder is new and initialised; removed afterwards.
class DataDirTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir;
};

} // namespace varnik::test
