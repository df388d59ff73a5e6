// varnik-crm-server: the web module alone, in the foreground, on 127.0.0.1:5063.
#include "services/start_check.h"
#include "storage/db.h"
#include "web/server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

int main() {
  try {
    varnik::start_check::start_data();
    // After the checks: a refused start must not write the database's log back on a signal.
    varnik::web::stop_on_signals();
    bool served = varnik::web::serve_forever();
    // Requests that outlived the shutdown's grace may still run: end without destructors.
    std::fflush(nullptr);
    std::_Exit(served ? 0 : 1);
  } catch (const varnik::start_check::StartRefused &e) {
    std::cerr << "varnik-crm-server: Programmet kan ikke starte. " << e.what() << std::endl;
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm-server: " << e.what() << std::endl;
    return 1;
  }
}
