#pragma once
// Long lists are shown a page at a time: a browser lays out a hundred table rows in a blink, but
// tens of thousands of them take seconds and a gigabyte. Every row stays reachable: the pages are
// plain links (and a page-number form), so they work without JavaScript.

#include "web/request.h"
#include "web/view.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnik::web {

struct PageSpan {
  std::int64_t number = 1; // 1-based, within 1..last once fitted to a total
  std::int64_t size = 100;
  std::int64_t offset() const { return (number - 1) * size; }
};

// requested_page(req, size): the page the query's `side` asks for (1 when missing or not a
// whole number); fit() it to the total before reading the rows.
PageSpan requested_page(const Request &req, std::int64_t size = 100);
// fit(page, total): the page moved onto the last one when it asks for more than there are.
PageSpan fit(PageSpan page, std::int64_t total);

// pager_view(page, total, path, kept): what _pager.html shows: the rows shown of the total and
// links to the first, previous, next and last page of `path`, each keeping the query values in
// `kept` (name, value; empty values are left out). No pager when everything fits on one page.
View pager_view(const PageSpan &page, std::int64_t total, const std::string &path,
                const std::vector<std::pair<std::string, std::string>> &kept);

} // namespace varnik::web
