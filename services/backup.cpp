#include "services/backup.h"

#include "common/encoding.h"
#include "common/files.h"
#include "common/platform.h"
#include "services/attachments.h"
#include "services/setup.h"
#include "storage/db.h"
#include "storage/secrets_store.h"

#include <SQLiteCpp/Backup.h>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <locale>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace varnik::backup {
namespace fs = std::filesystem;

namespace {

// ---- The encrypted container ------------------------------------------------------------------

constexpr std::string_view kMagic = "VARNIKBK";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kPrefixSize = 7;
constexpr std::size_t kCheckSize = 32;
constexpr std::size_t kTagSize = 16;
// magic, version (2), log2 N, r, p, salt, nonce prefix: the part the key check covers.
constexpr std::size_t kSignedHeaderSize = kMagic.size() + 2 + 3 + kSaltSize + kPrefixSize;
constexpr std::size_t kHeaderSize = kSignedHeaderSize + kCheckSize;
constexpr std::uint8_t kLogN = 15, kR = 8, kP = 1;
constexpr std::uint64_t kScryptMaxMem = 256ull * 1024 * 1024;

struct Keys {
  std::string cipher; // AES-256-GCM key
  std::string check;  // proves the passphrase before any chunk is opened
};

Keys derive_keys(const std::string &passphrase, std::string_view salt, int log_n, int r, int p) {
  std::array<unsigned char, 64> out{};
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                     reinterpret_cast<const unsigned char *>(salt.data()), salt.size(),
                     std::uint64_t{1} << log_n, static_cast<std::uint64_t>(r),
                     static_cast<std::uint64_t>(p), kScryptMaxMem, out.data(), out.size()) != 1)
    throw std::runtime_error("scrypt failed");
  std::string bytes(reinterpret_cast<char *>(out.data()), out.size());
  return {bytes.substr(0, 32), bytes.substr(32)};
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

void put_u32(std::string &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint32_t get_u32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Every chunk has its own nonce: the file's random prefix, the chunk's number and whether it is
// the last, so chunks cannot be reordered, dropped or cut off at the end unnoticed.
std::string chunk_nonce(std::string_view prefix, std::uint32_t counter, bool last) {
  std::string nonce(prefix);
  put_u32(nonce, counter);
  nonce.push_back(last ? 1 : 0);
  return nonce;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx gcm_context(const std::string &key, const std::string &nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char *>(key.data());
  auto n = reinterpret_cast<const unsigned char *>(nonce.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, n, -1) != 1)
    throw std::runtime_error("cipher setup failed");
  return ctx;
}

void add_aad(EVP_CIPHER_CTX *ctx, std::string_view aad) {
  int len = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad.data()),
                       static_cast<int>(aad.size())) != 1)
    throw std::runtime_error("cipher failed");
}

// seal_chunk: ciphertext followed by the tag.
std::string seal_chunk(const std::string &key, const std::string &nonce, std::string_view aad,
                       std::string_view plain) {
  CipherCtx ctx = gcm_context(key, nonce, true);
  add_aad(ctx.get(), aad);
  std::string out(plain.size() + kTagSize, '\0');
  auto o = reinterpret_cast<unsigned char *>(out.data());
  int len = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char *>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plain.size()) != 1)
    throw std::runtime_error("encryption failed");
  return out;
}

// open_chunk: the plaintext, or no value when the tag does not match.
std::optional<std::string> open_chunk(const std::string &key, const std::string &nonce,
                                      std::string_view aad, std::string_view sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  std::size_t n = sealed.size() - kTagSize;
  CipherCtx ctx = gcm_context(key, nonce, false);
  add_aad(ctx.get(), aad);
  std::string out(n, '\0');
  auto o = reinterpret_cast<unsigned char *>(out.data());
  int len = 0, tail = 0;
  std::string tag(sealed.substr(n));
  if (EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char *>(sealed.data()),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1)
    return std::nullopt;
  return out;
}

