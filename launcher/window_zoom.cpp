#include "launcher/window_zoom.h"

#include "common/numbers.h"
#include "common/platform.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace varnik::launcher {
namespace fs = std::filesystem;
namespace {

constexpr std::array<double, 12> kZoomSteps{0.5,  0.67, 0.8,  0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

std::vector<std::string> read_lines(const fs::path &file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool is_section(const std::string &line) { return text::trim(line).starts_with('['); }
bool is_window_section(const std::string &line) { return text::trim(line) == "[window]"; }

// "zoom = …" (blanks around the key allowed).
bool is_zoom_line(const std::string &line) {
  auto eq = line.find('=');
  return eq != std::string::npos && text::trim(std::string_view(line).substr(0, eq)) == "zoom";
}

// The window's settings folder is the user's alone; the file is written beside the old one and
// renamed over it, so a crash or a full disk mid-write leaves the old file whole.
bool replace_file(const fs::path &file, const std::string &content) {
  std::error_code ec;
  if (fs::create_directories(file.parent_path(), ec)) platform::make_owner_only(file.parent_path());
  if (ec) return false;
  fs::path partial;
  try {
    partial = platform::new_unique_file(file.parent_path(), ".window-");
    std::FILE *out = platform::open_file(partial, "wb");
    bool written = out && std::fwrite(content.data(), 1, content.size(), out) == content.size();
    written = out && platform::flush_to_disk(out) && written;
    if (out) std::fclose(out);
    if (written) fs::rename(partial, file, ec);
    if (written && !ec) return true;
  } catch (const std::exception &) {
  }
  if (!partial.empty()) fs::remove(partial, ec);
  return false;
}

} // namespace

double next_zoom(double now, int step) {
  if (step > 0) {
    auto it = std::upper_bound(kZoomSteps.begin(), kZoomSteps.end(), now + 0.001);
    return it == kZoomSteps.end() ? kZoomSteps.back() : *it;
  }
  if (step < 0) {
    auto it = std::lower_bound(kZoomSteps.begin(), kZoomSteps.end(), now - 0.001);
    return it == kZoomSteps.begin() ? kZoomSteps.front() : *std::prev(it);
  }
  return 1.0;
}

// The level is written with a point whatever the user's number format. A comma is read too: an
// earlier version wrote the level in the user's format ("1,50" under Norwegian settings).
double read_zoom(const fs::path &file) {
  bool in_window = false;
  for (const auto &line : read_lines(file)) {
    if (is_section(line)) in_window = is_window_section(line);
    if (!in_window || !is_zoom_line(line)) continue;
    std::string value = text::trim(std::string_view(line).substr(line.find('=') + 1));
    std::replace(value.begin(), value.end(), ',', '.');
    auto zoom = numbers::parse_decimal(value);
    return zoom ? std::clamp(*zoom, kZoomSteps.front(), kZoomSteps.back()) : 1.0;
  }
  return 1.0;
}

void write_zoom(const fs::path &file, double zoom) {
  char number[16]; // "1.10", where the double would be 1.1000000000000001
  auto written = std::to_chars(number, number + sizeof number, zoom, std::chars_format::fixed, 2);
  std::string zoom_line = "zoom=" + std::string(number, written.ptr);

  std::vector<std::string> lines = read_lines(file);
  auto section = std::find_if(lines.begin(), lines.end(), is_window_section);
  if (section == lines.end()) {
    lines.push_back("[window]");
    lines.push_back(zoom_line);
  } else {
    auto end = std::find_if(section + 1, lines.end(), is_section);
    auto old = std::find_if(section + 1, end, is_zoom_line);
    if (old != end)
      *old = zoom_line;
    else
      lines.insert(end, zoom_line);
  }

  std::string content;
  for (const auto &line : lines) content += line + '\n';
  if (!replace_file(file, content))
    std::cerr << "varnik-crm: cannot keep the zoom level in " << platform::path_to_utf8(file)
              << std::endl;
}

} // namespace varnik::launcher
