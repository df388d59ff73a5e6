#pragma once
// The two display filters of every page: money and short dates.

#include <optional>
#include <string>

namespace varnik::web {

// nok(value): a number as "1 234 567,89" (two decimals, half to even on the exact value);
// text that does not read as a number is returned unchanged.
std::string nok(double value);
std::string nok(const std::string &value);

// kortdato(value): "YYYY-MM-DD…" as "DD.MM.YYYY"; empty or "0" gives "-"; anything else unchanged.
std::string kortdato(const std::string &value);

} // namespace varnik::web