// Buffers the tar stream and passes it on as sealed chunks.
class ChunkWriter {
public:
  ChunkWriter(const std::string &passphrase, const Sink &sink) : sink_(sink) {
    std::string salt = encoding::random_bytes(kSaltSize);
    prefix_ = encoding::random_bytes(kPrefixSize);
    header_ = std::string(kMagic);
    header_.push_back(static_cast<char>(FORMAT_VERSION >> 8));
    header_.push_back(static_cast<char>(FORMAT_VERSION & 0xff));
    header_ += {static_cast<char>(kLogN), static_cast<char>(kR), static_cast<char>(kP)};
    header_ += salt + prefix_;
    Keys keys = derive_keys(passphrase, salt, kLogN, kR, kP);
    key_ = keys.cipher;
    header_ += hmac(keys.check, header_);
    sink_(header_);
    buffer_.reserve(CHUNK_SIZE);
  }

  void write(const char *data, std::size_t len) {
    while (len > 0) {
      if (buffer_.size() == CHUNK_SIZE) emit(false);
      std::size_t take = std::min(len, CHUNK_SIZE - buffer_.size());
      buffer_.append(data, take);
      data += take;
      len -= take;
    }
  }

  // finish(): seals what is left as the last chunk (possibly empty).
  void finish() { emit(true); }

private:
  void emit(bool last) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(buffer_.size()));
    out += seal_chunk(key_, chunk_nonce(prefix_, counter_++, last), header_, buffer_);
    sink_(out);
    buffer_.clear();
  }

  const Sink &sink_;
  std::string header_, prefix_, key_, buffer_;
  std::uint32_t counter_ = 0;
};

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

File open_file(const fs::path &path, const char *mode) {
  File f(platform::open_file(path, mode), &std::fclose);
  if (!f)
    throw fs::filesystem_error("cannot open", path,
                               std::error_code(errno, std::generic_category()));
  return f;
}

bool read_exact(FILE *f, std::string &out, std::size_t n) {
  out.resize(n);
  return std::fread(out.data(), 1, n, f) == n;
}

// Reads a backup file: the header on construction (refusing a wrong passphrase or a newer
// format), then the opened chunks in order, refusing anything that does not verify.
class ChunkReader {
public:
  ChunkReader(const fs::path &path, const std::string &passphrase) : file_(open_file(path, "rb")) {
    if (!read_exact(file_.get(), header_, kHeaderSize) || !header_.starts_with(kMagic))
      throw RestoreRefused(kNotABackup);
    auto h = reinterpret_cast<const unsigned char *>(header_.data()) + kMagic.size();
    unsigned version = unsigned{h[0]} << 8 | h[1];
    if (version > FORMAT_VERSION) throw RestoreRefused(kNewerVersion);
    int log_n = h[2], r = h[3], p = h[4];
    if (version == 0) throw RestoreRefused(kNotABackup);
    // No cost beyond what this program writes: a hostile or damaged header must not ask for
    // seconds of work and gigabytes of memory before the passphrase is even checked.
    if (log_n < 10 || log_n > kLogN || r < 1 || r > kR || p < 1 || p > kP)
      throw RestoreRefused(kUnsupportedCost);
    std::string_view rest = std::string_view(header_).substr(kMagic.size() + 5);
    std::string salt(rest.substr(0, kSaltSize));
    prefix_ = std::string(rest.substr(kSaltSize, kPrefixSize));
    Keys keys = derive_keys(passphrase, salt, log_n, r, p);
    std::string expected = hmac(keys.check, std::string_view(header_).substr(0, kSignedHeaderSize));
    if (CRYPTO_memcmp(expected.data(), header_.data() + kSignedHeaderSize, kCheckSize) != 0)
      throw RestoreRefused(kWrongPassphrase);
    key_ = keys.cipher;
  }

  // next(): the next chunk's plaintext, or no value after the last one.
  std::optional<std::string> next() {
    if (done_) return std::nullopt;
    std::string len_bytes, sealed;
    if (!read_exact(file_.get(), len_bytes, 4)) throw RestoreRefused(kDamaged);
    std::uint32_t len = get_u32(reinterpret_cast<const unsigned char *>(len_bytes.data()));
    if (len > CHUNK_SIZE || !read_exact(file_.get(), sealed, len + kTagSize))
      throw RestoreRefused(kDamaged);
    // The last chunk is the one that opens with the last-chunk nonce; nothing may follow it.
    for (bool last : {false, true}) {
      auto plain = open_chunk(key_, chunk_nonce(prefix_, counter_, last), header_, sealed);
      if (!plain) continue;
      ++counter_;
      if (last) {
        done_ = true;
        if (std::fgetc(file_.get()) != EOF) throw RestoreRefused(kDamaged);
      }
      return plain;
    }
    throw RestoreRefused(kDamaged);
  }

