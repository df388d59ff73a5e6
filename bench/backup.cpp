// Backup and restore of a data folder, one step per run so each has its own peak memory:
//   bench_backup files <data folder> <MB>      adds customer files of 14 MiB up to about MB
//   bench_backup backup <data folder> <out>    writes a backup into the folder out
//   bench_backup restore <data folder> <file>  restores the backup over the data folder
// Each prints the wall-clock time and the process's peak resident memory.
#include "services/backup.h"

#include "services/attachments.h"
#include "storage/db.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/resource.h>

using namespace varnik;

namespace {

long peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void add_files(int mb) {
  auto conn = db::open_connection();
  std::int64_t customer = conn->execAndGet("SELECT MIN(id) FROM customers").getInt64();
  std::string content(14 * 1024 * 1024, 'x');
  for (int done = 0; done < mb; done += 14) {
    content[static_cast<std::size_t>(done)] = 'y'; // no two files alike
    attachments::Upload up{"tegning.pdf", "application/pdf", content, content.size()};
    attachments::save_attachment(*conn, up, "customer", customer + done);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_backup files|backup|restore <data folder> <MB|out|file>\n";
    return 2;
  }
  std::string step = argv[1];
  db::use_data_dir(argv[2]);
  const std::string passphrase = "benchmark passphrase";
  auto start = std::chrono::steady_clock::now();
  if (step == "files") {
    add_files(std::stoi(argv[3]));
  } else if (step == "backup") {
    auto file = backup::write_backup_file(argv[3], passphrase);
    std::cout << file.string() << " " << std::filesystem::file_size(file) / (1024 * 1024)
              << " MB\n";
  } else if (step == "restore") {
    std::cout << "replaced folder kept in " << backup::restore_backup(argv[3], passphrase) << "\n";
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%s: %.2f s, peak %ld MB\n", step.c_str(), took.count(), peak_mb());
}
