#pragma once
// Which names the server answers to. A page on another site whose name has been pointed at
// 127.0.0.1 (DNS rebinding) reaches this server with its own name in Host; only the loopback
// names, and names an installation adds for a team set-up, are served.

#include <string>
#include <string_view>
#include <vector>

namespace varnik::web {

// host_allowed(host, own_port, extra_names): true when the Host header names this server: a
// loopback name (127.0.0.1, localhost, [::1]) with own_port or no port, or one of extra_names
// (each "name" or "name:port", compared without regard to case). A missing Host is refused.
bool host_allowed(std::string_view host, int own_port,
                  const std::vector<std::string> &extra_names = {});

// is_loopback_host(host): true for 127.0.0.1, localhost and [::1], with or without a port.
bool is_loopback_host(std::string_view host);

// server_names(): the names a team set-up serves besides the loopback ones, from the
// environment's VARNIK_CRM_SERVER_NAME (comma-separated: "crm.firma.no" or "crm.firma.no:8443").
// Empty on a desktop installation.
std::vector<std::string> server_names();

// same_site(sender, own_hosts, scheme): true when sender (an Origin, or a Referer address) is a
// page of one of own_hosts (Host values or configured names). Ports are compared with the
// scheme's default port left out, so "https://crm.firma.no" is the page of "crm.firma.no:443".
// scheme, when not empty, is the scheme a proxy says the browser used; the sender's must match.
bool same_site(std::string_view sender, const std::vector<std::string> &own_hosts,
               std::string_view scheme);

} // namespace varnik::web
