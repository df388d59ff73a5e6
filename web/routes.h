#pragma once
// The route table: every page of the program, one line each.

#include "web/app.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varnik::web {

enum class Access {
  setup,     // the only pages served while no account exists (the first administrator)
  anyone,    // needs no signed-in user (sign-in); once an account exists, setup pages too
  signed_in, // the gate sends visitors to the sign-in page
  admin,     // signed in, and the administrator guard answers 403 to others
};

using Handler = void (*)(Request &, Response &);

struct Route {
  const char *method;
  // {name} stands for a whole decimal number; {token} for a run of letters, digits, "-" and "_",
  // which the handler reads from the path itself.
  const char *pattern;
  const char *endpoint;
  Access access;
  Handler handler;
  // Uploads are written to files beside the data folder instead of being held in memory.
  bool spool_uploads = false;
};

// routes(): the table.
const std::vector<Route> &routes();

// match_path(pattern, path): the numbers of the {name} parts when path fits pattern, else no
// value. A {name} part is a whole decimal number that fits a 64-bit id; a {token} part is
// matched but not among the numbers.
std::optional<std::vector<std::int64_t>> match_path(std::string_view pattern,
                                                    std::string_view path);

} // namespace varnik::web
