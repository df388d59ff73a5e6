#include "storage/connection.h"

#include "common/platform.h"
#include "common/thread_owned.h"

#include <SQLiteCpp/Exception.h>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <vector>

namespace varnik::db {
namespace fs = std::filesystem;

namespace {

// Long enough that concurrent writers queue behind each other instead of failing.
constexpr int kBusyTimeoutMs = 30000;

std::mutex g_dir_mutex;
std::optional<fs::path> g_data_dir;

fs::path default_data_dir() {
  auto env = platform::environment("VARNIK_CRM_DATA_DIR");
  if (env && !env->empty()) return platform::path_from_utf8(*env);
#ifdef VARNIK_PACKAGED_BUILD
  // LOCALAPPDATA counts whenever it is set, also when empty (then the path is relative).
  if (auto local = platform::environment("LOCALAPPDATA"))
    return platform::path_from_utf8(*local) / "VarnikCRM" / "data";
  auto home = platform::environment("HOME");
  return platform::path_from_utf8(home.value_or("")) / "VarnikCRM" / "data";
#else
  return fs::path(VARNIK_DEV_DATA_BASE) / "data";
#endif
}

// Connections are kept between requests: a new one reads the whole schema before its first
// query and starts with an empty page cache, which cost a board of three hundred cards more
// than its own queries. A kept connection serves one request at a time; SQLite's multi-thread
// mode lets it move between threads as long as two never use it at once.
constexpr std::size_t kMaxKept = 4;

struct KeptConnections {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
  // Counts the times the database was put out of reach (another data folder, a restore):
  // a connection opened before that is closed instead of kept.
  std::uint64_t generation = 0;
};

KeptConnections &kept() {
  static KeptConnections pool;
  return pool;
}

// The thread's connection while it serves a request; a thread that ends holding one closes it.
ThreadOwned<Connection> &t_connection() {
  static auto *slot = new ThreadOwned<Connection>;
  return *slot;
}
thread_local std::uint64_t t_generation = 0;

// Every connection belongs to one thread, so SQLite's per-connection locks and its global memory
// statistics (one process-wide lock on every allocation) only cost time under load.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

// The connections open now, how many of them each thread uses, and whether a restore holds new
// ones off. The counts per thread are kept here rather than in thread-local variables, which a
// connection closed as its thread ends could no longer reach on Windows.
struct OpenConnections {
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  std::map<std::thread::id, int> per_thread;
  bool held_off = false;

  int on_this_thread() {
    auto it = per_thread.find(std::this_thread::get_id());
    return it == per_thread.end() ? 0 : it->second;
  }
  void count(std::thread::id thread, int change) {
    if ((per_thread[thread] += change) == 0) per_thread.erase(thread);
  }
};

OpenConnections &open_connections() {
  static auto *state = new OpenConnections;
  return *state;
}

} // namespace

namespace detail {

OpenConnectionCount::OpenConnectionCount() : thread_(std::this_thread::get_id()) {
  auto &state = open_connections();
  std::unique_lock lock(state.mutex);
  // A thread that uses a connection already is not held off: the restore waits for it to close
  // that one, and would otherwise wait for this thread while this thread waited for the restore.
  if (state.on_this_thread() == 0) state.changed.wait(lock, [&] { return !state.held_off; });
  ++state.open;
  state.count(thread_, 1);
}

OpenConnectionCount::~OpenConnectionCount() {
  auto &state = open_connections();
  {
    std::lock_guard lock(state.mutex);
    --state.open;
    if (thread_ != std::thread::id()) state.count(thread_, -1);
  }
  state.changed.notify_all();
}

void OpenConnectionCount::leave_thread() {
  auto &state = open_connections();
  std::lock_guard lock(state.mutex);
  if (thread_ != std::thread::id()) state.count(thread_, -1);
  thread_ = std::thread::id();
}

void OpenConnectionCount::join_thread() {
  auto &state = open_connections();
  std::lock_guard lock(state.mutex);
  if (thread_ != std::thread::id()) state.count(thread_, -1);
  thread_ = std::this_thread::get_id();
  state.count(thread_, 1);
}

} // namespace detail

ConnectionsHeldOff::ConnectionsHeldOff(std::chrono::milliseconds wait) {
  auto &state = open_connections();
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return !state.held_off; });
    state.held_off = true;
  }
  forget_kept_connections();
  std::unique_lock lock(state.mutex);
  bool closed =
      state.changed.wait_for(lock, wait, [&] { return state.open == state.on_this_thread(); });
  if (closed) return;
  state.held_off = false;
  lock.unlock();
  state.changed.notify_all();
  throw SQLite::Exception("the database is still in use by another task", SQLITE_BUSY);
}

