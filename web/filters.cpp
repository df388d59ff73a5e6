/*
 * Turns amounts, dates, times and phone numbers into the text a page shows. Amounts and dates
 * given as text are checked first and come back as they were when they do not parse, so an odd
 * stored value stays visible. Only at_clock depends on more than its argument: it reads the
 * current time and the local time zone.
 */
#include "web/filters.h"

#include "common/numbers.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace varnik::web {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; kortdato tests the month first.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// The caller makes sure that pos + n lies within s; kortdato does so by its length test.
bool read_digits(const std::string &s, std::size_t pos, std::size_t n, int &out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

} // namespace

std::string nok(double value) {
  // Room for the largest double, which has 309 digits before the point.
  char buf[512];
  // Rounded exactly on the binary value, ties to even: 0.125 → 0.12, 0.375 → 0.38. Not printf:
  // its decimal separator follows the process's locale, which the desktop window's toolkit sets
  // to the user's (a comma under Norwegian settings).
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "";
  std::string plain(buf, end);
  // The sign would count as a digit in the grouping: -123456 would become "- 123 456".
  bool negative = !plain.empty() && plain[0] == '-';
  if (negative) plain.erase(0, 1);
  auto point = plain.find('.');
  std::string whole = plain.substr(0, point);
  std::string decimals = point == std::string::npos ? "" : plain.substr(point + 1);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // For 1234567 a blank goes in where 6 and 3 digits remain: "1 234 567".
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back(' ');
    grouped.push_back(whole[i]);
  }
  std::string out = negative ? "-" + grouped : grouped;
  if (!decimals.empty()) out += "," + decimals;
  return out;
}

std::string nok(const std::string &value) {
  auto number = numbers::parse_decimal(value);
  if (!number) return value;
  return nok(*number);
}

std::string kortdato(const std::string &value) {
  if (value.empty() || value == "0") return "-";
  if (value.size() < 10) return value;
  int y, m, d;
  bool shape = value[4] == '-' && value[7] == '-' && read_digits(value, 0, 4, y) &&
               read_digits(value, 5, 2, m) && read_digits(value, 8, 2, d);
  // When shape is false, y, m and d may be unset; the || stops before reading them.
  if (!shape || y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return value;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  return buf;
}

std::string at_clock(std::chrono::system_clock::time_point when) {
  // The format drops seconds, so adding 59 rounds up: 14:04:01 shows 14:05, while 14:04:00 stays
  // 14:04.
  std::time_t end = std::chrono::system_clock::to_time_t(when + std::chrono::seconds(59));
  std::time_t now = std::time(nullptr);
  std::tm end_tm{}, now_tm{};
  localtime_r(&end, &end_tm);
  localtime_r(&now, &now_tm);
  char buf[64];
  // Compared after rounding: 23:59:30 today becomes 00:00 tomorrow and gets its date.
  if (end_tm.tm_yday == now_tm.tm_yday && end_tm.tm_year == now_tm.tm_year)
    std::strftime(buf, sizeof buf, "kl. %H:%M", &end_tm);
  else
    std::strftime(buf, sizeof buf, "%d.%m.%Y kl. %H:%M", &end_tm);
  return buf;
}

std::string tel_address(const std::string &phone) {
  std::string digits;
  for (char ch : phone) {
    if (ch >= '0' && ch <= '9')
      digits += ch;
    else if (ch == '+' && digits.empty())
      digits += ch;
  }
  if (digits.empty() || digits == "+") return "";
  return "tel:" + digits;
}

} // namespace varnik::web
