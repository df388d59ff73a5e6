#include "services/xlsx_reader.h"

#include "services/errors.h"

#include <archive.h>
#include <archive_entry.h>
#include <charconv>
#include <expat.h>
#include <map>
#include <memory>

namespace varnik::xlsx_reader {
namespace {

constexpr const char *kNoSheet = "Excel-filen har ikke noe regneark å lese.";
constexpr const char *kTooManyCells =
    "Regnearket har for mange celler til å importeres. Del det i flere filer.";

std::string too_large_message(std::size_t max_unpacked) {
  return "Excel-filen pakker seg ut til mer enn " + std::to_string(max_unpacked / (1024 * 1024)) +
         " MB og blir ikke lest. Lagre arket som CSV, eller del det i flere filer.";
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using XmlParser = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

const std::string kWorkbook = "xl/workbook.xml";
const std::string kWorkbookRels = "xl/_rels/workbook.xml.rels";
const std::string kSharedStrings = "xl/sharedStrings.xml";
const std::string kFirstSheetByCustom = "xl/worksheets/sheet1.xml";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The parts a first sheet can be read from; the others (styles, pictures, other programs'
// additions) are skipped without being unpacked.
bool wanted_part(std::string_view name) {
  return name == kWorkbook || name == kWorkbookRels || name == kSharedStrings ||
         (starts_with(name, "xl/worksheets/") && ends_with(name, ".xml"));
}

// Unpacks the wanted parts, never more than max_unpacked bytes together, whatever the zip file's
// own headers claim the sizes are.
std::map<std::string, std::string> unpack(std::string_view bytes, std::size_t max_unpacked) {
  ArchiveReader a(archive_read_new(), &archive_read_free);
  if (!a) throw std::runtime_error("libarchive: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw ValidationError(kNotAWorkbook);
  std::map<std::string, std::string> parts;
  std::size_t unpacked = 0;
  char buffer[64 * 1024];
  for (;;) {
    archive_entry *entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) throw ValidationError(kNotAWorkbook);
    const char *path = archive_entry_pathname(entry);
    std::string name = path ? path : "";
    if (!wanted_part(name)) {
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) throw ValidationError(kNotAWorkbook);
      continue;
    }
    std::string &content = parts[name];
    content.clear();
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) throw ValidationError(kNotAWorkbook);
      unpacked += static_cast<std::size_t>(n);
      if (unpacked > max_unpacked) throw ValidationError(too_large_message(max_unpacked));
      content.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return parts;
}

// An element's or attribute's name without its namespace prefix ("r:id" is "id").
std::string_view local_name(const XML_Char *name) {
  std::string_view s(name);
  auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool has_prefix(const XML_Char *name) {
  return std::string_view(name).find(':') != std::string_view::npos;
}

// The attribute of that local name, or nullptr. prefixed: only a name with a namespace prefix
// counts (the relationship id "r:id", not the sheet's "sheetId" or any plain "id").
const XML_Char *attribute(const XML_Char **attrs, std::string_view name, bool prefixed = false) {
  for (std::size_t i = 0; attrs[i]; i += 2)
    if (local_name(attrs[i]) == name && (!prefixed || has_prefix(attrs[i]))) return attrs[i + 1];
  return nullptr;
}

// What a part's reader does with the elements and the text between them.
class XmlHandler {
public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const XML_Char **attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
};

void parse_xml(const std::string &xml, const std::string &part, XmlHandler &handler) {
  XmlParser parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) throw std::runtime_error("expat: out of memory");
  XML_SetUserData(parser.get(), &handler);
  XML_SetElementHandler(
      parser.get(),
      [](void *data, const XML_Char *name, const XML_Char **attrs) {
        static_cast<XmlHandler *>(data)->start(local_name(name), attrs);
      },
      [](void *data, const XML_Char *name) {
        static_cast<XmlHandler *>(data)->end(local_name(name));
      });
  XML_SetCharacterDataHandler(parser.get(), [](void *data, const XML_Char *s, int len) {
    static_cast<XmlHandler *>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  // Parts are fed in pieces: expat takes an int length.
  constexpr std::size_t kPiece = 1 << 24;
  for (std::size_t at = 0; at < xml.size() || at == 0; at += kPiece) {
    std::size_t n = std::min(kPiece, xml.size() - at);
    bool last = at + n >= xml.size();
    if (XML_Parse(parser.get(), xml.data() + at, static_cast<int>(n), last) == XML_STATUS_ERROR)
      throw ValidationError("Excel-filen kan ikke leses: delen " + part +
                            " er ikke gyldig XML (linje " +
                            std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                            XML_ErrorString(XML_GetErrorCode(parser.get())) + ").");
    if (last) break;
  }
}

// xl/workbook.xml: the relationship id of the first sheet.
class Workbook : public XmlHandler {
public:
  std::string first_sheet_id;
  void start(std::string_view name, const XML_Char **attrs) override {
    if (name != "sheet" || !first_sheet_id.empty()) return;
    if (const XML_Char *id = attribute(attrs, "id", true)) first_sheet_id = id;
  }
  void end(std::string_view) override {}
};

// xl/_rels/workbook.xml.rels: where the relationship of one id points.
class Relationships : public XmlHandler {
public:
  explicit Relationships(std::string id) : id_(std::move(id)) {}
  std::string target;
  void start(std::string_view name, const XML_Char **attrs) override {
    if (name != "Relationship") return;
    const XML_Char *id = attribute(attrs, "Id");
    const XML_Char *to = attribute(attrs, "Target");
    if (id && to && id_ == id) target = to;
  }
  void end(std::string_view) override {}

private:
  std::string id_;
};

// A relationship's target as a part name: relative to the folder xl/, or from the root when it
// begins with a slash.
std::string part_name(const std::string &target) {
  if (starts_with(target, "/")) return target.substr(1);
  std::string t = target;
  while (starts_with(t, "./")) t.erase(0, 2);
  if (starts_with(t, "../")) return t.substr(3);
  return "xl/" + t;
}

// xl/sharedStrings.xml: every shared text in order. A text is the <t> of its <si>, or of each of
// its rich-text runs <r>; the phonetic hints <rPh> are not part of it.
class SharedStrings : public XmlHandler {
public:
  std::vector<std::string> strings;
  void start(std::string_view name, const XML_Char **) override {
    if (name == "si") {
      strings.emplace_back();
      in_item_ = true;
    } else if (name == "rPh") {
      ++in_phonetic_;
    } else if (name == "t") {
      in_text_ = in_item_ && in_phonetic_ == 0;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") in_item_ = false;
    if (name == "rPh") --in_phonetic_;
    if (name == "t") in_text_ = false;
  }
  void text(std::string_view s) override {
    if (in_text_) strings.back().append(s);
  }

private:
  bool in_item_ = false, in_text_ = false;
  int in_phonetic_ = 0;
};

// The 0-based column of a cell reference ("A1" is 0, "AB7" is 27), or -1 when it has no letters.
long column_of(std::string_view ref) {
  long column = 0;
  std::size_t i = 0;
  for (; i < ref.size() && i < 4; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + (c - 'A' + 1);
  }
  return i == 0 ? -1 : column - 1;
}

long whole_number(const XML_Char *s, long fallback) {
  if (!s) return fallback;
  std::string_view v(s);
  long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : fallback;
}

// A worksheet's rows of values.
class Worksheet : public XmlHandler {
public:
  explicit Worksheet(const std::vector<std::string> &shared) : shared_(shared) {}
  std::vector<SheetRow> rows;

  void start(std::string_view name, const XML_Char **attrs) override {
    if (name == "row") {
      row_number_ = static_cast<int>(whole_number(attribute(attrs, "r"), row_number_ + 1));
      row_.cells.clear();
      row_.number = row_number_;
      column_ = -1;
    } else if (name == "c") {
      const XML_Char *ref = attribute(attrs, "r");
      long column = ref ? column_of(ref) : -1;
      column_ = column >= 0 ? column : column_ + 1;
      const XML_Char *type = attribute(attrs, "t");
      type_ = type ? type : "n";
      value_.clear();
      inline_.clear();
    } else if (name == "v") {
      reading_ = &value_;
    } else if (name == "is") {
      in_inline_ = true;
    } else if (name == "rPh") {
      ++in_phonetic_;
    } else if (name == "t" && in_inline_ && in_phonetic_ == 0) {
      reading_ = &inline_;
    }
  }

  void end(std::string_view name) override {
    if (name == "v" || name == "t") reading_ = nullptr;
    if (name == "is") in_inline_ = false;
    if (name == "rPh") --in_phonetic_;
    if (name == "c") add_cell();
    if (name == "row") add_row();
  }

  void text(std::string_view s) override {
    if (reading_) reading_->append(s);
  }

private:
  std::string cell_value() const {
    if (type_ == "s") {
      long index = whole_number(value_.c_str(), -1);
      if (index < 0 || static_cast<std::size_t>(index) >= shared_.size()) return "";
      return shared_[static_cast<std::size_t>(index)];
    }
    if (type_ == "inlineStr") return inline_;
    if (type_ == "b") return value_ == "1" ? "SANN" : value_.empty() ? "" : "USANN";
    // "n", "str" (a formula's text), "e" (an error value), "d" (a date as ISO text): the stored
    // value as it stands. For a formula that is its last result.
    return value_;
  }

  void add_cell() {
    std::string value = cell_value();
    if (value.empty() || column_ < 0) return;
    auto column = static_cast<std::size_t>(column_);
    if (column >= row_.cells.size()) {
      cells_ += column + 1 - row_.cells.size();
      if (cells_ > MAX_CELLS) throw ValidationError(kTooManyCells);
      row_.cells.resize(column + 1);
    }
    row_.cells[column] = std::move(value);
  }

  void add_row() {
    if (!row_.cells.empty()) rows.push_back(std::move(row_));
    row_ = SheetRow{};
  }

  const std::vector<std::string> &shared_;
  SheetRow row_;
  int row_number_ = 0;
  long column_ = -1;
  std::string type_, value_, inline_;
  std::string *reading_ = nullptr;
  bool in_inline_ = false;
  int in_phonetic_ = 0;
  std::size_t cells_ = 0;
};

// The part name of the workbook's first sheet, or empty text when there is none.
std::string first_sheet_part(const std::map<std::string, std::string> &parts) {
  auto workbook = parts.find(kWorkbook);
  if (workbook == parts.end()) return parts.count(kFirstSheetByCustom) ? kFirstSheetByCustom : "";
  Workbook book;
  parse_xml(workbook->second, kWorkbook, book);
  auto rels = parts.find(kWorkbookRels);
  if (!book.first_sheet_id.empty() && rels != parts.end()) {
    Relationships relationships(book.first_sheet_id);
    parse_xml(rels->second, kWorkbookRels, relationships);
    if (!relationships.target.empty()) return part_name(relationships.target);
  }
  return parts.count(kFirstSheetByCustom) ? kFirstSheetByCustom : "";
}

} // namespace

bool looks_like_xlsx(std::string_view bytes) { return starts_with(bytes, "PK\x03\x04"); }

std::vector<SheetRow> first_sheet(std::string_view bytes, std::size_t max_unpacked) {
  auto parts = unpack(bytes, max_unpacked);
  std::string sheet_name = first_sheet_part(parts);
  auto sheet = parts.find(sheet_name);
  if (sheet_name.empty() || sheet == parts.end()) throw ValidationError(kNoSheet);
  SharedStrings shared;
  if (auto strings = parts.find(kSharedStrings); strings != parts.end())
    parse_xml(strings->second, kSharedStrings, shared);
  Worksheet worksheet(shared.strings);
  parse_xml(sheet->second, sheet_name, worksheet);
  return std::move(worksheet.rows);
}

} // namespace varnik::xlsx_reader
