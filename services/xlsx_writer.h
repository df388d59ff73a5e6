#pragma once
// Writing .xlsx workbooks of one sheet, for spreadsheets: text columns are text cells whatever
// they hold (a phone number or postal code keeps its leading zeros, and a text starting with
// "=" is shown, never run), number columns are numbers. The CSV files stay for other tools.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::xlsx_writer {

// The media type of an .xlsx file.
inline constexpr const char *MEDIA_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

enum class Kind { text, number };

struct Column {
  std::string title;
  Kind kind = Kind::text;
  double width = 14; // in characters
};

// A row's cells in the columns' order, as the program holds them; a number column's cell is the
// number as text ("1234.5"), and an empty cell stays empty.
using Row = std::vector<std::string>;
// rows(add): calls add once for each row, in order.
using RowSource = std::function<void(const std::function<void(const Row &)> &add)>;

// workbook(sheet, columns, rows): the bytes of an .xlsx file with one sheet named sheet: a bold
// header row of the columns' titles that stays in view and filters, then the rows. Throws
// std::runtime_error when the file cannot be made.
std::string workbook(std::string_view sheet, const std::vector<Column> &columns,
                     const RowSource &rows);

} // namespace varnik::xlsx_writer
