// The engine module's cryptographic primitives, from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "CryptoFunctions.h"

namespace {

const EVP_MD *DigestOf(int digest) {
  switch (digest) {
  case vdSha1: return EVP_sha1();
  case vdSha256: return EVP_sha256();
  }
  return nullptr;
}

int Digest(int digest, const unsigned char *data, std::size_t size, unsigned char *out) {
  const EVP_MD *md = DigestOf(digest);
  return md && EVP_Digest(data, size, out, nullptr, md, nullptr) == 1 ? 1 : 0;
}

int Hmac(int digest, const unsigned char *key, std::size_t keySize, const unsigned char *data, std::size_t size,
         unsigned char *out) {
  const EVP_MD *md = DigestOf(digest);
  if (!md || keySize > INT_MAX) return 0;
  return HMAC(md, key, int(keySize), data, size, out, nullptr) ? 1 : 0;
}

int Pbkdf2(int digest, const char *password, std::size_t passwordSize, const unsigned char *salt,
           std::size_t saltSize, unsigned iterations, unsigned char *out, std::size_t outSize) {
  const EVP_MD *md = DigestOf(digest);
  if (!md || passwordSize > INT_MAX || saltSize > INT_MAX || iterations == 0 || iterations > INT_MAX ||
      outSize > INT_MAX)
    return 0;
  return PKCS5_PBKDF2_HMAC(password, int(passwordSize), salt, int(saltSize), int(iterations), md, int(outSize), out);
}

int RandomBytes(unsigned char *out, std::size_t size) {
  return size <= INT_MAX && RAND_bytes(out, int(size)) == 1 ? 1 : 0;
}

constexpr TVyrCryptoFunctions Functions = {Digest, Hmac, Pbkdf2, RandomBytes};

} // namespace

extern "C" __attribute__((visibility("default"))) const TVyrCryptoFunctions *VyrCryptoFunctions() {
  return &Functions;
}
