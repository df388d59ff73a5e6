#pragma once
// What the program looks at before it uses a data folder: a database it cannot trust, or a key
// file that would make stored files unreadable, stops the start with a message that names the
// file and what to do, and nothing in the folder is changed.

#include <stdexcept>
#include <string>

namespace varnik::start_check {

// The start is refused; what() is the message for the user (Norwegian, names the path).
class StartRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// check_database(): before the schema is brought up to date. Refuses a data folder that is not
// a folder, a database file that cannot be opened, is no database, fails PRAGMA quick_check or
// is empty while the folder holds other data, and a folder or file that cannot be written.
void check_database();

// check_key_file(): after check_database, before the schema is touched. Refuses a key file that
// cannot be read, is empty or holds no key (white space around the key is allowed), and a missing
// key file while encrypted data exists (stored files or an SMTP password), where a new key would
// lock them out.
void check_key_file();

// start_data(): check_database, check_key_file, then the schema and default rows
// (setup::init_data).
// Throws StartRefused with the user's message for every failure, also unforeseen ones.
void start_data();

} // namespace varnik::start_check
