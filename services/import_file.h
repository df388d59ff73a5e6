#pragma once
// What the catalogue import and the customer import share: an uploaded file, its text (UTF-8,
// or Windows-1252 as Excel saves plain CSV), the header names as the columns are known, and the
// apostrophe the exports put before a text a spreadsheet would take for a formula.

#include <string>
#include <string_view>

namespace varnik::import_file {

// An uploaded file.
struct ImportFile {
  std::string_view filename;
  std::string_view content;
};

// An import file's text: the content itself when it is UTF-8, else the content read as
// Windows-1252 (windows_1252 then true).
struct ImportText {
  std::string text;
  bool windows_1252 = false;
};
// import_text(content): the text of an import file's bytes.
ImportText import_text(std::string_view content);

// column_key(name): a header name as the columns are known: trimmed, in lower case, with æ, ø and
// å written as ASCII ("ae", "o", "a"), so "Størrelse" and " storrelse" both name the size.
std::string column_key(std::string_view name);

// unguarded(text, local_form): the text without the apostrophe an export writes before a text a
// spreadsheet would take for a formula; a spreadsheet drops it again, and so does the import of a
// semicolon file (local_form). Other texts are returned as they are.
std::string unguarded(std::string text, bool local_form);

} // namespace varnik::import_file
