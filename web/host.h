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

} // namespace varnik::web
