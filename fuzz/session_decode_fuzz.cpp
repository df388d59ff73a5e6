// The session cookie decoder on any cookie value, and on any payload that carries a valid
// signature. A session it accepts, when not empty, encodes again and decodes to the same session.
#include "check.h"
#include "common/encoding.h"
#include "hmac.h"
#include "web/session.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace varnik;
namespace session = varnik::web::session;

namespace {

const std::string kKey = "fuzzing signing key";

bool same(const session::Session &a, const session::Session &b) {
  if (a.token != b.token || a.flashes.size() != b.flashes.size()) return false;
  for (std::size_t i = 0; i < a.flashes.size(); ++i)
    if (a.flashes[i].category != b.flashes[i].category ||
        a.flashes[i].message != b.flashes[i].message)
      return false;
  return true;
}

// The cookie value for a payload text, signed with the key as the frame signs it.
std::string signed_cookie(const std::string &json_text) {
  std::string payload = encoding::base64(json_text, true, false);
  return payload + "." + encoding::base64(hmac_sha256(kKey, payload), true, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  session::use_signing_key(kKey);
  // The first byte chooses: an unsigned cookie value as it arrives, or a signed payload.
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string cookie = data[0] & 1 ? signed_cookie(rest) : rest;

  auto decoded = session::decode(cookie);
  // The frame never writes an empty session: it removes the cookie instead.
  if (!decoded || decoded->empty()) return 0;
  std::string encoded = session::encode(*decoded);
  auto again = session::decode(encoded);
  FUZZ_CHECK(again);
  FUZZ_CHECK(same(*decoded, *again));
  return 0;
}
