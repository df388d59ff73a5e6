#pragma once
// The customer picker: a form's customer chosen by a search that scales to any register. Without
// JavaScript the search button posts the whole form back and the page shows the matches as a
// choice (the page keeps what else was typed); with it the matches follow the typing, read from
// customer_picker_search. Any form with a customer field can use it: render the partial
// _customer_picker.html with the view below under the name `picker`.

#include "web/app.h"

#include <cstdint>
#include <optional>

namespace varnik::web::pages {

// The form fields the picker posts besides its customer field.
inline constexpr const char *kPickerQuery = "customer_q";
inline constexpr const char *kPickerSearch = "find_customer";

// Whether the form may be saved without a customer: the picker then says so and offers "Ingen
// kunde" among the matches.
enum class PickerChoice { required, optional };

// customer_picker(db, req, field, chosen, choice): the picker for the field (e.g. "customer_id")
// with the customer chosen so far, and, when the form was posted by its search button, the
// matches of the query. Each customer is shown with its place and phone, so that two of the same
// name can be told apart.
View customer_picker(db::Connection &db, Request &req, const std::string &field,
                     std::optional<std::int64_t> chosen,
                     PickerChoice choice = PickerChoice::required);

// picker_searched(req): the form was posted by the picker's search button, not to be saved.
bool picker_searched(Request &req);

// customer_picker_search (GET /customers/finn?q=…): the first matches as JSON, [{id, name,
// place, phone}], for the type-ahead.
void customer_picker_search(Request &req, Response &res);

} // namespace varnik::web::pages
