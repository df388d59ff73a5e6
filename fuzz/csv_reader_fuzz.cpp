// The CSV reader on any bytes, comma and semicolon files alike: it never fails, numbers its rows
// one after another, and a table written back as CSV with its own separator (every field quoted)
// reads back as the same table.
#include "check.h"
#include "services/csv_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace varnik::csv_reader;

namespace {

std::string quoted(const std::string &field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string line(const std::vector<std::string> &fields, char separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(separator);
    out += quoted(fields[i]);
  }
  return out + "\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  Table table = read_csv(bytes);
  FUZZ_CHECK(table.separator == ',' || table.separator == ';');
  FUZZ_CHECK(table.separator == separator_of(bytes));

  // Only an empty text, or a header stopped by a bare carriage return, leaves no header.
  FUZZ_CHECK(table.has_header || size == 0 || bytes == "\xEF\xBB\xBF" || table.stopped_at == 1);
  int expected = 2;
  for (const auto &row : table.rows) {
    FUZZ_CHECK(row.number == expected);
    FUZZ_CHECK(!row.fields.empty());
    ++expected;
  }
  if (table.stopped_at) FUZZ_CHECK(*table.stopped_at == expected || *table.stopped_at == 1);

  if (!table.has_header) return 0;
  std::string written = line(table.header, table.separator);
  for (const auto &row : table.rows) written += line(row.fields, table.separator);
  Table again = read_csv(written, table.separator);
  FUZZ_CHECK(!again.stopped_at);
  FUZZ_CHECK(again.header == table.header);
  FUZZ_CHECK(again.rows.size() == table.rows.size());
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    FUZZ_CHECK(again.rows[i].number == table.rows[i].number);
    FUZZ_CHECK(again.rows[i].fields == table.rows[i].fields);
  }
  return 0;
}
