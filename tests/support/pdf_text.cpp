/*
 * Writes the PDF into a temporary folder, lets pdftotext make a text file beside it and reads that
 * back; the folder is removed before the exit code is checked, and a missing text file gives an
 * empty string.
 */
#include "tests/support/pdf_text.h"

#include "common/files.h"
#include "tests/support/test_env.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace varnik::test {

std::string pdf_text(const std::string &pdf) {
  std::filesystem::path dir = make_temp_dir("varnik-pdf-");
  files::write_file(dir / "q.pdf", pdf);
  std::string command =
      "pdftotext -layout " + (dir / "q.pdf").string() + " " + (dir / "q.txt").string() + " 2>&1";
  int rc = std::system(command.c_str());
  std::string text = files::read_file(dir / "q.txt").value_or("");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "pdftotext failed";
  return text;
}

} // namespace varnik::test
