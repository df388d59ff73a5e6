// The web module on an ephemeral loopback port, for the browser tests. Prints "PORT <n>" once
// it listens; the data folder comes from VARNIK_CRM_DATA_DIR like the real program's.
#include "services/setup.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <iostream>

int main() {
  varnik::setup::init_data();
  auto server = varnik::web::make_server({varnik::web::program_dir().parent_path()});
  int port = server->bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::cout << "PORT " << port << std::endl;
  return server->listen_after_bind() ? 0 : 1;
}
