#include "web/host.h"

#include "common/ascii.h"
#include "common/platform.h"

#include <algorithm>
#include <cstdlib>

namespace varnik::web {
namespace {

// Splits "name:port" and "[v6]:port"; port is empty when none is given.
void split_host(std::string_view host, std::string_view &name, std::string_view &port) {
  std::size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = host.rfind(':');
  }
  name = colon == std::string_view::npos ? host : host.substr(0, colon);
  port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
}

// "name:443" → "name" for https, "name:80" → "name" for http: the same address written two ways.
std::string without_default_port(std::string_view host, std::string_view scheme) {
  std::string out = ascii::lower(host);
  std::string_view name, port;
  split_host(out, name, port);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
    return std::string(name);
  return out;
}

bool is_loopback_name(const std::string &name) {
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

} // namespace

bool host_allowed(std::string_view host, int own_port,
                  const std::vector<std::string> &extra_names) {
  std::string wanted = ascii::lower(host);
  if (wanted.empty()) return false;
  for (const auto &extra : extra_names) {
    if (extra.empty()) continue;
    // Behind a proxy on the standard port, the Host may or may not carry it.
    for (const char *scheme : {"http", "https"})
      if (without_default_port(extra, scheme) == without_default_port(wanted, scheme)) return true;
  }
  std::string_view name, port;
  split_host(wanted, name, port);
  if (!is_loopback_name(std::string(name))) return false;
  // No port: what an HTTP/1.0 tool or a hand-written request sends. The name alone is what
  // keeps a foreign page out, so it is enough.
  return port.empty() || port == std::to_string(own_port);
}

bool is_loopback_host(std::string_view host) {
  std::string wanted = ascii::lower(host);
  std::string_view name, port;
  split_host(wanted, name, port);
  return is_loopback_name(std::string(name));
}

std::vector<std::string> server_names() {
  std::vector<std::string> names;
  // Read through the platform: on Windows the C runtime's copy of the environment misses what
  // the process set later, and holds the names in the legacy code page.
  auto configured = platform::environment("VARNIK_CRM_SERVER_NAME");
  if (!configured) return names;
  std::string_view rest(*configured);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool same_site(std::string_view sender, const std::vector<std::string> &own_hosts,
               std::string_view scheme) {
  auto colon = sender.find("://");
  if (colon == std::string_view::npos) return false; // "null", or no address at all
  std::string sender_scheme = ascii::lower(sender.substr(0, colon));
  if (sender_scheme != "http" && sender_scheme != "https") return false;
  if (!scheme.empty() && ascii::lower(scheme) != sender_scheme) return false;
  std::string_view authority = sender.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string wanted = without_default_port(authority, sender_scheme);
  for (const auto &own : own_hosts)
    if (!own.empty() && without_default_port(own, sender_scheme) == wanted) return true;
  return false;
}

} // namespace varnik::web
