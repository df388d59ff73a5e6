#pragma once
// The two display filters of every page (money and short dates), the phone link, and the time of
// day a lock ends.

#include <chrono>
#include <optional>
#include <string>

namespace varnik::web {

// nok(value): a number as "1 234 567,89" (two decimals, half to even on the exact value);
// text that does not read as a number is returned unchanged.
std::string nok(double value);
std::string nok(const std::string &value);

// kortdato(value): "YYYY-MM-DD…" as "DD.MM.YYYY"; empty or "0" gives "-"; anything else unchanged.
std::string kortdato(const std::string &value);

// at_clock(when): "kl. 14:05" in the computer's local time (rounded up to the minute), or
// "15.12.2026 kl. 14:05" when that is another day than today.
std::string at_clock(std::chrono::system_clock::time_point when);
// tel_address(phone): a phone number as a tel: address, its digits with a leading + kept
// ("+47 912 34 567" → "tel:+4791234567"); empty when it has no digits. A dialler given the
// blanks may stop at the first one.
std::string tel_address(const std::string &phone);

} // namespace varnik::web
