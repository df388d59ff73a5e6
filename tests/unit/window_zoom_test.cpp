/*
 * Checks how the window's zoom level is stepped, read from window.ini and written back. The level
 * stays between 0.5 and 3.0, and 1.0 is the answer when nothing usable is stored. The file tests
 * work in a temporary folder of their own, which they remove at the end.
 */
#include "common/platform.h"
#include "launcher/window_zoom.h"
#include "tests/support/file_access.h"
#include "tests/support/test_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace varnik;
namespace fs = std::filesystem;

namespace {

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on disk before the next call reads it.
void write_file(const fs::path &file, const std::string &text) { std::ofstream(file) << text; }

std::string read_file(const fs::path &file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

} // namespace

TEST(WindowZoom, StepsStopAtTheEndsAndZeroResets) {
  EXPECT_DOUBLE_EQ(launcher::next_zoom(1.0, +1), 1.1);
  EXPECT_DOUBLE_EQ(launcher::next_zoom(1.0, -1), 0.9);
  EXPECT_DOUBLE_EQ(launcher::next_zoom(1.05, +1), 1.1); // a level between steps (Ctrl+wheel)
  EXPECT_DOUBLE_EQ(launcher::next_zoom(1.05, -1), 1.0);
  EXPECT_DOUBLE_EQ(launcher::next_zoom(3.0, +1), 3.0);
  EXPECT_DOUBLE_EQ(launcher::next_zoom(0.5, -1), 0.5);
  EXPECT_DOUBLE_EQ(launcher::next_zoom(2.5, 0), 1.0);
}

TEST(WindowZoom, ReadsTheKeptLevelOrFallsBackTo100) {
  fs::path dir = test::make_temp_dir();
  fs::path file = dir / "window.ini";
  // Only a zoom under [window] counts, so the 2.0 under [other] gives 1.0. Numbers out of range
  // are pulled to the nearest end, 9 to 3.0 and 0.1 to 0.5, whereas text that is no number falls
  // back to 1.0.
  struct Case {
    const char *text;
    double zoom;
  } cases[] = {
      {"[window]\nzoom=1.25\n", 1.25},
      {"[window]\r\nzoom = 1,50\r\n", 1.5}, // an earlier version's comma, Windows line ends
      {"[other]\nzoom=2.0\n[window]\nx=1\n", 1.0},
      {"[window]\nzoom=9\n", 3.0},
      {"[window]\nzoom=0.1\n", 0.5},
      {"[window]\nzoom=stor\n", 1.0},
      {"", 1.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    EXPECT_DOUBLE_EQ(launcher::read_zoom(file), c.zoom);
  }
  EXPECT_DOUBLE_EQ(launcher::read_zoom(dir / "missing.ini"), 1.0);
  fs::remove_all(dir);
}

TEST(WindowZoom, WritingKeepsTheFilesOtherLines) {
  fs::path dir = test::make_temp_dir();
  fs::path file = dir / "window.ini";
  // The second zoom, under [other], shows that only the key in [window] is replaced. Levels are
  // written with two decimals, so 1.1 becomes 1.10.
  write_file(file, "# kept\n[window]\nzoom=1.00\nwidth=1400\n[other]\nzoom=7\n");
  launcher::write_zoom(file, 1.1);
  EXPECT_EQ(read_file(file), "# kept\n[window]\nzoom=1.10\nwidth=1400\n[other]\nzoom=7\n");

  fs::path fresh =
      dir / platform::path_from_utf8("ny mappe æøå") / "window.ini"; // the folder is made
  launcher::write_zoom(fresh, 0.67);
  EXPECT_EQ(read_file(fresh), "[window]\nzoom=0.67\n");
  EXPECT_DOUBLE_EQ(launcher::read_zoom(fresh), 0.67);
  // The folder made for it is the user's alone, and no half-written file is left beside it.
  if (auto only = test::owner_only(fresh.parent_path())) EXPECT_TRUE(*only);
  // This time the file exists and is replaced; the count below must find window.ini and nothing
  // else in the folder.
  launcher::write_zoom(fresh, 1.25);
  EXPECT_EQ(read_file(fresh), "[window]\nzoom=1.25\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh.parent_path()), fs::directory_iterator()),
            1);
  fs::remove_all(dir);
}
