#pragma once
// Reading a CSV file of the usual kind (RFC 4180): fields separated by commas, a field may be
// enclosed in double quotes (inside them commas and line breaks belong to the field and two
// double quotes stand for one), lines ending with LF or CR LF. Spreadsheets in Norwegian settings
// separate the fields by semicolons instead; the header line tells which of the two a file uses.
// A pure function over bytes: it never fails, it only stops early (see Table::stopped_at).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::csv_reader {

struct Row {
  int number = 0; // the header is row 1; each following record is the next row
  std::vector<std::string> fields;
};

struct Table {
  char separator = ',';            // ',' or ';', as told by the header line
  bool has_header = false;         // false only when there is no line at all
  std::vector<std::string> header; // the first line's fields; none for an empty first line
  std::vector<Row> rows;           // the records after the header, empty lines left out
  // A carriage return outside quotes that does not start a CR LF pair ends the reading: the
  // number of the record it was found in (1 for the header). That record is not in rows.
  std::optional<int> stopped_at;
};

// read_csv(bytes): the header and the rows of bytes. A leading byte-order mark (EF BB BF) is
// dropped. The first line is always the header, also when it is empty. After it an empty line is
// skipped and not numbered, while a line of blanks is a row. A quote that is never closed runs
// to the end of the file. Bytes are copied as they are; checking the encoding is the caller's.
// The separator is the semicolon when the header line splits into more fields by semicolons
// than by commas, and the comma otherwise.
Table read_csv(std::string_view bytes);
// read_csv(bytes, separator): the same with the separator given.
Table read_csv(std::string_view bytes, char separator);

// separator_of(bytes): the separator read_csv(bytes) uses.
char separator_of(std::string_view bytes);

} // namespace varnik::csv_reader
