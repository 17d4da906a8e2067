#include "TlsModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

namespace {

std::string ModulePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || n == ssize_t(sizeof exe)) throw std::runtime_error("the program's own path is unknown");
  const std::string program(exe, std::size_t(n));
  if (program.rfind(VYR_BUILD_TREE "/", 0) == 0) return VYR_TLS_MODULE_IN_BUILD_TREE;
  return program.substr(0, program.rfind('/') + 1) + VYR_TLS_MODULE_FROM_PROGRAMS;
}

// The module is loaded once, by whichever of its parts is needed first;
// throws std::runtime_error saying why it cannot be.
void *ModuleSymbol(const char *aName) {
  static std::mutex lock;
  static void *module = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (!module) module = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error(::dlerror());
  void *symbol = ::dlsym(module, aName);
  if (!symbol) throw std::runtime_error(::dlerror());
  return symbol;
}

} // namespace

TVyrTlsNewContext TlsModuleEntry() {
  try {
    return reinterpret_cast<TVyrTlsNewContext>(ModuleSymbol("VyrTlsNewContext"));
  } catch (const std::runtime_error &e) {
    throw ESslContextException(std::string("TLS is not available: ") + e.what());
  }
}

const TVyrCryptoFunctions &CryptoModuleFunctions() {
  try {
    static const TVyrCryptoFunctions *functions =
        reinterpret_cast<TVyrCryptoFunctionsEntry>(ModuleSymbol("VyrCryptoFunctions"))();
    return *functions;
  } catch (const std::runtime_error &e) {
    throw ECryptoUnavailable(std::string("OpenSSL is not available: ") + e.what());
  }
}
