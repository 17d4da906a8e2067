#pragma once
// The TLS engine module (OpenSSL), loaded on the first TLS connection or the
// first use of its cryptographic primitives, and kept for the process's
// lifetime. An installed program finds it in its private library folder,
// relative to the programs' folder; a program run from the build tree, in the
// build tree.

#include "CryptoFunctions.h"
#include "SslSettings.h"

// The module's entry point; throws ESslContextException saying why TLS is not
// available when the module cannot be loaded.
TVyrTlsNewContext TlsModuleEntry();
// Its primitives; throws ECryptoUnavailable saying why they are not available.
const TVyrCryptoFunctions &CryptoModuleFunctions();
