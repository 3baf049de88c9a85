#pragma once
// The system's credential store as this application uses it: secrets kept as text under
// (service, user name). Every call blocks until the store answers or its time limit passes
// (a locked keyring may wait on a password prompt for ever); a call that runs out of time is a
// failure. Call it from the GUI thread or a plain thread; from a runtime task go through
// rt::run_blocking.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "vostel/runtime/error.hpp"

namespace vostel::app_core {

inline constexpr std::chrono::seconds credential_timeout{5};

enum class CredentialFailure {
  NoEntry,      // the store works and holds no such entry
  Unavailable,  // no store could be reached (no service, or it did not answer)
  Failed,       // the store answered with a failure
};

struct CredentialError {
  CredentialFailure kind;
  Error error;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // The entry's secret text.
  virtual CredentialResult<std::string> read(std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual CredentialResult<void> write(std::string_view user, std::string_view secret) = 0;
  // Deletes the entry; NoEntry when there was none.
  virtual CredentialResult<void> remove(std::string_view user) = 0;
};

}  // namespace vostel::app_core
