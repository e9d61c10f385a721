// The token's item in the Secret Service (libsecret): schema
// "com.orvane.quarlo.desktop" with the string attributes "service" =
// "com.orvane.quarlo.desktop" and "account" = "cloud-native-token", label
// "Quarlo cloud sign-in", in the default collection.
//
// libsecret finds the session bus through the process environment as it
// was at start (DBUS_SESSION_BUS_ADDRESS), and keeps its connection to the
// service for the life of the process. Any thread; calls block.
#pragma once

#include <memory>

#include "quarlo-desktop/src/lib/cloud/token_store.h"

namespace quarlo::desktop {

inline constexpr const char* kTokenSchemaName = "com.orvane.quarlo.desktop";
inline constexpr const char* kTokenService = "com.orvane.quarlo.desktop";
inline constexpr const char* kTokenAccount = "cloud-native-token";
inline constexpr const char* kTokenItemLabel = "Quarlo cloud sign-in";

std::unique_ptr<TokenStore> make_secret_service_store();

}  // namespace quarlo::desktop
