#pragma once
// Getting a data folder ready for the program: the database's schema and the default rows that
// the services own; and the steps a new firm has left before the program does its whole job.

#include "storage/rows.h"

#include <string>
#include <vector>

namespace varnik::setup {

// init_data(): creates the data folder and the database, migrates it to the latest schema and
// writes the default rows that are missing (a row the administrator changed stays as it is).
void init_data();

// One step of a new installation's set-up, as the administrators' board lists it.
struct SetupStep {
  std::string key;  // company, mail, sellers, catalogue, backup
  std::string text; // what is missing, as a short sentence
  std::string link; // the page where it is done
  std::string link_text;
};

// open_setup_steps(db): the steps not done yet, in the order a new firm would take them: the
// company's name on the quotes, a mail server, a seller account, a product in the catalogue and
// the automatic backup. Empty once every one is done.
std::vector<SetupStep> open_setup_steps(db::Connection &db);

} // namespace varnik::setup