ConnectionsHeldOff::~ConnectionsHeldOff() {
  auto &state = open_connections();
  {
    std::lock_guard lock(state.mutex);
    state.held_off = false;
  }
  state.changed.notify_all();
}

void prepare_data_dir() {
  // The folder holds every customer and the password hashes. SQLite makes its log files with the
  // database's mode, and the database with the process's file mode mask.
  platform::keep_new_files_private();
  fs::path dir = data_dir();
  fs::create_directories(dir);
  platform::make_owner_only(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    platform::make_owner_only(it->path());
}

fs::path data_dir() {
  std::lock_guard lock(g_dir_mutex);
  if (!g_data_dir) g_data_dir = default_data_dir();
  return *g_data_dir;
}

fs::path db_path() { return data_dir() / "varnik_crm.db"; }

void use_data_dir(const fs::path &path) {
  {
    std::lock_guard lock(g_dir_mutex);
    g_data_dir = path;
  }
  forget_kept_connections();
}

std::unique_ptr<Connection> open_connection() {
  configure_sqlite_once();
  auto db = std::make_unique<Connection>(platform::path_to_utf8(db_path()),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->setBusyTimeout(kBusyTimeoutMs);
  db->exec("PRAGMA foreign_keys = ON");
  // WAL (set once by init_db) with NORMAL sync: a commit is one append to the log and survives a
  // crash of the program; only a power cut can lose the last commits.
  db->exec("PRAGMA synchronous = NORMAL");
  // A page that reads thousands of rows in index order revisits table pages; with SQLite's
  // 2 MB default the customer list read its table ten times over. Pages are taken as read.
  db->exec("PRAGMA cache_size = -16384");
  // The log file is kept when the last connection closes (its frames are still checkpointed
  // into the database first) instead of being deleted and made again for every request while
  // one user works alone.
  int persist = 1;
  sqlite3_file_control(db->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return db;
}

Connection &get_db() {
  auto &slot = t_connection();
  if (Connection *db = slot.get()) return *db;
  std::unique_ptr<Connection> db;
  {
    auto &pool = kept();
    std::lock_guard lock(pool.mutex);
    t_generation = pool.generation;
    if (!pool.idle.empty()) {
      db = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (db)
    db->join_thread();
  else
    db = open_connection();
  slot.reset(db.release());
  return *slot.get();
}

void close_db() {
  std::unique_ptr<Connection> db(t_connection().release());
  if (!db) return;
  // A connection still inside a transaction is closed, which discards the uncommitted writes.
  if (sqlite3_get_autocommit(db->getHandle()) != 0) {
    auto &pool = kept();
    std::lock_guard lock(pool.mutex);
    if (t_generation == pool.generation && pool.idle.size() < kMaxKept) {
      db->leave_thread();
      pool.idle.push_back(std::move(db));
      return;
    }
  }
}

void discard_db() { t_connection().reset(); }

void forget_kept_connections() {
  std::vector<std::unique_ptr<Connection>> closing; // closed on return, outside the lock
  auto &pool = kept();
  {
    std::lock_guard lock(pool.mutex);
    ++pool.generation;
    closing.swap(pool.idle);
  }
}

bool checkpoint(std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!fs::exists(db_path(), ec)) return false;
  try {
    configure_sqlite_once();
    Connection db(platform::path_to_utf8(db_path()), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(static_cast<int>(wait.count()));
    SQLite::Statement q(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return q.executeStep() && q.getColumn(0).getInt() == 0;
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm: the database log was not written back: " << e.what() << std::endl;
    return false;
  }
}

bool is_busy(const std::exception &e) {
  auto sqlite_error = dynamic_cast<const SQLite::Exception *>(&e);
  if (!sqlite_error) return false;
  int code = sqlite_error->getErrorCode() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

StorageFault storage_fault(const std::exception &e) {
  if (auto sqlite_error = dynamic_cast<const SQLite::Exception *>(&e)) {
    switch (sqlite_error->getErrorCode() & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StorageFault::busy;
    case SQLITE_FULL: return StorageFault::full;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN: return StorageFault::read_only;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StorageFault::damaged;
    default: return StorageFault::none;
    }
  }
  int code = 0;
  if (auto system_error = dynamic_cast<const std::system_error *>(&e))
    code = system_error->code().value();
  // The file helpers report the system's own text for the error.
  std::string what = e.what();
  if (platform::means_disk_full(code, what)) return StorageFault::full;
  if (platform::means_not_writable(code, what)) return StorageFault::read_only;
  return StorageFault::none;
}

} // namespace varnik::db