  // drain(): reads the chunks the archive reader left unread, so a cut-off end is noticed.
  void drain() {
    while (next()) {
    }
  }

private:
  File file_;
  std::string header_, prefix_, key_;
  std::uint32_t counter_ = 0;
  bool done_ = false;
};

// ---- The tar stream ---------------------------------------------------------------------------

using Archive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

constexpr const char *kManifestName = "manifest.txt";
constexpr const char *kDatabaseName = "varnik_crm.db";
constexpr const char *kSessionKeyName = SESSION_KEY_FILE_NAME;

struct WriteTarget {
  ChunkWriter *writer;
  std::exception_ptr error;
};

la_ssize_t on_archive_write(archive *a, void *client, const void *buf, size_t len) {
  auto *target = static_cast<WriteTarget *>(client);
  try {
    target->writer->write(static_cast<const char *>(buf), len);
    return static_cast<la_ssize_t>(len);
  } catch (...) {
    target->error = std::current_exception();
    archive_set_error(a, EIO, "backup sink failed");
    return -1;
  }
}

void check(archive *a, int rc, const WriteTarget &target) {
  if (rc >= ARCHIVE_WARN) return;
  if (target.error) std::rethrow_exception(target.error);
  throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
}

void write_header(archive *a, const WriteTarget &target, const std::string &name,
                  std::uint64_t size) {
  Entry entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  check(a, archive_write_header(a, entry.get()), target);
}

void write_data(archive *a, const WriteTarget &target, const char *data, std::size_t len) {
  if (len > 0 && archive_write_data(a, data, len) < 0) check(a, ARCHIVE_FATAL, target);
}

void add_text(archive *a, const WriteTarget &target, const std::string &name,
              const std::string &content) {
  write_header(a, target, name, content.size());
  write_data(a, target, content.data(), content.size());
}

// Streams a file in pieces; the size is the one taken when the header was written, so a file
// that grows meanwhile is cut there and one that shrinks is padded (never a torn archive).
void add_file(archive *a, const WriteTarget &target, const std::string &name,
              const fs::path &path) {
  File f = open_file(path, "rb");
  std::uint64_t size = fs::file_size(path);
  write_header(a, target, name, size);
  std::vector<char> buf(64 * 1024);
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = std::min<std::uint64_t>(buf.size(), left);
    std::size_t n = std::fread(buf.data(), 1, want, f.get());
    if (n == 0) {
      std::fill(buf.begin(), buf.end(), '\0');
      n = want;
    }
    write_data(a, target, buf.data(), n);
    left -= n;
  }
}

// A file that is removed when its owner goes.
struct TempPath {
  fs::path path;
  ~TempPath() {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(platform::with_suffix(path, "-journal"), ec);
  }
};

// The database copied with SQLite's online backup: one consistent moment, writers not stopped.
void snapshot_database(const fs::path &to) {
  auto source = db::open_connection();
  db::Connection copy(platform::path_to_utf8(to), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Backup backup(copy, *source);
  backup.executeStep(-1);
  // The copy travels as one file: no write-ahead log beside it.
  copy.exec("PRAGMA journal_mode=DELETE");
}

std::string manifest(db::Connection &snapshot, std::size_t files) {
  std::ostringstream out;
  out.imbue(std::locale::classic()); // no digit grouping, whatever the global locale
  out << "format=" << FORMAT_VERSION << "\n";
  out << "schema=" << db::schema_version(snapshot) << "\n";
  out << "created=" << snapshot.execAndGet("SELECT datetime('now', 'localtime')").getString()
      << "\n";
  out << "customers=" << snapshot.execAndGet("SELECT COUNT(*) FROM customers").getInt64() << "\n";
  out << "files=" << files << "\n";
  return out.str();
}

std::vector<std::pair<std::string, fs::path>> attachment_files() {
  std::vector<std::pair<std::string, fs::path>> out;
  fs::path root = db::data_dir() / attachments::UPLOAD_DIR;
  if (!fs::is_directory(root)) return out;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = platform::path_to_utf8(fs::relative(entry.path(), db::data_dir()));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    out.emplace_back(relative, entry.path());
  }
  return out;
}

