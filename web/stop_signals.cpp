#include "web/stop_signals.h"

#include "web/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace varnik::web {

void stop_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // Threads started later inherit the mask, so only the waiting thread ever sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    stop_serving();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

} // namespace varnik::web
