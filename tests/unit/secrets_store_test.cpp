/*
 * Exercises encryption of settings and files with a key kept in a file in the data folder. Tokens
 * are made through the store, by seal_token with a chosen time and IV, or by the tests' own
 * signing helper, and are then opened again or must be refused. Two ways of failing are told apart
 * throughout: decrypt_secret mostly answers an unreadable value with nothing, while decrypt_bytes
 * throws. The key file is the shared state, so tests that replace it also change which earlier
 * tokens can be read.
 */
#include "common/encoding.h"
#include "common/files.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/test_env.h"

#include <array>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <thread>

using namespace varnik;
using namespace varnik::test;
namespace ss = varnik::secrets_store;
namespace fs = std::filesystem;

namespace {

// Runs a Python script with the system Python and the independent Fernet implementation of the
// cryptography package; returns its standard output without the final line end.
std::string run_python(const fs::path &dir, const std::string &script, const std::string &args) {
  fs::path file = dir / "fernet_peer.py";
  files::write_file(file, script);
  // The shell splits args at blanks into the script's sys.argv, so the arguments must hold no
  // blanks or characters special to a shell; tokens and hex text meet that.
  std::string command = "/usr/bin/python3 " + file.string() + " " + args;
  // pclose runs as the deleter on every way out, and the exit status is not looked at: a script
  // that fails shows up only as missing output.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start python3");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Needs an existing key file, since the optional is dereferenced unchecked; tests call
// get_or_create_key or encrypt something first.
std::string key_file_text() { return *files::read_file(ss::key_path()); }

std::string raw_key() { return *ss::parse_key(key_file_text()); }

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char *>(mac), len);
}

// A token whose HMAC is right but whose body is cut to `body` (for malformed-body cases).
std::string resigned(std::string_view key, const std::string &body) {
  // Fernet signs with the first 16 bytes of the 32-byte key and encrypts with the rest. The MAC
  // covers the whole body and is appended to it before the URL-safe, padded base64.
  return encoding::base64(body + hmac(key.substr(0, 16), body), true, true);
}

} // namespace

class SecretsStore : public DataDirTest {};

TEST_F(SecretsStore, KeyFileIsCreatedOnFirstUseAndKeptAfterwards) {
  ASSERT_FALSE(fs::exists(ss::key_path()));
  EXPECT_FALSE(ss::encrypt_secret(""));
  EXPECT_FALSE(ss::encrypt_secret(std::nullopt));
  EXPECT_FALSE(ss::decrypt_secret(""));
  EXPECT_FALSE(fs::exists(ss::key_path())) << "nothing to encrypt needs no key";

  auto first = ss::encrypt_secret("hemmelig");
  ASSERT_TRUE(first);
  std::string key = key_file_text();
  // 32 key bytes are ten groups of three and two left over: 11 groups of four characters, 44 in
  // all, ending in one '='.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(key.back(), '=');
  EXPECT_TRUE(ss::parse_key(key));
  struct stat st {};
  ASSERT_EQ(::stat(ss::key_path().c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto second = ss::encrypt_secret("hemmelig");
  EXPECT_EQ(key_file_text(), key);
  EXPECT_NE(*first, *second) << "new IV for every token";
  EXPECT_EQ(ss::decrypt_secret(first), "hemmelig");
  EXPECT_EQ(ss::decrypt_secret(second), "hemmelig");
}

TEST_F(SecretsStore, TokenSizeFollowsTheBlockPadding) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\xA7');
    std::string token = ss::encrypt_bytes(data);
    // 57 is 1 version byte, 8 of time, 16 of IV and 32 of MAC. Padding adds 1 to 16 bytes, so
    // whole blocks gain one more: n = 15 gives 73 raw bytes and 100 characters, n = 16 gives 89
    // and 120.
    std::size_t raw = 57 + 16 * (n / 16 + 1);
    EXPECT_EQ(token.size(), (raw + 2) / 3 * 4);
    EXPECT_EQ(ss::decrypt_bytes(token), data);
  }
}

