#include "lib/libcrypto.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/openssl_loader.h"

namespace quarlo::ossl {

void* libcrypto_symbol(const char* name) {
  void* fn = ::dlsym(openssl_library(OpenSslLibrary::kCrypto), name);
  if (!fn) {
    std::fprintf(stderr, "quarlo: libcrypto has no %s\n", name);
    std::abort();
  }
  return fn;
}

}  // namespace quarlo::ossl
