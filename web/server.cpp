#include "web/server.h"

#include "storage/db.h"
#include "web/app.h"

#include <iostream>

namespace varnik::web {

bool serve_forever() {
  auto server = make_server({program_dir()});
  if (server->bind(LOCAL_HOST, PORT) < 0 || !server->listen_after_bind()) {
    std::cerr << "varnik-crm: cannot listen on " << LOCAL_HOST << ":" << PORT << std::endl;
    return false;
  }
  return true;
}

} // namespace varnik::web
