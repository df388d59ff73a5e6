#include "services/import_file.h"

#include "common/text.h"
#include "services/csv_writer.h"

namespace varnik::import_file {

ImportText import_text(std::string_view content) {
  if (text::is_valid_utf8(content)) return {std::string(content), false};
  // Not UTF-8: most likely a spreadsheet's plain "CSV", which Norwegian Excel writes in
  // Windows-1252. Every byte means something there, so the file is read whole.
  return {text::from_windows_1252(content), true};
}

std::string column_key(std::string_view name) {
  std::string key = text::lower(text::trim(name));
  key = text::replace_all(std::move(key), "æ", "ae");
  key = text::replace_all(std::move(key), "ø", "o");
  return text::replace_all(std::move(key), "å", "a");
}

std::string unguarded(std::string text, bool local_form) {
  if (local_form && text.size() > 1 && text.front() == '\'' &&
      csv_writer::looks_like_formula(std::string_view(text).substr(1)))
    text.erase(0, 1);
  return text;
}

} // namespace varnik::import_file
