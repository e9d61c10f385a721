// Linking this computer to a cloud account and forgetting the link. The
// record itself, its storage and its loading are in foundation/cloud_link.h;
// here are the two operations that change it, used by the admin routes and
// the cloud commands alike.
#pragma once

#include <string>
#include <string_view>

#include "foundation/cloud_link.h"

namespace quarlo {

// Stores the link for `token`, always with the built-in cloud address. A
// changed link writes a `cloud-link` audit entry; any link ends a pending
// relink. When the secret store refuses, the link goes to the plain file.
// Failures are absorbed.
void link_cloud(std::string_view token);

// Forgets the link and all that hangs on it: the tunnel credentials, the
// relink record and the account notices (secrets and files). A link that
// existed writes a `cloud-unlink` audit entry. Does not tell the cloud.
void unlink_cloud();

// The fallback: `cloud-link.json` in the data folder, pretty JSON, mode 0600
// from the start (written beside it and renamed into place).
void write_cloud_link_file(const CloudLink& link);

}  // namespace quarlo
