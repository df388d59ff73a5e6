#pragma once
// HMAC-SHA256 for targets that sign what they made up, so the code behind a signature check is
// reached too.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string>
#include <string_view>

inline std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char *>(mac), len);
}
