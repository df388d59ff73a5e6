#include "web/host.h"

#include <algorithm>
#include <cctype>

namespace varnik::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

bool is_loopback_name(const std::string &name) {
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

} // namespace

bool host_allowed(std::string_view host, int own_port,
                  const std::vector<std::string> &extra_names) {
  std::string wanted = lower(host);
  if (wanted.empty()) return false;
  for (const auto &extra : extra_names)
    if (!extra.empty() && lower(extra) == wanted) return true;
  std::string_view name, port;
  split_host(wanted, name, port);
  if (!is_loopback_name(std::string(name))) return false;
  // No port: what an HTTP/1.0 tool or a hand-written request sends. The name alone is what
  // keeps a foreign page out, so it is enough.
  return port.empty() || port == std::to_string(own_port);
}

} // namespace varnik::web
