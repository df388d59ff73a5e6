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

// check_database(): before the schema is brought up to date, reading only. Refuses a data folder
// that is not a folder, a database file that cannot be opened, is no database or fails PRAGMA
// quick_check, a folder or file that cannot be written, and a database that is missing, empty
// or holds no account while the folder shows earlier use (the key file, customer files,
// backups; the session key beside a database never set up): its log file was most likely lost.
void check_database();

// check_key_file(): after check_database, before the schema is touched. Refuses a key file that
// cannot be read, is empty or holds no key (white space around the key is allowed), and a missing
// key file while encrypted data exists (stored files, or any encrypted setting: the SMTP
// password, the automatic backups' passphrase), where a new key would lock them out.
void check_key_file();

// start_data(): check_database, check_key_file, a short wait for a database another program
// holds (refused with its own message), then the schema and default rows (setup::init_data).
// Throws StartRefused with the user's message for every failure, also unforeseen ones.
void start_data();

} // namespace varnik::start_check
