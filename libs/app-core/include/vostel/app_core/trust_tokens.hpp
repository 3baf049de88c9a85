#pragma once
// Trust tokens are bearer credentials: kept in the credential store under the user name
// "trust-token:<device id>" when it works, else in the settings under "trust_token:<device id>".
// These calls block (credential store, then the connection's lock for one statement each): from a
// runtime task, run them through rt::run_blocking.

#include <optional>
#include <string>
#include <string_view>

#include "vostel/app_core/credential_store.hpp"
#include "vostel/app_core/store.hpp"

namespace vostel::app_core {

std::string trust_token_setting_key(std::string_view device_id);     // "trust_token:<id>"
std::string trust_token_credential_user(std::string_view device_id);  // "trust-token:<id>"

// The credential store's token, else the setting's; none when neither holds one or both fail.
// `credentials` may be null (settings only).
std::optional<std::string> read_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id);

// Into the credential store (and any copy in the settings is removed), else into the settings.
// Failures are dropped: a token not kept only means a password next time.
void store_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id, std::string_view token);

// Deletes the token from both places. Fails only when the settings row could not be deleted.
Status forget_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id);

}  // namespace vostel::app_core
