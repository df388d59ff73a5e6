// The token opener and the key reader on any text; the opener also on any token body that
// carries a valid HMAC, so the checks behind it (length, blocks, padding) are reached. A sealed
// text opens to itself, and a key that reads writes back as the same text.
#include "check.h"
#include "common/encoding.h"
#include "hmac.h"
#include "storage/secrets_store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace varnik;
namespace store = varnik::secrets_store;

namespace {

// 32 fixed bytes: the signing half, then the encryption half.
const std::string kKey = "0123456789abcdefFEDCBA9876543210";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
  case 0: { // a token as it might be found in the settings or a stored file
    store::open_token(kKey, rest);
    break;
  }
  case 1: { // a made-up token body with a valid signature
    std::string body(rest);
    std::string token = encoding::base64(body + hmac_sha256(kKey.substr(0, 16), body), true, true);
    if (auto plain = store::open_token(kKey, token)) FUZZ_CHECK(plain->size() < body.size());
    break;
  }
  case 2: { // sealing: time stamp and IV from the input, the rest is the plaintext
    if (rest.size() < 24) return 0;
    std::uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = stamp << 8 | static_cast<unsigned char>(rest[i]);
    std::string_view iv = rest.substr(8, 16);
    std::string_view plaintext = rest.substr(24);
    auto opened = store::open_token(kKey, store::seal_token(kKey, plaintext, stamp, iv));
    FUZZ_CHECK(opened && *opened == plaintext);
    break;
  }
  case 3: { // a key file's content
    if (auto key = store::parse_key(rest)) {
      FUZZ_CHECK(key->size() == 32);
      FUZZ_CHECK(encoding::base64(*key, true, true) == rest);
    }
    break;
  }
  }
  return 0;
}
