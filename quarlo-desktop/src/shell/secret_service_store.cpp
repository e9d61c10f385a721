// The Secret Service through libsecret: GLib stays on the shell side.
#include "quarlo-desktop/src/shell/secret_service_store.h"

#include <libsecret/secret.h>

namespace quarlo::desktop {
namespace {

const SecretSchema kSchema = {
    kTokenSchemaName,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string error_text(const GError* e, const char* fallback) {
  return e && e->message && *e->message ? std::string(e->message) : std::string(fallback);
}

// Whether the store can be opened at all (a session bus, a Secret Service
// on it, a session with it): a failure here is "unavailable", one after it
// a failed operation.
Result<void, TokenStoreError> open_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!service) return fail(TokenStoreError{TokenStoreError::Kind::kUnavailable, error_text(err.get(), "no Secret Service")});
  g_object_unref(service);
  return {};
}

TokenStoreError failed(const GError* e, const char* fallback) {
  return {TokenStoreError::Kind::kFailed, error_text(e, fallback)};
}

class SecretServiceStore final : public TokenStore {
 public:
  Result<std::optional<std::string>, TokenStoreError> lookup() override {
    if (auto opened = open_service(); !opened) return fail(opened.error());
    GError* raw = nullptr;
    gchar* password = secret_password_lookup_sync(&kSchema, nullptr, &raw, "service", kTokenService, "account",
                                                  kTokenAccount, nullptr);
    ErrorPtr err(raw);
    if (err) return fail(failed(err.get(), "lookup failed"));
    if (!password) return std::optional<std::string>();
    std::string token(password);
    secret_password_free(password);
    return std::optional<std::string>(std::move(token));
  }

  Result<void, TokenStoreError> store(const std::string& token) override {
    if (auto opened = open_service(); !opened) return fail(opened.error());
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kTokenItemLabel,
                                                   token.c_str(), nullptr, &raw, "service", kTokenService,
                                                   "account", kTokenAccount, nullptr);
    ErrorPtr err(raw);
    if (!ok) return fail(failed(err.get(), "the item was not stored"));
    return {};
  }

  Result<void, TokenStoreError> clear() override {
    if (auto opened = open_service(); !opened) return fail(opened.error());
    GError* raw = nullptr;
    // False without an error: there was no item, which is what we want.
    (void)secret_password_clear_sync(&kSchema, nullptr, &raw, "service", kTokenService, "account", kTokenAccount,
                                     nullptr);
    ErrorPtr err(raw);
    if (err) return fail(failed(err.get(), "delete failed"));
    return {};
  }
};

}  // namespace

std::unique_ptr<TokenStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quarlo::desktop