TEST_F(SecretsStore, TokensInteroperateWithAnIndependentFernet) {
  const std::string text = "Blåbærsyltetøy – «passord» 🔑";
  std::string ours = *ss::encrypt_secret(text);

  // Python opens our token, and makes one of its own stamped in 2014.
  const char *script = R"py(
import sys
from cryptography.fernet import Fernet
key = open(sys.argv[1], 'rb').read()
f = Fernet(key)
print(f.decrypt(sys.argv[2].encode()).hex())
print(f.encrypt_at_time(bytes.fromhex(sys.argv[3]), 1400000000).decode())
)py";
  std::string out =
      run_python(dir, script, ss::key_path().string() + " " + ours + " " + encoding::hex(text));
  auto newline = out.find('\n');
  // The script prints the decrypted text, then its own token. Without a line end between them
  // Python failed, and the substr calls below would have nothing to split.
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_EQ(encoding::from_hex(out.substr(0, newline)), text);

  std::string theirs = out.substr(newline + 1);
  EXPECT_EQ(ss::decrypt_secret(theirs), text);
  EXPECT_EQ(ss::decrypt_bytes(theirs), text);
}

TEST_F(SecretsStore, TimeStampIsNotExamined) {
  // Creates the key file that raw_key reads; seal_token is handed its key and cannot be relied on
  // for that.
  ss::get_or_create_key();
  std::string iv = encoding::random_bytes(16);
  for (std::uint64_t stamp : {0ull, 1262304000ull /* 2010 */, 4102444800ull /* 2100 */}) {
    SCOPED_TRACE(stamp);
    std::string token = ss::seal_token(raw_key(), "gammel", stamp, iv);
    EXPECT_EQ(ss::decrypt_secret(token), "gammel");
  }
}

TEST_F(SecretsStore, AnyChangedCharacterMakesTheTokenUnreadable) {
  std::string token = *ss::encrypt_secret("smtp-passord");
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string bad = token;
    // The swap guarantees a real change at each position. The token has 73 raw bytes, so its last
    // group carries one byte and character 97 has four unused bits. If that character is 'A', 'B'
    // differs only in those bits, and the decoder must refuse them for the test to pass.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE("position " + std::to_string(i));
    EXPECT_FALSE(ss::decrypt_secret(bad));
    EXPECT_THROW(ss::decrypt_bytes(bad), ss::InvalidToken);
  }
}

TEST_F(SecretsStore, MalformedTokensAreRefused) {
  ss::get_or_create_key();
  std::string key = raw_key();
  std::string iv(16, 'i');
  // 16 plaintext bytes pad to two blocks, so good is 25 + 32 + 32 = 89 bytes; its first 25 are
  // version, time and IV.
  std::string good = *encoding::from_base64(ss::seal_token(key, std::string(16, 'x'), 1, iv), true);
  std::string header = good.substr(0, 25);
  // The first block of a 16-byte plaintext whose last byte is 0 is not valid padding.
  std::string zero_end = std::string(15, 'x') + '\0';
  std::string bad_padding =
      *encoding::from_base64(ss::seal_token(key, zero_end, 1, std::string(16, 'i')), true);
  struct Case {
    const char *name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"not base64", "***"},
      {"unpadded base64", encoding::base64(good, true, false)},
      {"standard alphabet", "gA+/"},
      {"version byte only", encoding::base64("\x80", true)},
      {"wrong version", resigned(key, "\x81" + good.substr(1, good.size() - 33))},
      {"no ciphertext", resigned(key, header)},
      {"ciphertext not whole blocks", resigned(key, header + std::string(15, 'c'))},
      {"invalid padding", resigned(key, bad_padding.substr(0, 25 + 16))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The resigned cases carry a correct MAC, so they get past the signature and must be stopped
    // by the check on version, length or padding.
    EXPECT_FALSE(ss::open_token(key, c.token));
    EXPECT_FALSE(ss::decrypt_secret(c.token));
  }
  // The same body, signed properly, does open: the cases above fail for the reason named.
  EXPECT_EQ(ss::open_token(key, resigned(key, good.substr(0, good.size() - 32))),
            std::string(16, 'x'));
}

