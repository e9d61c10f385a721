#include "lib/libcrypto.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarlo::ossl {
namespace {

#define QUARLO_TEXT(x) #x
#define QUARLO_MAJOR_TEXT(x) QUARLO_TEXT(x)
// The major version the headers describe; another one has other signatures.
constexpr const char* kLibcryptoName = "libcrypto.so." QUARLO_MAJOR_TEXT(OPENSSL_VERSION_MAJOR);

[[noreturn]] void cannot_load(const char* what) {
  std::fprintf(stderr, "quarlo: %s\n", what);
  std::abort();
}

}  // namespace

void* libcrypto_symbol(const char* name) {
  static void* const lib = [] {
    void* l = ::dlopen(kLibcryptoName, RTLD_NOW | RTLD_LOCAL);
    if (!l) {
      const char* why = ::dlerror();
      cannot_load(why ? why : "could not load libcrypto");
    }
    return l;
  }();
  void* fn = ::dlsym(lib, name);
  if (!fn) cannot_load((std::string("libcrypto has no ") + name).c_str());
  return fn;
}

}  // namespace quarlo::ossl