// ---- Restoring --------------------------------------------------------------------------------

struct ReadSource {
  ChunkReader *reader;
  std::string chunk;
  std::exception_ptr error;
};

la_ssize_t on_archive_read(archive *a, void *client, const void **buf) {
  auto *source = static_cast<ReadSource *>(client);
  try {
    auto plain = source->reader->next();
    source->chunk = plain ? std::move(*plain) : std::string();
    // An empty chunk in the middle would read as the end; only the last may be empty.
    *buf = source->chunk.data();
    return static_cast<la_ssize_t>(source->chunk.size());
  } catch (...) {
    source->error = std::current_exception();
    archive_set_error(a, EIO, "backup source failed");
    return -1;
  }
}

// A name from the archive is used only when it is one of the data folder's own files or lies
// below attachments/ without any "." or ".." step.
bool allowed_name(const std::string &name) {
  if (name == kManifestName || name == kDatabaseName || name == secrets_store::KEY_FILE_NAME ||
      name == kSessionKeyName)
    return true;
  if (!name.starts_with(std::string(attachments::UPLOAD_DIR) + "/")) return false;
  // Split by hand: the name is UTF-8, which a path made from it would not keep on Windows.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The names extracted so far. A name given twice, or used both for a file and for a folder
// above another file, makes the backup ambiguous: it is refused, not resolved by order.
class ExtractedNames {
public:
  bool add(const std::string &name) {
    if (files_.contains(name) || folders_.contains(name)) return false;
    for (auto slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      std::string parent = name.substr(0, slash);
      if (files_.contains(parent)) return false;
      folders_.insert(parent);
    }
    files_.insert(name);
    return true;
  }

private:
  std::set<std::string> files_, folders_;
};

void extract(const fs::path &backup_file, const std::string &passphrase, const fs::path &into) {
  ChunkReader reader(backup_file, passphrase);
  ReadSource source{&reader, {}, nullptr};
  ArchiveReader a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  auto fail = [&]() -> void {
    if (source.error) std::rethrow_exception(source.error);
    throw RestoreRefused(kDamaged);
  };
  if (archive_read_open(a.get(), &source, nullptr, on_archive_read, nullptr) != ARCHIVE_OK) fail();
  archive_entry *entry = nullptr;
  std::vector<char> buf(64 * 1024);
  ExtractedNames names;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) fail();
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !allowed_name(name)) continue;
    if (!names.add(name)) throw RestoreRefused(kConflictingEntries);
    fs::path target = into / platform::path_from_utf8(name);
    fs::create_directories(target.parent_path());
    File out = open_file(target, "wb");
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) fail();
      if (n == 0) break;
      if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out.get()) !=
          static_cast<std::size_t>(n))
        throw std::runtime_error("cannot write " + platform::path_to_utf8(target));
    }
    if (std::fflush(out.get()) != 0)
      throw std::runtime_error("cannot write " + platform::path_to_utf8(target));
  }
  reader.drain();
}

// A staging folder in the work folder; removed unless it was kept for the confirmation.
struct Staging {
  fs::path path;
  bool keep = false;
  ~Staging() {
    std::error_code ec;
    if (!keep) fs::remove_all(path, ec);
  }
};

fs::path data_folder() {
  fs::path dir = fs::absolute(db::data_dir()).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir;
}

constexpr const char *kWorkDir = ".gjenoppretting";
constexpr const char *kStagingPrefix = "klar-";

// What a restore moves, in this order: the database goes out last and comes in last, so that
// a data folder caught half-way has no database and the start check refuses it (naming the
// data kept), rather than running on one half of each.
const char *const kMovedNames[] = {attachments::UPLOAD_DIR,
                                   SESSION_KEY_FILE_NAME,
                                   secrets_store::KEY_FILE_NAME,
                                   "varnik_crm.db-journal",
                                   "varnik_crm.db-shm",
                                   "varnik_crm.db-wal",
                                   kDatabaseName};

fs::path make_staging_dir() { return platform::new_unique_folder(work_folder() / kStagingPrefix); }

