#include "services/xlsx_writer.h"

#include "common/files.h"
#include "common/platform.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <xlsxwriter.h>

namespace varnik::xlsx_writer {
namespace fs = std::filesystem;

namespace {

// A cell holds at most this many characters; a longer text (a long note) is cut there.
constexpr std::size_t kMaxCellChars = 32767;

struct WorkbookClose {
  void operator()(lxw_workbook *wb) const { workbook_close(wb); }
};
using Workbook = std::unique_ptr<lxw_workbook, WorkbookClose>;

// The library writes to a file (and its parts to temporary files) before the zip is made; both
// go in a private folder of their own that is removed with everything in it.
struct ScratchFolder {
  fs::path path = platform::new_unique_folder(fs::temp_directory_path() / "varnik-xlsx-");
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void check(lxw_error error, const char *what) {
  if (error != LXW_NO_ERROR)
    throw std::runtime_error(std::string("xlsx: ") + what + ": " + lxw_strerror(error));
}

// s cut to at most kMaxCellChars characters, never inside a UTF-8 sequence.
std::string_view cell_text(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxCellChars) return s.substr(0, i);
  }
  return s;
}

void write_cell(lxw_worksheet *sheet, lxw_row_t row, lxw_col_t col, Kind kind,
                const std::string &value) {
  if (value.empty()) return;
  if (kind == Kind::number) {
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec == std::errc() && end == value.data() + value.size()) {
      check(worksheet_write_number(sheet, row, col, number, nullptr), "number");
      return;
    }
  }
  std::string text(cell_text(value));
  check(worksheet_write_string(sheet, row, col, text.c_str(), nullptr), "text");
}

} // namespace

std::string workbook(std::string_view sheet_name, const std::vector<Column> &columns,
                     const RowSource &rows) {
  ScratchFolder scratch;
  fs::path file = scratch.path / "book.xlsx";
  // Built for Windows, the library opens its files with the C library's narrow functions, which
  // read paths in the system's code page: a user folder named with æ, ø or å is given in a form
  // those can open.
  std::string scratch_name = platform::path_for_narrow_api(scratch.path);
  std::string file_name = (fs::path(scratch_name) / "book.xlsx").string();
  // Rows go to the file as they come, so a large register needs little memory.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = scratch_name.data();
  {
    Workbook wb(workbook_new_opt(file_name.c_str(), &options));
    if (!wb) throw std::runtime_error("xlsx: the workbook could not be started");
    std::string name(sheet_name);
    lxw_worksheet *sheet = workbook_add_worksheet(wb.get(), name.c_str());
    if (!sheet) throw std::runtime_error("xlsx: the sheet could not be added");
    lxw_format *bold = workbook_add_format(wb.get());
    format_set_bold(bold);
    auto last_col = static_cast<lxw_col_t>(columns.size() - 1);
    for (lxw_col_t c = 0; c < columns.size(); ++c) {
      check(worksheet_set_column(sheet, c, c, columns[c].width, nullptr), "width");
      check(worksheet_write_string(sheet, 0, c, columns[c].title.c_str(), bold), "header");
    }
    worksheet_freeze_panes(sheet, 1, 0);
    lxw_row_t row = 0;
    rows([&](const Row &cells) {
      ++row;
      for (lxw_col_t c = 0; c < columns.size() && c < cells.size(); ++c)
        write_cell(sheet, row, c, columns[c].kind, cells[c]);
    });
    check(worksheet_autofilter(sheet, 0, 0, row, last_col), "filter");
    check(workbook_close(wb.release()), "writing the file");
  }
  auto bytes = files::read_file(file);
  if (!bytes) throw std::runtime_error("xlsx: the finished file could not be read");
  return std::move(*bytes);
}

} // namespace varnik::xlsx_writer
