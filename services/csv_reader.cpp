#include "services/csv_reader.h"

namespace varnik::csv_reader {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Reads one record at a time from the text.
class Reader {
public:
  Reader(std::string_view text, char separator) : s_(text), separator_(separator) {}

  bool at_end() const { return pos_ >= s_.size(); }

  // How the last call of next() ended.
  enum class Result { record, empty_line, bad_carriage_return };

  // next(fields): reads the record at the current position into fields.
  Result next(std::vector<std::string> &fields) {
    fields.clear();
    if (auto end = line_end_length(); end > 0) {
      pos_ += end;
      return Result::empty_line;
    }
    if (bare_carriage_return()) return Result::bad_carriage_return;
    for (;;) {
      fields.push_back(read_field());
      if (at_end()) return Result::record;
      char c = s_[pos_];
      if (c == separator_) {
        ++pos_;
        continue;
      }
      if (auto end = line_end_length(); end > 0) {
        pos_ += end;
        return Result::record;
      }
      return Result::bad_carriage_return; // the only other way a field ends
    }
  }

private:
  // The length of the line end at the position: 1 for LF, 2 for CR LF, 0 for anything else.
  std::size_t line_end_length() const {
    if (at_end()) return 0;
    if (s_[pos_] == '\n') return 1;
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') return 2;
    return 0;
  }

  bool bare_carriage_return() const { return !at_end() && s_[pos_] == '\r' && !line_end_length(); }

  bool ends_unquoted(char c) const { return c == separator_ || c == '\n' || c == '\r'; }

  // A field: quoted when it begins with a double quote. Text after the closing quote, up to the
  // next separator or line end, is kept as it stands, as are quotes inside an unquoted field.
  std::string read_field() {
    std::string field;
    if (!at_end() && s_[pos_] == '"') {
      ++pos_;
      read_quoted(field);
    }
    std::size_t start = pos_;
    while (!at_end() && !ends_unquoted(s_[pos_])) ++pos_;
    field.append(s_.substr(start, pos_ - start));
    return field;
  }

  // The inside of a quoted field, after its opening quote; stops after the closing quote or at
  // the end of the text.
  void read_quoted(std::string &field) {
    while (!at_end()) {
      auto quote = s_.find('"', pos_);
      if (quote == std::string_view::npos) {
        field.append(s_.substr(pos_));
        pos_ = s_.size();
        return;
      }
      field.append(s_.substr(pos_, quote - pos_));
      pos_ = quote + 1;
      if (at_end() || s_[pos_] != '"') return;
      field.push_back('"'); // two quotes stand for one
      ++pos_;
    }
  }

  std::string_view s_;
  char separator_;
  std::size_t pos_ = 0;
};

std::string_view without_bom(std::string_view bytes) {
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  return bytes;
}

// The number of fields of the first record when read with the separator.
std::size_t header_width(std::string_view bytes, char separator) {
  Reader reader(bytes, separator);
  std::vector<std::string> fields;
  reader.next(fields);
  return fields.size();
}

} // namespace

char separator_of(std::string_view bytes) {
  bytes = without_bom(bytes);
  return header_width(bytes, ';') > header_width(bytes, ',') ? ';' : ',';
}

Table read_csv(std::string_view bytes) { return read_csv(bytes, separator_of(bytes)); }

Table read_csv(std::string_view bytes, char separator) {
  bytes = without_bom(bytes);
  Table table;
  table.separator = separator;
  Reader reader(bytes, separator);
  std::vector<std::string> fields;
  int number = 1;
  while (!reader.at_end()) {
    auto result = reader.next(fields);
    if (result == Reader::Result::bad_carriage_return) {
      table.stopped_at = number;
      break;
    }
    if (!table.has_header) {
      table.has_header = true;
      table.header = std::move(fields);
      ++number;
      continue;
    }
    if (result == Reader::Result::empty_line) continue;
    table.rows.push_back(Row{number++, std::move(fields)});
  }
  return table;
}

} // namespace varnik::csv_reader
