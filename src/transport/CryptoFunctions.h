#pragma once
// The few cryptographic primitives a SASL exchange needs (digest, HMAC,
// PBKDF2, random bytes), taken from OpenSSL through the TLS engine module so
// that no program links libcrypto itself. A narrow C table: the module and the
// programs share no C++ types for it.

#include <cstddef>
#include <stdexcept>

enum TVyrDigest : int { vdSha1 = 1, vdSha256 = 2 };

// Each function returns 1 on success and 0 on failure (an unknown digest, a
// library error). Output buffers hold at least VyrDigestSize(digest) bytes.
struct TVyrCryptoFunctions {
  int (*Digest)(int digest, const unsigned char *data, std::size_t size, unsigned char *out);
  int (*Hmac)(int digest, const unsigned char *key, std::size_t keySize, const unsigned char *data, std::size_t size,
              unsigned char *out);
  // PBKDF2 with HMAC over the digest (SCRAM's Hi), giving outSize bytes.
  int (*Pbkdf2)(int digest, const char *password, std::size_t passwordSize, const unsigned char *salt,
                std::size_t saltSize, unsigned iterations, unsigned char *out, std::size_t outSize);
  int (*RandomBytes)(unsigned char *out, std::size_t size);
};

constexpr std::size_t VyrDigestSize(int digest) { return digest == vdSha1 ? 20 : digest == vdSha256 ? 32 : 0; }

class ECryptoUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The module's table.
extern "C" const TVyrCryptoFunctions *VyrCryptoFunctions();
using TVyrCryptoFunctionsEntry = decltype(&VyrCryptoFunctions);
