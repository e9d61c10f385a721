#include "lib/openssl_loader.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo {
namespace {

#define QUARLO_TEXT(x) #x
#define QUARLO_MAJOR_TEXT(x) QUARLO_TEXT(x)
// The major version the headers describe; another one has other signatures.
constexpr const char* kLibraryNames[] = {
    "libcrypto.so." QUARLO_MAJOR_TEXT(OPENSSL_VERSION_MAJOR),
    "libssl.so." QUARLO_MAJOR_TEXT(OPENSSL_VERSION_MAJOR),
};

[[noreturn]] void cannot_load(const char* what, const char* name) {
  std::fprintf(stderr, "quarlo: %s%s\n", what, name);
  std::abort();
}

void* load(const char* name) {
  void* l = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!l) {
    const char* why = ::dlerror();
    cannot_load(why ? why : "could not load ", why ? "" : name);
  }
  return l;
}

}  // namespace

void* openssl_library(OpenSslLibrary which) {
  static void* const crypto = load(kLibraryNames[0]);
  if (which == OpenSslLibrary::kCrypto) return crypto;
  // libssl after libcrypto, which it needs.
  static void* const ssl = load(kLibraryNames[1]);
  return ssl;
}

}  // namespace quarlo

// A stub's first call. The record, written by the stubs' generator: the
// offset of the stub's slot from the record (4 bytes), the library's number
// (1 byte), the function's name. The slot is filled for every later call;
// two threads racing here store the same address.
extern "C" __attribute__((visibility("hidden"))) void* quarlo_openssl_bind(const char* record) {
  std::int32_t offset;
  std::memcpy(&offset, record, sizeof offset);
  void** slot = reinterpret_cast<void**>(const_cast<char*>(record) + offset);
  const auto which = static_cast<quarlo::OpenSslLibrary>(static_cast<unsigned char>(record[4]));
  const char* name = record + 5;
  void* fn = ::dlsym(quarlo::openssl_library(which), name);
  if (!fn) quarlo::cannot_load("OpenSSL has no function ", name);
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}
