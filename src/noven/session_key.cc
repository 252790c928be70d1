#include "noven/session_key.h"

#include <openssl/evp.h>

#include <array>

#include "noven/ask_wire.h"

namespace noven {

namespace {

constexpr std::size_t kSessionIDMaxBytes = 256;
// 128 bits: no two people of a school, nor of every school, meet by chance.
constexpr std::size_t kHashedHexDigits = 32;

}  // namespace

bool IsSessionID(std::string_view id) {
  return !id.empty() && id.size() <= kSessionIDMaxBytes && IsSafeName(id);
}

platform::Result<std::string> SessionKeyFor(std::string_view given) {
  if (IsSessionID(given)) return std::string(given);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Without a digest there is no key: any fixed stand-in would put every
  // such person into one shared session.
  if (EVP_Digest(given.data(), given.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < kHashedHexDigits / 2) {
    return platform::Fail("SHA-256 of the session key could not be computed");
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string key = "u-";
  for (std::size_t i = 0; i < kHashedHexDigits / 2; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0f]);
  }
  return key;
}

}  // namespace noven
