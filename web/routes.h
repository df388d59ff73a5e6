#pragma once
// The route table: every page of the program, one line each.

#include "web/app.h"

#include <regex>
#include <vector>

namespace varnik::web {

enum class Access {
  anyone,    // needs no signed-in user (sign-in, first administrator)
  signed_in, // the gate sends visitors to the sign-in page
  admin,     // signed in, and the administrator guard answers 403 to others
};

using Handler = void (*)(Request &, Response &);

struct Route {
  const char *method;
  const char *pattern; // {name} stands for a whole decimal number
  const char *endpoint;
  Access access;
  Handler handler;
};

struct CompiledRoute {
  Route route;
  std::regex regex;
};

// routes(): the table, with each pattern compiled once.
const std::vector<CompiledRoute> &routes();

} // namespace varnik::web
