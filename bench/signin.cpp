// Sign-in cost: a POST /login through the real server, and the service call alone, each as a
// ratio to one bare PBKDF2-HMAC-SHA256 of 250 000 iterations.
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <httplib.h>
#include <openssl/evp.h>
#include <thread>

using namespace varnik;
using Clock = std::chrono::steady_clock;

// Keeps the fastest round rather than a mean, so a round slowed by other work on the machine or by
// a cold start does not shift the ratios.
template <class F> double best_ms(int rounds, F f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

int main() {
  auto dir = std::filesystem::temp_directory_path() / "varnik-bench-signin";
  // Clears what an interrupted run may have left, so that create_user starts on an empty folder.
  std::filesystem::remove_all(dir);
  db::use_data_dir(dir);
  setup::init_data();
  user_auth::create_user(db::get_db(), "ola", "Ola", std::string("passord123"), "Bruker");
  db::close_db();

  // 32 bytes is exactly one SHA-256 output, so PBKDF2 runs the 250 000 iterations once; a longer
  // key would run them again for each further block.
  unsigned char key[32];
  const char salt[16] = {};
  double bare = best_ms(10, [&] {
    PKCS5_PBKDF2_HMAC("passord123", 10, reinterpret_cast<const unsigned char *>(salt), 16, 250000,
                      EVP_sha256(), sizeof key, key);
  });
  double service = best_ms(10, [&] {
    user_auth::authenticate(db::get_db(), "ola", "passord123");
    db::close_db();
  });

  auto server = web::make_server({VARNIK_SOURCE_DIR});
  // Port 0 lets the system pick a free port, and bind returns the one the client must use.
  int port = server->bind("127.0.0.1", 0);
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  double http = best_ms(10, [&] {
    auto res = client.Post(
        "/login", "username=ola&password=passord123&neste=", "application/x-www-form-urlencoded");
    if (!res || res->status != 302) std::fprintf(stderr, "sign-in failed\n");
  });
  // Stopping makes listen_after_bind return, so join can finish; the folder goes only after the
  // serving thread has ended.
  server->stop();
  serving.join();
  std::filesystem::remove_all(dir);

  std::printf("bare PBKDF2 (250 000):   %7.1f ms\n", bare);
  std::printf("authenticate():          %7.1f ms  (%.2fx)\n", service, service / bare);
  std::printf("POST /login (HTTP):      %7.1f ms  (%.2fx)\n", http, http / bare);
}
