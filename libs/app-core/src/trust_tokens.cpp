/*
 * Keeps device trust tokens in three places: a map in memory, the system's credential store and
 * the settings table. Reads prefer the settings, then the credential store, and leave the outcome
 * in the map even when no token was found. Writes go to the map first, then to the credential
 * store, or to the settings when that store cannot be used. One flag, once raised, sends later
 * calls to the settings alone. The map's mutex and the database's are taken in turn, never one
 * inside the other.
 */
#include "vostel/app_core/trust_tokens.hpp"

#include "vostel/runtime/log.hpp"

namespace vostel::app_core {

// Built on the first call, with a single thread: work posted here runs one piece at a time, and a
// blocking credential call delays only what is queued behind it.
boost::asio::thread_pool::executor_type credential_executor() {
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}

std::string trust_token_setting_key(std::string_view device_id) { return "trust_token:" + std::string(device_id); }

std::string trust_token_credential_user(std::string_view device_id) { return "trust-token:" + std::string(device_id); }

// A null store raises the flag at once, so usable() never dereferences it. The flag tests the
// member, since the parameter has been moved from by then.
TrustTokens::TrustTokens(std::shared_ptr<CredentialStore> credentials)
    : credentials_(std::move(credentials)), unavailable_(!credentials_) {}

// Two levels of absence: the outer one means the device was never looked up, the inner one that it
// was and has no token.
std::optional<std::optional<std::string>> TrustTokens::known(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = memory_.find(device_id);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

void TrustTokens::given_up(const CredentialError& e) {
  // exchange() gives back the old value, so of several threads failing together only one logs.
  if (unavailable_.exchange(true)) return;
  log::warn("vostel_viewer", "el llavero del sistema no está disponible; los tokens de confianza quedan en los ajustes",
            {{"error", e.error.to_string()}});
}

CredentialStore* TrustTokens::usable() {
  if (unavailable_.load()) return nullptr;
  // Only an existing, unlocked default collection: nothing is created, unlocked or prompted for.
  if (auto ready = credentials_->ready(); !ready) {
    given_up(ready.error());
    return nullptr;
  }
  return credentials_.get();
}

std::optional<std::string> TrustTokens::read(LockedDatabase& db, std::string_view device_id) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(db.mutex);
    if (auto setting = read_setting(db.connection, trust_token_setting_key(device_id)); setting && *setting)
      token = std::move(**setting);
  }
  // A copy in the settings is newer than the credential store's (a write there removes it).
  if (!token) {
    if (CredentialStore* store = usable()) {
      auto secret = store->read(trust_token_credential_user(device_id), Unlock::Never);
      // A missing entry is an ordinary answer and keeps the store in use; other failures retire
      // it.
      if (secret) token = std::move(*secret);
      else if (secret.error().kind != CredentialFailure::NoEntry) given_up(secret.error());
    }
  }
  std::lock_guard lock(mutex_);
  // A token stored while this read ran is newer.
  auto [it, inserted] = memory_.try_emplace(std::string(device_id), token);
  // The map's entry is returned, not `token`: if "A" was read here while remember() put in "B",
  // the answer is "B". An empty entry left by forget() wins in the same way.
  return it->second;
}

void TrustTokens::load(LockedDatabase& db, const std::vector<std::string>& device_ids) {
  // The credential store's tokens in one pass, whichever device they belong to: a device never
  // saved in the list has its token offered as well.
  const std::string prefix = trust_token_credential_user("");
  std::map<std::string, std::string, std::less<>> in_store;
  if (CredentialStore* store = usable()) {
    if (auto all = store->read_all(prefix)) {
      // Cuts the prefix off to get the device id: "trust-token:pc1" becomes "pc1".
      for (auto& [user, secret] : *all) in_store.insert_or_assign(user.substr(prefix.size()), std::move(secret));
    } else {
      given_up(all.error());
    }
  }
  std::vector<std::string> ids = device_ids;
  for (const auto& [id, secret] : in_store) ids.push_back(id);
  {
    std::lock_guard lock(db.mutex);
    if (auto keys = list_setting_keys(db.connection, trust_token_setting_key("")); keys)
      for (auto& key : *keys) ids.push_back(key.substr(trust_token_setting_key("").size()));
  }
  for (const auto& id : ids) {
    // An id can be listed by several sources; its first turn fills the map, so repeats stop here.
    if (known(id)) continue;
    std::optional<std::string> token;
    {
      std::lock_guard lock(db.mutex);
      if (auto setting = read_setting(db.connection, trust_token_setting_key(id)); setting && *setting)
        token = std::move(**setting);
    }
    // A copy in the settings is newer than the credential store's (a write there removes it).
    if (!token) {
      if (auto it = in_store.find(id); it != in_store.end()) token = it->second;
    }
    std::lock_guard lock(mutex_);
    memory_.try_emplace(id, std::move(token));  // a token stored meanwhile is newer
  }
  // Raised last, once the map is filled, and also when a source could not be read.
  loaded_.store(true);
}

void TrustTokens::remember(std::string_view device_id, std::string_view token) {
  std::lock_guard lock(mutex_);
  memory_.insert_or_assign(std::string(device_id), std::string(token));
}

void TrustTokens::store(LockedDatabase& db, std::string_view device_id, std::string_view token) {
  remember(device_id, token);
  const std::string key = trust_token_setting_key(device_id);
  if (CredentialStore* credentials = usable()) {
    auto written = credentials->write(trust_token_credential_user(device_id), token);
    if (written) {
      // read() prefers the settings, so an older token left there would hide the one just written.
      std::lock_guard lock(db.mutex);
      (void)delete_setting(db.connection, key);
      return;
    }
    given_up(written.error());
  }
  std::lock_guard lock(db.mutex);
  (void)write_setting(db.connection, key, token);
}

Status TrustTokens::forget(LockedDatabase& db, std::string_view device_id) {
  {
    std::lock_guard lock(mutex_);
    // An empty entry instead of an erased one: a read() or load() still running cannot put the old
    // token back, because try_emplace leaves existing entries alone.
    memory_.insert_or_assign(std::string(device_id), std::nullopt);
  }
  if (CredentialStore* credentials = usable()) (void)credentials->remove(trust_token_credential_user(device_id));
  std::lock_guard lock(db.mutex);
  return delete_setting(db.connection, trust_token_setting_key(device_id));
}

}  // namespace vostel::app_core
