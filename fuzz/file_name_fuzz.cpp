// The reduction of an uploaded file's name on any bytes: the result is one plain component
// (ASCII letters, digits, "-", "_", "."), no dot at either end, no device name, within the length
// bound, and reducing it again changes nothing. The extension reader gives a lower-case ".ext"
// or nothing.
#include "check.h"
#include "services/attachments.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace varnik;

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Windows opens these as devices whatever follows their first dot.
bool names_a_device(const std::string &name) {
  std::string stem = name.substr(0, name.find('.'));
  for (char &c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char *>(data), size);

  std::string reduced = attachments::safe_file_name(name);
  FUZZ_CHECK(reduced.size() <= attachments::kMaxSafeNameBytes);
  for (char c : reduced) FUZZ_CHECK(is_plain(c));
  if (!reduced.empty()) {
    FUZZ_CHECK(reduced.front() != '.' && reduced.back() != '.');
    FUZZ_CHECK(!names_a_device(reduced));
  }
  FUZZ_CHECK(attachments::safe_file_name(reduced) == reduced);

  std::string extension = attachments::file_extension(name);
  if (!extension.empty()) {
    FUZZ_CHECK(extension[0] == '.');
    for (char c : extension) FUZZ_CHECK(c != '/' && c != '\\' && !(c >= 'A' && c <= 'Z'));
  }
  return 0;
}