// A name made by this program for a folder of its own: no path steps can hide in it.
bool plain_name(const std::string &name) {
  return !name.empty() && name.size() < 64 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
             std::string::npos;
}

// The database in the staging folder is whole, not newer than this program, and every stored
// file it names opens with the backup's key; the file paths are made to point at the data folder
// it will become.
void check_staging(const fs::path &staging) {
  fs::path db_file = staging / kDatabaseName;
  fs::path key_file = staging / secrets_store::KEY_FILE_NAME;
  if (!fs::exists(db_file)) throw RestoreRefused(kDamaged);
  std::optional<std::string> key;
  if (fs::exists(key_file)) {
    auto text = files::read_file(key_file);
    if (text) key = secrets_store::parse_key(*text);
    if (!key) throw RestoreRefused(kDamaged);
  }
  std::optional<db::Connection> conn;
  try {
    conn.emplace(platform::path_to_utf8(db_file), SQLite::OPEN_READWRITE);
    if (conn->execAndGet("PRAGMA integrity_check").getString() != "ok")
      throw RestoreRefused(kDamaged);
  } catch (const SQLite::Exception &) {
    throw RestoreRefused(kDamaged);
  }
  if (db::schema_version(*conn) > db::latest_schema_version()) throw RestoreRefused(kNewerVersion);
  db::migrate(*conn);

  fs::path attachments_dir = staging / attachments::UPLOAD_DIR;
  if (fs::is_directory(attachments_dir)) {
    for (const auto &entry : fs::recursive_directory_iterator(attachments_dir)) {
      if (!entry.is_regular_file()) continue;
      auto token = files::read_file(entry.path());
      if (!key || !token || !secrets_store::open_token(*key, *token))
        throw RestoreRefused(kDamaged);
    }
  }
  // Stored file paths need no change: they are read relative to the data folder of today.
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// With milliseconds, so backups taken in the same second keep apart and still sort by time.
std::string file_stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "-%03d", static_cast<int>(ms.count()));
  return local_stamp() + buf;
}

} // namespace

void seal(const std::string &passphrase, std::string_view plaintext, const Sink &sink) {
  ChunkWriter writer(passphrase, sink);
  writer.write(plaintext.data(), plaintext.size());
  writer.finish();
}

Snapshot::~Snapshot() { TempPath remove{database}; }

std::unique_ptr<Snapshot> take_snapshot() {
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->database =
      db::data_dir() / (".backup-snapshot-" + encoding::hex(encoding::random_bytes(8)) + ".db");
  snapshot_database(snapshot->database);
  snapshot->files = attachment_files();
  {
    db::Connection conn(platform::path_to_utf8(snapshot->database), SQLite::OPEN_READONLY);
    snapshot->manifest = manifest(conn, snapshot->files.size());
  }
  // The key is created here when no file was ever encrypted, so a backup always carries it.
  snapshot->key = secrets_store::get_or_create_key();
  return snapshot;
}

void write_backup(const std::string &passphrase, const Sink &sink) {
  write_backup(*take_snapshot(), passphrase, sink);
}

void write_backup(const Snapshot &snapshot, const std::string &passphrase, const Sink &sink) {
  ChunkWriter writer(passphrase, sink);
  WriteTarget target{&writer, nullptr};
  Archive a(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  check(a.get(), archive_write_open(a.get(), &target, nullptr, on_archive_write, nullptr), target);
  add_text(a.get(), target, kManifestName, snapshot.manifest);
  add_file(a.get(), target, kDatabaseName, snapshot.database);
  add_text(a.get(), target, secrets_store::KEY_FILE_NAME, snapshot.key);
  fs::path session_key = db::data_dir() / kSessionKeyName;
  if (fs::exists(session_key)) add_file(a.get(), target, kSessionKeyName, session_key);
  for (const auto &[name, path] : snapshot.files) {
    // A file deleted since the listing is simply not in the backup.
    if (fs::exists(path)) add_file(a.get(), target, name, path);
  }
  check(a.get(), archive_write_close(a.get()), target);
  writer.finish();
}

fs::path write_backup_file(const fs::path &folder, const std::string &passphrase) {
  // The folder is never made here: a disk that is not mounted must not be filled in its place.
  std::string name = "varnik-crm-" + file_stamp() + ".varnikbackup";
  TempPath partial{folder / ("." + name + ".part")};
  {
    File out = open_file(partial.path, "wb");
    write_backup(passphrase, [&](std::string_view bytes) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
        throw std::runtime_error("cannot write the backup file");
    });
    if (!platform::flush_to_disk(out.get()))
      throw std::runtime_error("cannot write the backup file");
  }
  fs::path final_path = folder / name;
  fs::rename(partial.path, final_path);
  return final_path;
}

