#pragma once
// The page and mail templates, read and compiled once at start.

#include "web/view.h"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnik::web::templates {

// load(folder): reads and compiles every *.html in folder, each {{> name}} replaced by the
// template name.html; throws when one does not compile or a partial includes itself.
void load(const std::filesystem::path &folder);

// render(name, data): the named template rendered with data ({{x}} escapes); the sections
// {{#nok}}…{{/nok}} and {{#kortdato}}…{{/kortdato}} apply the filters to what they enclose.
// Throws std::runtime_error for an unknown template.
std::string render(const std::string &name, const View &data);

// source(name): the loaded template's text with its partials inlined; throws std::runtime_error
// for an unknown template.
std::string_view source(const std::string &name);

// exists(name): true when the template was loaded.
bool exists(const std::string &name);

} // namespace varnik::web::templates
