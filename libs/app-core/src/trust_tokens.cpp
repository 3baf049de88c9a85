#include "vostel/app_core/trust_tokens.hpp"

#include <mutex>

namespace vostel::app_core {

std::string trust_token_setting_key(std::string_view device_id) { return "trust_token:" + std::string(device_id); }

std::string trust_token_credential_user(std::string_view device_id) { return "trust-token:" + std::string(device_id); }

std::optional<std::string> read_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id) {
  if (credentials) {
    if (auto token = credentials->read(trust_token_credential_user(device_id))) return std::move(*token);
  }
  std::lock_guard lock(db.mutex);
  auto token = read_setting(db.connection, trust_token_setting_key(device_id));
  if (!token) return std::nullopt;
  return std::move(*token);
}

void store_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id, std::string_view token) {
  const std::string key = trust_token_setting_key(device_id);
  if (credentials && credentials->write(trust_token_credential_user(device_id), token)) {
    // A copy left in the settings from a time without a credential store would stay in clear.
    std::lock_guard lock(db.mutex);
    (void)delete_setting(db.connection, key);
    return;
  }
  std::lock_guard lock(db.mutex);
  (void)write_setting(db.connection, key, token);
}

Status forget_trust_token(CredentialStore* credentials, LockedDatabase& db, std::string_view device_id) {
  if (credentials) (void)credentials->remove(trust_token_credential_user(device_id));
  std::lock_guard lock(db.mutex);
  return delete_setting(db.connection, trust_token_setting_key(device_id));
}

}  // namespace vostel::app_core