namespace {

std::int64_t count_in(SQLite::Database &db, const char *table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, table);
  if (!q.executeStep()) return 0;
  return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
}

std::string manifest_value(const fs::path &folder, const std::string &key) {
  auto text = files::read_file(folder / kManifestName);
  if (!text) return "";
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

std::string modified_at(const fs::path &path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(written)));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The settings of the automatic backups, carried from the data replaced to the data restored:
// the schedule belongs to this installation and its disk, not to the moment of the backup.
struct CarriedSchedule {
  std::vector<std::pair<std::string, std::string>> plain;
  std::optional<std::string> passphrase;
};

CarriedSchedule schedule_to_carry() {
  CarriedSchedule carried;
  auto conn = db::open_connection();
  if (load_schedule(*conn).folder.empty()) return carried;
  SQLite::Statement q(*conn, "SELECT key, value FROM app_setting WHERE key LIKE 'backup\\_%' "
                             "ESCAPE '\\' AND key <> 'backup_passphrase_encrypted'");
  while (q.executeStep())
    carried.plain.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  // Stored under the replaced key: opened now, stored again under the restored one.
  carried.passphrase = secrets_store::get_encrypted_setting(*conn, "backup_passphrase_encrypted");
  return carried;
}

void carry_schedule(const CarriedSchedule &carried) {
  if (carried.plain.empty()) return;
  auto conn = db::open_connection();
  for (const auto &[key, value] : carried.plain) db::set_setting(*conn, key, value);
  if (carried.passphrase)
    secrets_store::set_encrypted_setting(*conn, "backup_passphrase_encrypted", *carried.passphrase);
}

// The renames of a restore, in order, so that a failed one can put every earlier one back.
class Moves {
public:
  // all(from, to): each of kMovedNames that exists in from goes to the same name in to.
  void all(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    for (const char *name : kMovedNames) {
      if (!fs::exists(from / name, ec)) continue;
      fs::rename(from / name, to / name);
      done_.emplace_back(from / name, to / name);
    }
  }
  void undo() {
    std::error_code ec;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) fs::rename(it->second, it->first, ec);
    done_.clear();
  }

private:
  std::vector<std::pair<fs::path, fs::path>> done_;
};

// How long a restore waits for other tasks to close the database: an automatic backup of a large
// register may be in the middle of being written.
constexpr auto kWaitForConnections = std::chrono::seconds(120);

std::string unique_replaced_folder() {
  fs::path base = data_folder() / REPLACED_DIR;
  fs::create_directories(base);
  std::string name = local_stamp();
  for (int n = 2; fs::exists(base / name); ++n) name = local_stamp() + "-" + std::to_string(n);
  return name;
}

} // namespace

fs::path work_folder() {
  fs::path dir = data_folder() / kWorkDir;
  fs::create_directories(dir);
  return dir;
}

