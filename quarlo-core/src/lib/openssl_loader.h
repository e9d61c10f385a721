// OpenSSL's libraries, loaded on first use instead of linked. The one
// `quarlo` program is also every session host, which never speaks TLS,
// signs or encrypts: linked, libssl and libcrypto would be mapped and
// relocated in every host all the same. Where the build makes stubs for
// OpenSSL's functions (quarlo-core/tools/openssl_stubs.py, for those named in
// lib/openssl_functions.txt), the first call of each comes here; code calls
// OpenSSL by its own names as usual.
#pragma once

namespace quarlo {

enum class OpenSslLibrary { kCrypto = 0, kSsl = 1 };

// The loaded library's handle. Loaded once; when it cannot be loaded the
// process ends with a message (a linked program would not have started).
void* openssl_library(OpenSslLibrary which);

}  // namespace quarlo
