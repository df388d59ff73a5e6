// varnik-crm-server: the web module alone, in the foreground, on 127.0.0.1:5063.
#include "services/start_check.h"
#include "storage/db.h"
#include "web/server.h"

#include <exception>
#include <iostream>

int main() {
  try {
    varnik::start_check::start_data();
    return varnik::web::serve_forever() ? 0 : 1;
  } catch (const varnik::start_check::StartRefused &e) {
    std::cerr << "varnik-crm-server: Programmet kan ikke starte. " << e.what() << std::endl;
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm-server: " << e.what() << std::endl;
    return 1;
  }
}
