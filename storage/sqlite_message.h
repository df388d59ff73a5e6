#pragma once
// SQLite's own error texts are English ("database disk image is malformed"); a message for the
// user says in Norwegian what they mean.

#include <string>
#include <string_view>

namespace varnik::sqlite_message {

// in_norwegian(detail): what SQLite's error text detail means, in Norwegian, with the text itself
// in brackets after it for whoever helps the user ("databasefilen er skadet … (database disk image
// is malformed)"). A text it does not know is given as SQLite's own, said to be that.
std::string in_norwegian(std::string_view detail);

} // namespace varnik::sqlite_message
