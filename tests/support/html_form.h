#pragma once
// Reading a rendered form the way a browser posts it, so a test can post back exactly what a
// page shows.

#include "tests/support/http_client.h"

#include <string>

namespace varnik::test {

// form_fields(html, form_id): the fields the form with that id posts when submitted unchanged:
// text, date and hidden inputs with their values, ticked checkboxes and radios, textareas and
// the chosen option of each select, in document order. Buttons are left out.
Fields form_fields(const std::string &html, const std::string &form_id);

} // namespace varnik::test
