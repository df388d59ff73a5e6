#pragma once
// Pages the window shows itself, the same on Linux and Windows.

#include <string>

namespace varnik::launcher {

// untrusted_certificate_page(address): why the server at address (a team server reached over
// https whose certificate this machine does not trust) is not shown, and what to do about it.
std::string untrusted_certificate_page(const std::string &address);

// Why a page of the server could not be fetched, as far as the window can tell.
enum class Unreachable { refused, not_found, timed_out, other };

// unreachable_server_page(address, why): in place of the web view's own (English) error page:
// the server at address did not answer, why, what to do, and a link that tries again.
std::string unreachable_server_page(const std::string &address, Unreachable why);

} // namespace varnik::launcher
