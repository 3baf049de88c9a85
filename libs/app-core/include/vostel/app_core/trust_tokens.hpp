#pragma once
// Trust tokens are bearer credentials: kept in the credential store under the user name
// "trust-token:<device id>" when it is ready (a default collection, unlocked), else in the
// settings under "trust_token:<device id>" (a file of the user's alone). A copy of each token this
// run has read or stored stays in memory, so a connection never waits on either store for it.
// A store found unavailable is not asked again this run (one warning). Writing to the credential
// store removes the settings copy, so a token in the settings is always the newer of the two.
// read, load and store block (credential store, then the connection's lock for one statement
// each): from a runtime task, run them on credential_executor().

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "vostel/app_core/credential_store.hpp"
#include "vostel/app_core/store.hpp"

namespace vostel::app_core {

// One thread of its own for the tokens' credential-store calls: a store that stops answering holds
// them for its whole time limit, and must not take the shared blocking pool's few threads (the
// history rows and file work run there). Run them with rt::run_blocking_on(credential_executor(), f).
boost::asio::thread_pool::executor_type credential_executor();

std::string trust_token_setting_key(std::string_view device_id);     // "trust_token:<id>"
std::string trust_token_credential_user(std::string_view device_id);  // "trust-token:<id>"

class TrustTokens {
public:
  // `credentials` null: the settings only.
  explicit TrustTokens(std::shared_ptr<CredentialStore> credentials);

  // The copy in memory: absent when this run has not read or stored the device's token yet.
  std::optional<std::optional<std::string>> known(std::string_view device_id) const;
  // True once load() has finished.
  bool loaded() const { return loaded_.load(); }

  // The newest token of the two stores, none when neither holds one or both fail; kept in memory.
  std::optional<std::string> read(LockedDatabase& db, std::string_view device_id);
  // Reads the tokens of these devices, and of every token setting, into memory.
  void load(LockedDatabase& db, const std::vector<std::string>& device_ids);
  // In memory at once; the stores afterwards through store().
  void remember(std::string_view device_id, std::string_view token);
  // Into the credential store (removing the settings copy), else into the settings. Failures are
  // dropped: a token not kept only means a password next time.
  void store(LockedDatabase& db, std::string_view device_id, std::string_view token);
  // Deletes the token from memory and both places. Fails only when the settings row could not be
  // deleted.
  Status forget(LockedDatabase& db, std::string_view device_id);

private:
  // The credential store while it is usable for tokens; null after the first time it was not.
  CredentialStore* usable();
  void given_up(const CredentialError& e);

  std::shared_ptr<CredentialStore> credentials_;
  std::atomic<bool> unavailable_{false};
  std::atomic<bool> loaded_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> memory_;
};

}  // namespace vostel::app_core