Contents describe(const fs::path &folder) {
  Contents c;
  fs::path db_file = folder / kDatabaseName;
  std::string created = manifest_value(folder, "created");
  c.created = created.empty() ? modified_at(db_file) : created;
  if (!fs::exists(db_file)) return c;
  // Counted like every other connection: a restore moves no file this one reads.
  db::Connection db(platform::path_to_utf8(db_file), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  c.customers = count_in(db, "customers");
  c.quotes = count_in(db, "quotes");
  c.files = count_in(db, "attachments");
  return c;
}

Contents current_contents() {
  Contents c = describe(data_folder());
  c.created = "";
  return c;
}

std::string prepare_restore(const fs::path &file, const std::string &passphrase) {
  // One restore waits for its confirmation at a time: earlier ones that were never confirmed go.
  for (const auto &entry : fs::directory_iterator(work_folder()))
    if (entry.path().filename().string().starts_with(kStagingPrefix)) fs::remove_all(entry.path());
  Staging staging{make_staging_dir()};
  extract(file, passphrase, staging.path);
  check_staging(staging.path);
  staging.keep = true;
  return staging.path.filename().string().substr(std::string(kStagingPrefix).size());
}

std::optional<fs::path> prepared_folder(const std::string &id) {
  if (!plain_name(id)) return std::nullopt;
  fs::path folder = work_folder() / (kStagingPrefix + id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<fs::path> safety_copy_folder(const std::string &name) {
  if (!plain_name(name)) return std::nullopt;
  fs::path folder = data_folder() / REPLACED_DIR / name;
  std::error_code ec;
  if (!fs::is_regular_file(folder / kDatabaseName, ec)) return std::nullopt;
  return folder;
}

std::vector<SafetyCopy> safety_copies() {
  std::vector<SafetyCopy> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_folder() / REPLACED_DIR, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!safety_copy_folder(name)) continue;
    try {
      out.push_back({name, describe(it->path())});
    } catch (const std::exception &) {
      // A copy whose database cannot be read is not offered.
    }
  }
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name > b.name; });
  return out;
}

fs::path swap_in(const fs::path &folder) {
  CarriedSchedule carried = schedule_to_carry();
  fs::path live = data_folder();
  std::string kept_name = unique_replaced_folder();
  fs::path kept = live / REPLACED_DIR / kept_name;
  fs::create_directories(kept);
  {
    // No connection may hold the database while it moves: Windows renames no open file, and on
    // Linux a connection left open (an automatic backup being written) would go on writing into
    // the safety copy. A backup in progress is waited for.
    std::optional<db::ConnectionsHeldOff> held;
    Moves moves;
    try {
      held.emplace(kWaitForConnections);
      moves.all(live, kept);
      moves.all(folder, live);
    } catch (const std::exception &) {
      // A file still open elsewhere: the data stays as it was.
      moves.undo();
      std::error_code ec;
      fs::remove(kept, ec);
      throw;
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  setup::init_data();
  carry_schedule(carried);
  return kept;
}

fs::path restore_backup(const fs::path &file, const std::string &passphrase) {
  return swap_in(work_folder() / (kStagingPrefix + prepare_restore(file, passphrase)));
}

} // namespace varnik::backup

namespace varnik::backup {
namespace {

constexpr const char *kBackupPrefix = "varnik-crm-";
constexpr const char *kBackupSuffix = ".varnikbackup";

std::string setting(db::Connection &db, const char *key) {
  return db::get_setting(db, key).value_or("");
}

std::string local_now(db::Connection &db) {
  return db.execAndGet("SELECT datetime('now', 'localtime')").getString();
}

// Removes the oldest backups of the folder beyond the newest keep (names sort by time).
void keep_newest(const fs::path &folder, int keep) {
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(folder)) {
    std::string name = platform::path_to_utf8(entry.path().filename());
    if (entry.is_regular_file() && name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix))
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 1)); i < found.size(); ++i)
    fs::remove(found[i]);
}

} // namespace

std::optional<double> parse_hours(const std::string &text) {
  std::string s = text;
  std::replace(s.begin(), s.end(), ',', '.');
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  double hours = 0;
  if (!(in >> hours) || !(in >> std::ws).eof() || !(hours > 0) || hours > 24 * 365)
    return std::nullopt;
  return hours;
}

Schedule load_schedule(db::Connection &db) {
  Schedule s;
  s.folder = setting(db, "backup_folder");
  s.interval_hours =
      parse_hours(setting(db, "backup_interval_hours")).value_or(DEFAULT_INTERVAL_HOURS);
  try {
    s.keep = std::max(1, std::stoi(setting(db, "backup_keep")));
  } catch (const std::exception &) {
    s.keep = DEFAULT_KEEP;
  }
  s.passphrase = secrets_store::get_encrypted_setting(db, "backup_passphrase_encrypted");
  return s;
}

Status load_status(db::Connection &db) {
  Status s;
  s.last_ok_at = setting(db, "backup_last_ok_at");
  s.last_ok_path = setting(db, "backup_last_ok_path");
  s.last_error_at = setting(db, "backup_last_error_at");
  s.last_error = setting(db, "backup_last_error");
  try {
    s.last_ok_size = std::stoull(setting(db, "backup_last_ok_size"));
  } catch (const std::exception &) {
  }
  return s;
}

