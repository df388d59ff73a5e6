/*
 * Feeds byte strings to csv_reader::read_csv and checks the Table that comes back: header,
 * numbered rows, separator and the record where the reading stopped. Most tests are tables of
 * cases whose rows are flattened to text by rows_of, while one draws its texts from a fixed seed
 * and checks only rules that hold for any input. Row numbers count records with the header as 1,
 * so the first data row is 2. Literals that put an `a` after a byte-order mark are split in two,
 * because a hex escape swallows every hex digit that follows it.
 */
#include "services/csv_reader.h"

#include <gtest/gtest.h>

using namespace varnik;
using Fields = std::vector<std::string>;

namespace {

// The rows as "number:field|field|…" lines, so a table case reads at a glance.
std::vector<std::string> rows_of(const csv_reader::Table &t) {
  std::vector<std::string> out;
  for (const auto &row : t.rows) {
    std::string line = std::to_string(row.number) + ":";
    // The bar goes between fields only, so one empty field gives "2:" and two empty fields give
    // "2:|".
    for (std::size_t i = 0; i < row.fields.size(); ++i) line += (i ? "|" : "") + row.fields[i];
    out.push_back(line);
  }
  return out;
}

} // namespace

TEST(CsvReader, ReadsRecordsAsTheImportExpects) {
  struct Case {
    const char *name;
    std::string bytes;
    Fields header;
    std::vector<std::string> rows;
  } cases[] = {
      {"LF lines", "a,b\nx,y\n", {"a", "b"}, {"2:x|y"}},
      {"CR LF lines, no final line end", "a,b\r\nx,y\r\nz,w", {"a", "b"}, {"2:x|y", "3:z|w"}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "a,b\nx,y\n",
       {"a", "b"},
       {"2:x|y"}},
      {"only one mark dropped",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a\n",
       {"\xEF\xBB\xBF"
        "a"},
       {}},
      {"empty lines skipped and not counted", "a\n\nx\r\n\r\ny\n\n", {"a"}, {"2:x", "3:y"}},
      {"a line of blanks is a row", "a\n  \nx\n", {"a"}, {"2:  ", "3:x"}},
      {"a line holding an empty quoted field is a row", "a\n\"\"\nx\n", {"a"}, {"2:", "3:x"}},
      {"a lone comma is two empty fields", "a\n,\n", {"a"}, {"2:|"}},
      {"empty first line is an empty header",
       "\ngruppe,modell\nHus,X\n",
       {},
       {"2:gruppe|modell", "3:Hus|X"}},
      {"quoted comma and line break are one field",
       "a,b\n\"Lyngtun, ny\",\"to\nlinjer\"\nz,w\n",
       {"a", "b"},
       {"2:Lyngtun, ny|to\nlinjer", "3:z|w"}},
      {"CR LF and bare CR inside quotes are kept", "a\n\"x\r\ny\rz\"\n", {"a"}, {"2:x\r\ny\rz"}},
      {"doubled quotes stand for one",
       "a\n\"sa \"\"hei\"\"\",\"\"\"\"\n",
       {"a"},
       {"2:sa \"hei\"|\""}},
      {"quote inside an unquoted field is kept", "a\nab\"c,d\"\n", {"a"}, {"2:ab\"c|d\""}},
      {"text after a closing quote is kept", "a\n\"ab\"cd,e\n", {"a"}, {"2:abcd|e"}},
      {"blanks around fields are kept", "a\n x , \"y\" \n", {"a"}, {"2: x | \"y\" "}},
      {"an unclosed quote runs to the end", "a\n\"x,\ny\n", {"a"}, {"2:x,\ny\n"}},
      {"a record spanning lines counts once",
       "a\n\"1\n2\n3\"\nnext\n",
       {"a"},
       {"2:1\n2\n3", "3:next"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = csv_reader::read_csv(c.bytes);
    EXPECT_TRUE(t.has_header);
    EXPECT_EQ(t.header, c.header);
    EXPECT_EQ(rows_of(t), c.rows);
    // stopped_at stays unset because no case here has a CR outside quotes without its LF.
    EXPECT_FALSE(t.stopped_at);
  }
}

TEST(CsvReader, NoLinesMeansNoHeader) {
  // A text holding only the byte-order mark counts as no lines at all. That differs from a text
  // starting with a line end, whose empty first line is a header without fields; has_header is
  // what tells the two apart.
  for (std::string bytes : {"", "\xEF\xBB\xBF"}) {
    auto t = csv_reader::read_csv(bytes);
    EXPECT_FALSE(t.has_header);
    EXPECT_TRUE(t.rows.empty());
    EXPECT_FALSE(t.stopped_at);
  }
  auto header_only = csv_reader::read_csv("a,b\r\n");
  EXPECT_TRUE(header_only.has_header);
  EXPECT_TRUE(header_only.rows.empty());
}

TEST(CsvReader, BareCarriageReturnStopsTheReadingAtItsRecord) {
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::string> rows;
    // The number the broken record would have had. In "a\n\nx\n\n\ry\n" the header is 1, x is 2
    // and the empty lines take no number, so the stop is at 3; the rows before it are still
    // returned.
    int stopped_at;
  } cases[] = {
      {"CR-only line ends", "a\rx\ry\r", {}, 1},
      {"in the third row", "a\nx\ny\nz\rw\nlast\n", {"2:x", "3:y"}, 4},
      {"after empty lines", "a\n\nx\n\n\ry\n", {"2:x"}, 3},
      {"after a closing quote", "a\n\"x\"\ry\n", {}, 2},
      {"at the very end", "a\nx\r", {}, 2},
      {"CR CR LF", "a\nx\r\r\n", {}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = csv_reader::read_csv(c.bytes);
    EXPECT_EQ(rows_of(t), c.rows);
    EXPECT_EQ(t.stopped_at, c.stopped_at);
  }
}

TEST(CsvReader, AnyBytesEndWithIncreasingRowNumbers) {
  // Short texts over the characters that matter, from a fixed seed: the reader always ends,
  // numbers its rows 2, 3, … in order, and stops after the last row it returns.
  const char alphabet[] = {',', '"', '\r', '\n', 'a', ' ', '\xEF', '\xBB', '\xBF'};
  std::uint32_t state = 12345;
  // Unsigned arithmetic wraps at 32 bits by definition, so each run draws the same texts.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int n = 0; n < 20000; ++n) {
    std::string bytes;
    // Lengths run from 0 to 11. The shift by 8 skips the lowest bits, which repeat quickly in a
    // generator of this kind, and the array has no terminator, so sizeof is the number of
    // characters.
    for (std::uint32_t len = next() % 12; len > 0; --len)
      bytes.push_back(alphabet[(next() >> 8) % sizeof alphabet]);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    auto t = csv_reader::read_csv(bytes);
    int expected = 2;
    for (const auto &row : t.rows) {
      EXPECT_EQ(row.number, expected++);
      EXPECT_FALSE(row.fields.empty());
    }
    if (t.stopped_at) {
      // After the loop `expected` is one past the last row, which is the number of the record that
      // stopped the reading. Without a header it was record 1 itself.
      EXPECT_EQ(*t.stopped_at, t.has_header ? expected : 1);
    }
    if (!t.has_header) {
      EXPECT_TRUE(t.rows.empty());
    }
  }
}

TEST(CsvReader, TheHeaderLineTellsTheSeparator) {
  struct Case {
    const char *name;
    std::string bytes;
    // A semicolon wins only when the header has more of them than commas outside quotes. "a;b,c"
    // has one of each, so the comma separates and the fields are "a;b" and "c".
    char separator;
    Fields header;
    std::vector<std::string> rows;
  } cases[] = {
      {"semicolons", "a;b\nx,5;\"y;z\"\n", ';', {"a", "b"}, {"2:x,5|y;z"}},
      {"semicolons after a byte-order mark",
       "\xEF\xBB\xBF"
       "a;b\r\n1 000,5;2\r\n",
       ';',
       {"a", "b"},
       {"2:1 000,5|2"}},
      {"more commas than semicolons", "a,b;c,d\nx;y,z\n", ',', {"a", "b;c", "d"}, {"2:x;y|z"}},
      {"as many of each", "a;b,c\nx\n", ',', {"a;b", "c"}, {"2:x"}},
      {"a semicolon inside quotes does not count", "\"a;b\"\nx;y\n", ',', {"a;b"}, {"2:x;y"}},
      {"one column", "a\nx;y\n", ',', {"a"}, {"2:x;y"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // separator_of looks at the bytes on its own and has to agree with what read_csv used.
    EXPECT_EQ(csv_reader::separator_of(c.bytes), c.separator);
    auto t = csv_reader::read_csv(c.bytes);
    EXPECT_EQ(t.separator, c.separator);
    EXPECT_EQ(t.header, c.header);
    EXPECT_EQ(rows_of(t), c.rows);
  }
}
