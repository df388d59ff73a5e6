// The platform seam, on whichever system the test runs: Norwegian names survive the way to the
// system and back, and the file calls keep their promises.
#include "common/files.h"
#include "common/platform.h"
#include "tests/support/test_env.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace varnik;
namespace fs = std::filesystem;

namespace {

// GoogleTest makes a new fixture for each test, so each one starts with an empty folder of its
// own.
class Platform : public ::testing::Test {
protected:
  // Every file of these tests lies under a folder named as a Norwegian user might be.
  void SetUp() override {
    root = test::make_temp_dir("varnik-platform-");
    dir = root / platform::path_from_utf8("Åse Ødegård");
    fs::create_directory(dir);
  }
  // With an error_code, remove_all reports trouble without throwing, so a failed clean-up doesn't
  // fail the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
};

std::string read(const fs::path &path) { return files::read_file(path).value_or("(missing)"); }

} // namespace

TEST_F(Platform, NorwegianNamesReachTheSystemAndComeBackWhole) {
  const std::string name = "Tegning – Bø æøå ÆØÅ.pdf";
  fs::path path = dir / platform::path_from_utf8(name);
  files::write_file(path, "innhold");

  // Comparing the whole listing also proves that write_file left no other file in the folder.
  std::vector<std::string> listed;
  for (const auto &entry : fs::directory_iterator(dir))
    listed.push_back(platform::path_to_utf8(entry.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  std::string whole = platform::path_to_utf8(path);
  EXPECT_NE(whole.find("Åse Ødegård"), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with(name)) << whole;
  EXPECT_EQ(read(path), "innhold");

  std::FILE *file = platform::open_file(path, "ab");
  ASSERT_NE(file, nullptr);
  std::fputs(" mer", file);
  // fputs may leave the text in the stream's buffer, so the flush has to come while the file is
  // still open.
  EXPECT_TRUE(platform::flush_to_disk(file));
  std::fclose(file);
  EXPECT_EQ(read(path), "innhold mer");
}

TEST_F(Platform, EnvironmentTellsUnsetFromEmptyAndKeepsLetters) {
  const char *key = "VARNIK_PLATFORM_TEST";
  platform::set_environment(key, "C:\\Users\\Åse Ødegård\\AppData\\Local");
  EXPECT_EQ(platform::environment(key), "C:\\Users\\Åse Ødegård\\AppData\\Local");
  // An empty value is still a set variable; only nullptr removes it. Removing it last also leaves
  // nothing behind for later tests.
  platform::set_environment(key, "");
  EXPECT_EQ(platform::environment(key), "");
  platform::set_environment(key, nullptr);
  EXPECT_EQ(platform::environment(key), std::nullopt);
}

TEST_F(Platform, HardLinkNeverReplacesAnExistingName) {
  fs::path first = dir / "første", second = dir / "andre";
  platform::write_private_file(first, "en");
  std::error_code ec;
  platform::add_hard_link(first, second, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read(second), "en");

  fs::path other = dir / "tredje";
  platform::write_private_file(other, "tre");
  // Unlike a POSIX rename, which would replace the target, this must fail with file_exists and
  // leave "en" in place.
  platform::add_hard_link(other, second, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(read(second), "en");
}

TEST_F(Platform, ExchangedFoldersSwapTheirContents) {
  fs::path live = dir / "data", staging = dir / ".data-ny";
  fs::create_directory(live);
  fs::create_directory(staging);
  // Both files have the same name, so only their contents tell which folder ended up where.
  files::write_file(live / "varnik_crm.db", "gammel");
  files::write_file(staging / "varnik_crm.db", "ny");
  platform::exchange_folders(staging, live);
  EXPECT_EQ(read(live / "varnik_crm.db"), "ny");
  EXPECT_EQ(read(staging / "varnik_crm.db"), "gammel");
  // With one side missing the call throws, and live must still hold what the first exchange put
  // there.
  EXPECT_THROW(platform::exchange_folders(dir / "finnes-ikke", live), std::runtime_error);
  EXPECT_EQ(read(live / "varnik_crm.db"), "ny") << "a failed swap leaves both in place";
}

TEST_F(Platform, NewUniqueFilesAreEmptyAndDistinct) {
  // Same folder and prefix twice: the names must differ, and each file must already exist, since
  // read would give "(missing)" otherwise.
  fs::path a = platform::new_unique_file(dir, ".upload-");
  fs::path b = platform::new_unique_file(dir, ".upload-");
  EXPECT_NE(a, b);
  EXPECT_EQ(read(a), "");
  EXPECT_EQ(platform::path_to_utf8(a.filename()).rfind(".upload-", 0), 0u);
  EXPECT_THROW(platform::new_unique_file(dir / "finnes-ikke", "x"), std::runtime_error);
}

TEST_F(Platform, AccessChecksSeeMissingFilesAndWritableFolders) {
  fs::path file = dir / "fil";
  EXPECT_FALSE(platform::can_read_and_write(file));
  files::write_file(file, "x");
  EXPECT_TRUE(platform::can_read_and_write(file));
  EXPECT_TRUE(platform::can_write_in(dir));
  // Only "fil" may be here; a probe file left by can_write_in would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "the write check leaves nothing behind";
}

TEST(PlatformTime, UtcTimeReadsABrokenDownUtcTime) {
  struct Case {
    int year, month, day, hour, minute;
    std::time_t expected;
  };
  // The rows cover the epoch, a leap day and a time seven seconds below the 32-bit limit:
  // 2147483640 against 2147483647. The expected values hold whatever the local time zone.
  for (auto c : {Case{1970, 1, 1, 0, 0, 0}, Case{2024, 2, 29, 23, 59, 1709251140},
                 Case{2038, 1, 19, 3, 14, 2147483640}}) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so February 2024 is 124 and 1. Seconds
    // stay 0 from the initialisation.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    EXPECT_EQ(platform::utc_time(&tm), c.expected) << c.year;
  }
}

TEST(PlatformProcess, OwnPathNamesThisProgram) {
  auto own = platform::own_program_path();
  // ASSERT rather than EXPECT, as the lines below dereference the optional.
  ASSERT_TRUE(own);
  EXPECT_TRUE(fs::exists(*own));
  // Ties the test to its program's name: the built file must have "platform_test" in it.
  EXPECT_NE(platform::path_to_utf8(own->filename()).find("platform_test"), std::string::npos);
}