TEST_F(SecretsStore, ReplacedKeyFileMakesStoredSecretsReadAsNotSet) {
  auto &db = db::get_db();
  ss::set_encrypted_setting(db, "smtp_password_encrypted", " med mellomrom ");
  EXPECT_EQ(ss::get_encrypted_setting(db, "smtp_password_encrypted"), " med mellomrom ");
  EXPECT_EQ(ss::get_encrypted_setting(db, "missing", "standard"), "standard");
  std::string file_token = ss::encrypt_bytes("filinnhold");

  // The new key is valid in form, so what fails is the token's signature and not the reading of
  // the key file.
  files::write_file(ss::key_path(), encoding::base64(encoding::random_bytes(32), true));
  EXPECT_FALSE(ss::get_encrypted_setting(db, "smtp_password_encrypted"));
  // The fallback serves for a value that cannot be decrypted as well as for one that is missing.
  EXPECT_EQ(ss::get_encrypted_setting(db, "smtp_password_encrypted", ""), "");
  EXPECT_THROW(ss::decrypt_bytes(file_token), ss::InvalidToken);
}

TEST_F(SecretsStore, BlanksAndLineEndsAroundTheKeyAreNoPartOfIt) {
  std::string key = encoding::base64(std::string(32, 'k'), true);
  std::string token = ss::seal_token(std::string(32, 'k'), "hemmelig", 1, std::string(16, 'i'));
  for (std::string content : {key + "\n", key + "\r\n", "  " + key + " \t\n"}) {
    SCOPED_TRACE(content);
    files::write_file(ss::key_path(), content);
    EXPECT_EQ(ss::decrypt_bytes(token), "hemmelig");
    EXPECT_EQ(ss::decrypt_secret(token), "hemmelig");
    EXPECT_EQ(ss::decrypt_bytes(ss::encrypt_bytes("x")), "x");
    EXPECT_EQ(key_file_text(), content) << "an existing key file is never rewritten";
  }
}

TEST_F(SecretsStore, KeyFileWithoutAValidKey) {
  // 31 bytes also encode to 44 characters, so a check of text length alone would let them through.
  // Bytes of 0xfb give '+' and '/' in the standard alphabet, where a key must have '-' and '_';
  // the 'k' bytes used elsewhere would look the same in both.
  for (std::string content : {std::string(""), std::string("ikke en nøkkel"), std::string(" \n"),
                              encoding::base64(std::string(31, 'k'), true),
                              encoding::base64(std::string(32, '\xfb'), false)}) {
    SCOPED_TRACE(content);
    files::write_file(ss::key_path(), content);
    EXPECT_THROW(ss::encrypt_secret("x"), std::runtime_error);
    EXPECT_THROW(ss::encrypt_bytes("x"), std::runtime_error);
    EXPECT_THROW(
        ss::decrypt_bytes(ss::seal_token(std::string(32, 'k'), "x", 1, std::string(16, 'i'))),
        std::runtime_error);
    // Reading a secret treats a bad key file as a value that is not set, while encrypting throws,
    // so nothing is stored under a bad key.
    EXPECT_FALSE(ss::decrypt_secret("gAAAAA"));
    EXPECT_EQ(key_file_text(), content) << "an existing key file is never rewritten";
  }
}

TEST_F(SecretsStore, KeyFileThatCannotBeCreatedIsAnErrorNotAMissingValue) {
  // A plain file stands where a parent folder is needed, so neither the data folder nor the key
  // can be created.
  fs::path blocker = dir / "not-a-folder";
  files::write_file(blocker, "x");
  db::use_data_dir(blocker / "data");
  EXPECT_THROW(ss::encrypt_secret("x"), std::runtime_error);
  EXPECT_THROW(ss::decrypt_secret("gAAAAA"), std::runtime_error);
  EXPECT_THROW(ss::encrypt_bytes("x"), std::runtime_error);
  // The data folder is a setting shared through db, so it is put back before the test ends.
  db::use_data_dir(dir);
}

TEST_F(SecretsStore, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Makes each round a first use again; in the first round there is no file yet, which remove
    // accepts.
    fs::remove(ss::key_path());
    std::array<std::string, kThreads> tokens;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // The barrier releases the threads together, so that several may find no key at once. Each
        // writes only its own slot of tokens, which needs no lock.
        start.arrive_and_wait();
        tokens[i] = ss::encrypt_bytes("nr " + std::to_string(i));
      });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
      EXPECT_EQ(ss::decrypt_bytes(tokens[i]), "nr " + std::to_string(i));
    int leftovers = 0;
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
    EXPECT_EQ(leftovers, 0);
  }
}
