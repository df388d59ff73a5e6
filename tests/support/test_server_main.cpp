// The web module on an ephemeral loopback port, for the browser tests. Prints "PORT <n>" once
// it listens; the data folder comes from VARNIK_CRM_DATA_DIR like the real program's.
#include "services/setup.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main() {
  varnik::web::stop_on_signals();
  varnik::setup::init_data();
  auto server = varnik::web::make_server({varnik::web::program_dir().parent_path()});
  int port = server->bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::cout << "PORT " << port << std::endl;
  bool served = varnik::web::serve_until_stopped(std::move(server));
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1); // requests past the shutdown's grace may still run
}
