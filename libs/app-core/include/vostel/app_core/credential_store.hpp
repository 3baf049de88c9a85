#pragma once
// The system's credential store as this application uses it: secrets kept as text under
// (service, user name). Calls block until the store answers or its time limit passes; nothing here
// starts a store that is not running, creates a collection, or unlocks anything unless the caller
// asks for it (`Unlock::WaitForUser`, which waits for the user's answer to the desktop's prompt
// with no time limit). Call it from the GUI thread or a plain thread; from a runtime task go
// through rt::run_blocking.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/runtime/error.hpp"

namespace vostel::app_core {

// The longest a store may take to answer one call (a hung daemon counts as a failure after it).
inline constexpr std::chrono::seconds credential_timeout{25};

enum class CredentialFailure {
  NoEntry,      // the store works and holds no such entry
  Unavailable,  // no store here (no bus, no service running, no default collection), or the
                // entry or collection is locked and the call may not unlock it
  Failed,       // the store answered with a failure, or did not answer in time
  Dismissed,    // the user dismissed the unlock prompt
};

struct CredentialError {
  CredentialFailure kind;
  Error error;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// What a search says about an entry; searching never unlocks.
enum class EntryState { Absent, Readable, Locked };

enum class Unlock { Never, WaitForUser };

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // Whether entries can be read and written with no prompt: a default collection, unlocked.
  virtual CredentialResult<void> ready() = 0;
  virtual CredentialResult<EntryState> find(std::string_view user) = 0;
  // The entry's secret text. A locked entry is Unavailable unless `unlock` is WaitForUser.
  virtual CredentialResult<std::string> read(std::string_view user, Unlock unlock = Unlock::Never) = 0;
  // Creates or replaces the entry in the default collection; Unavailable when that is missing or
  // locked.
  virtual CredentialResult<void> write(std::string_view user, std::string_view secret) = 0;
  // Deletes the entry; NoEntry when there was none, Unavailable when it is locked.
  virtual CredentialResult<void> remove(std::string_view user) = 0;
  // The user names and secrets of every readable entry whose user name begins with `prefix`;
  // entries in a locked collection are left out (nothing is unlocked).
  virtual CredentialResult<std::vector<std::pair<std::string, std::string>>> read_all(std::string_view prefix) {
    (void)prefix;
    return std::vector<std::pair<std::string, std::string>>{};
  }
  // The window an unlock prompt is shown for (the platform's window handle as text; empty: none).
  virtual void set_caller_window(std::string window) { (void)window; }
  // Ends every wait now (an unlock prompt shown is dismissed) and fails every later call: for
  // quitting while a call waits.
  virtual void cancel() {}
};

}  // namespace vostel::app_core