std::optional<std::string> board_warning(db::Connection &db) {
  // Also after a restore from a backup taken before the schedule was set up.
  if (setting(db, "backup_folder").empty())
    return "Automatisk sikkerhetskopi er ikke satt opp, så dataene finnes bare på denne maskinen.";
  Status s = load_status(db);
  // Times are stored as local "YYYY-MM-DD HH:MM:SS", so text order is time order.
  if (!s.last_error_at.empty() && s.last_error_at >= s.last_ok_at)
    return "Siste automatiske sikkerhetskopi mislyktes: " + s.last_error;
  if (s.last_ok_at.empty()) return std::nullopt;
  std::string limit = db.execAndGet("SELECT datetime('now', 'localtime', '-" +
                                    std::to_string(WARN_AFTER_DAYS) + " days')")
                          .getString();
  if (s.last_ok_at < limit)
    return "Den nyeste sikkerhetskopien er eldre enn " + std::to_string(WARN_AFTER_DAYS) +
           " dager.";
  return std::nullopt;
}

std::optional<std::string> folder_problem(const std::string &folder) {
  fs::path path = platform::path_from_utf8(folder);
  std::string named = "«" + folder + "»";
  if (!path.is_absolute())
    return "Oppgi mappen med full sti, for eksempel /media/usb/varnik-backup, ikke " + named + ".";
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status))
    return "Mappen " + named +
           " finnes ikke. Er disken koblet til? Programmet lager ikke mappen selv, så opprett "
           "den først.";
  if (!fs::is_directory(status)) return named + " er ikke en mappe.";
  if (!platform::can_write_in(path))
    return "Programmet har ikke lov til å skrive i mappen " + named + ".";
  return std::nullopt;
}

// Why an automatic backup could not be written, in words for the backup page and the board.
std::string write_failure(const std::string &folder, const std::exception &e) {
  int code = 0;
  if (const auto *se = dynamic_cast<const std::system_error *>(&e)) code = se->code().value();
  std::string why = "kunne ikke skrive sikkerhetskopien i mappen «" + folder + "»";
  if (platform::means_disk_full(code, e.what())) return why + " fordi disken er full.";
  if (platform::means_not_writable(code, e.what()))
    return why + " fordi programmet ikke har skrivetilgang, eller disken er skrivebeskyttet.";
  std::error_code ec;
  if (!fs::is_directory(platform::path_from_utf8(folder), ec))
    return why + " fordi mappen ikke lenger finnes.";
  return why + ".";
}

void run_due_backup(std::optional<std::chrono::steady_clock::time_point> &last_attempt) {
  auto conn = db::open_connection();
  Schedule schedule = load_schedule(*conn);
  if (schedule.folder.empty() || !schedule.passphrase) return;
  auto now = std::chrono::steady_clock::now();
  auto interval = std::chrono::duration<double, std::ratio<3600>>(schedule.interval_hours);
  if (last_attempt && now - *last_attempt < interval) return;
  last_attempt = now;
  auto record_failure = [&](const std::string &message) {
    db::set_setting(*conn, "backup_last_error_at", local_now(*conn));
    db::set_setting(*conn, "backup_last_error", message);
  };
  if (auto problem = folder_problem(schedule.folder)) return record_failure(*problem);
  try {
    fs::path folder = platform::path_from_utf8(schedule.folder);
    fs::path written = write_backup_file(folder, *schedule.passphrase);
    keep_newest(folder, schedule.keep);
    db::set_setting(*conn, "backup_last_ok_at", local_now(*conn));
    db::set_setting(*conn, "backup_last_ok_path", platform::path_to_utf8(written));
    db::set_setting(*conn, "backup_last_ok_size", std::to_string(fs::file_size(written)));
  } catch (const std::exception &e) {
    record_failure(write_failure(schedule.folder, e));
  }
}

void run_scheduler(std::stop_token stop, std::chrono::milliseconds poll) {
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    try {
      run_due_backup(last_attempt);
    } catch (const std::exception &) {
      // The database itself could not be read; the next round tries again.
    }
    std::unique_lock lock(m);
    wake.wait_for(lock, stop, poll, [] { return false; });
  }
}

} // namespace varnik::backup
