#pragma once
// The window's zoom level, the same on Linux and Windows: the steps Ctrl+plus and Ctrl+minus go
// through, and the level kept between runs in the window's settings file, an ini file whose
// [window] section holds "zoom=1.10".

#include <filesystem>

namespace varnik::launcher {

// next_zoom(now, step): the level one step larger (step +1) or smaller (-1) than now, within the
// steps from 50 % to 300 %; step 0 gives 100 %.
double next_zoom(double now, int step);

// read_zoom(file): the kept level, within the steps' range; 1.0 when the file or the value is
// missing or unreadable.
double read_zoom(const std::filesystem::path &file);

// write_zoom(file, zoom): keeps the level, leaving the file's other lines as they are; makes the
// file (and its folder) when missing. A failure is reported on stderr only: the zoom still works.
void write_zoom(const std::filesystem::path &file, double zoom);

} // namespace varnik::launcher
