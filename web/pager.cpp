/*
 * Turns the page number in a query and a count of rows into the span to read and the links around
 * it. requested_page runs without knowing the total, so its number has no upper bound until fit
 * clamps it. pager_view expects the fitted span, since it computes the shown rows and neighbouring
 * links from it unchecked.
 */
#include "web/pager.h"

#include <algorithm>
#include <charconv>
#include <httplib.h>

namespace varnik::web {
namespace {

using Kept = std::vector<std::pair<std::string, std::string>>;

std::string page_link(const std::string &path, const Kept &kept, std::int64_t number) {
  std::string url = path;
  char sep = '?';
  for (const auto &[name, value] : kept) {
    if (value.empty()) continue;
    url += sep + name + "=" + httplib::detail::encode_query_param(value);
    sep = '&';
  }
  // Page 1 gets no side value, as requested_page defaults to it. The std::string is needed: a char
  // plus a literal would be pointer arithmetic.
  if (number > 1) url += sep + std::string("side=") + std::to_string(number);
  return url;
}

// 20000 as "20 000", the way the other counts and sums are written.
std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(' ');
    out.push_back(digits[i]);
  }
  return out;
}

std::int64_t last_page(std::int64_t total, std::int64_t size) {
  // Rounds up: 250 rows at 100 give 349 / 100 = 3. No rows still give page 1; size must be above
  // zero.
  return std::max<std::int64_t>(1, (total + size - 1) / size);
}

} // namespace

PageSpan requested_page(const Request &req, std::int64_t size) {
  PageSpan page{.number = 1, .size = size};
  std::string side = req.query("side");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), n);
  // The whole text must parse, so "2x", an empty value or an overflowing number stays at page 1.
  if (ec == std::errc() && end == side.data() + side.size() && n > 1) page.number = n;
  return page;
}

PageSpan fit(PageSpan page, std::int64_t total) {
  page.number = std::clamp<std::int64_t>(page.number, 1, last_page(total, page.size));
  return page;
}

View pager_view(const PageSpan &page, std::int64_t total, const std::string &path,
                const Kept &kept) {
  std::int64_t last = last_page(total, page.size);
  if (last == 1) return View(false);
  std::int64_t first_row = page.offset() + 1;
  // The last page may be short: page 3 of 250 rows shows 201 to 250.
  std::int64_t last_row = std::min(total, page.offset() + page.size);
  View v{{"path", path},
         {"number", std::to_string(page.number)},
         {"last", std::to_string(last)},
         {"shown",
          "Viser " + thousands(first_row) + "–" + thousands(last_row) + " av " + thousands(total)}};
  if (page.number > 1) {
    v.set("first_link", page_link(path, kept, 1));
    v.set("prev_link", page_link(path, kept, page.number - 1));
  }
  if (page.number < last) {
    v.set("next_link", page_link(path, kept, page.number + 1));
    v.set("last_link", page_link(path, kept, last));
  }
  // Unlike in page_link, the values go in unencoded.
  View hidden = View::list();
  for (const auto &[name, value] : kept)
    if (!value.empty()) hidden.push(View{{"name", name}, {"value", value}});
  v.set("kept", hidden);
  return v;
}

} // namespace varnik::web
