// varnik-crm-server: the web module alone, in the foreground, on 127.0.0.1:5063.
#include "services/setup.h"
#include "storage/db.h"
#include "web/server.h"

#include <exception>
#include <iostream>

int main() {
  try {
    varnik::setup::init_data();
    return varnik::web::serve_forever() ? 0 : 1;
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm-server: " << e.what() << std::endl;
    return 1;
  }
}
