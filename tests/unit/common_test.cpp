#include "common/encoding.h"
#include "common/numbers.h"
#include "common/text.h"

#include <gtest/gtest.h>

using namespace varnik;

TEST(Text, TrimAndLower) {
  EXPECT_EQ(text::trim("  Ola \t\n"), "Ola");
  EXPECT_EQ(text::trim("\xC2\xA0Kari\xE2\x80\x83"), "Kari"); // no-break and em space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::lower("ÆØÅ Ola"), "æøå ola");
  EXPECT_EQ(text::char_count("æøåæøåæø"), 8u);
}

TEST(Text, InvalidUtf8IsRepaired) {
  EXPECT_FALSE(text::is_valid_utf8("a\xFF"
                                   "b"));
  EXPECT_EQ(text::to_valid_utf8("a\xFF"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::to_valid_utf8("blåbær"), "blåbær");
}

// The code page of Norwegian Excel's plain CSV: Latin-1 above 0x9F, its own row from 0x80.
TEST(Text, Windows1252IsReadIntoUtf8) {
  struct Case {
    std::string bytes, utf8;
  } cases[] = {
      {"Bl\xE5"
       "b\xE6r p\xE5 \xD8ya",
       "Blåbær på Øya"},
      {"\x80 100", "€ 100"},
      {"\x96\x84\x93\x94\x9C\x8A\x9F", "–„“”œŠŸ"},
      {"\xA0\xFF", "\u00A0ÿ"},
      {"\x81\x8D\x8F\x90\x9D", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}, // left undefined
      {"plain ASCII", "plain ASCII"},
  };
  for (const auto &c : cases) EXPECT_EQ(text::from_windows_1252(c.bytes), c.utf8) << c.utf8;
}

TEST(Encoding, Base64RoundTripsAndRejectsGarbage) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xFF\xFE\xFD"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(encoding::from_base64(encoding::base64(s, true), true), s);
    EXPECT_EQ(encoding::from_base64(encoding::base64(s)), s);
  }
  EXPECT_EQ(encoding::base64("\xFB\xFF", true), "-_8=");
  EXPECT_FALSE(encoding::from_base64("abc", true));
  EXPECT_FALSE(encoding::from_base64("a+c=", true));
  EXPECT_FALSE(encoding::from_base64("ab=c", true));
  EXPECT_EQ(encoding::hex("\x01\xAB"), "01ab");
  EXPECT_EQ(encoding::from_hex("01AB"), std::string("\x01\xAB"));
  EXPECT_FALSE(encoding::from_hex("0g"));
}

TEST(Numbers, ReadsDecimalsWithAPointOnly) {
  struct Case {
    const char *text;
    std::optional<double> value;
  } cases[] = {
      {"12.5", 12.5},        {" 12.5 ", 12.5},        {"-3", -3.0},
      {"+4", 4.0},           {"1e3", 1000.0},         {".5", 0.5},
      {"5.", 5.0},           {"12,5", std::nullopt},  {"1 000", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt},   {"", std::nullopt},
      {"abc", std::nullopt}, {"1e999", std::nullopt}, {"1_000", std::nullopt},
      {"-", std::nullopt},   {"1e", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(numbers::parse_decimal(c.text), c.value);
  }
}
