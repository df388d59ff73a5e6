#pragma once
// Pages the window shows itself, the same on Linux and Windows.

#include <string>

namespace varnik::launcher {

// untrusted_certificate_page(address): why the server at address (a team server reached over
// https whose certificate this machine does not trust) is not shown, and what to do about it.
std::string untrusted_certificate_page(const std::string &address);

} // namespace varnik::launcher
