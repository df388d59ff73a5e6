#pragma once
// The page and mail templates, read and compiled once at start.

#include "web/view.h"

#include <filesystem>
#include <string>

namespace varnik::web::templates {

// load(folder): reads and compiles every *.html in folder; throws when one does not compile.
void load(const std::filesystem::path &folder);

// render(name, data): the named template rendered with data ({{x}} escapes); the sections
// {{#nok}}…{{/nok}} and {{#kortdato}}…{{/kortdato}} apply the filters to what they enclose.
// Throws std::runtime_error for an unknown template.
std::string render(const std::string &name, const View &data);

// exists(name): true when the template was loaded.
bool exists(const std::string &name);

} // namespace varnik::web::templates
