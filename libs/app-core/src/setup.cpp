#include "vostel/app_core/setup.hpp"

#include <boost/asio/post.hpp>

#include "vostel/app_core/data_folder.hpp"
#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"

namespace vostel::app_core {

namespace {

// Every stored token into memory, off the user's path, so no connection waits on a store. A
// plain job on the credential thread: it needs no runtime, and skips a state already given up.
void load_trust_tokens(const std::shared_ptr<AppState>& state) {
  boost::asio::post(credential_executor(), [weak = std::weak_ptr<AppState>(state)] {
    auto s = weak.lock();
    if (!s) return;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(s->db->mutex);
      if (auto devices = list_devices(s->db->connection))
        for (const auto& d : *devices) ids.push_back(d.id);
    }
    s->tokens->load(*s->db, ids);
  });
}

}  // namespace

Result<std::shared_ptr<AppState>> setup_state(const std::filesystem::path& data_folder,
                                              std::shared_ptr<CredentialStore> credentials, rt::Executor executor,
                                              const StartHooks& hooks) {
  // Key-file mode asks nothing of the credential store, tokens included.
  const IdentityPlace place = identity_place_from_env();
  if (place == IdentityPlace::KeyFile) credentials.reset();
  auto tell = [&](StartWait what) {
    if (hooks.waiting) hooks.waiting(what);
  };

  if (auto st = make_data_folder_private(data_folder); !st) return fail(st.error());
  // Another start on this folder finds or makes the identity first; this one then reads it.
  auto other_start = [&] {
    log::info("vostel_viewer", "otro inicio del visor usa la misma carpeta de datos; se espera que termine");
    tell(StartWait::OtherStart);
  };
  auto folder_lock = lock_data_folder(data_folder, other_start, hooks.cancelled);
  if (!folder_lock) return fail(folder_lock.error());

  auto first = open_database(data_folder);
  if (!first) return fail(first.error());
  auto history = std::make_shared<LockedDatabase>(std::move(*first));

  if (credentials) tell(StartWait::CredentialStore);
  auto identity = load_identity(data_folder, credentials.get(), place, [&] { tell(StartWait::UnlockPrompt); });
  if (!identity) return fail(identity.error());

  auto second = open_database(data_folder);
  if (!second) return fail(second.error());
  auto commands = std::make_shared<LockedDatabase>(std::move(*second));
  *folder_lock = DataFolderLock();

  auto state = std::make_shared<AppState>(std::move(*identity), std::move(history), std::move(commands), executor,
                                          std::move(credentials));
  const std::string fp = crypto::fingerprint_to_string(crypto::fingerprint(state->identity().public_key()));
  const std::string folder = data_folder.string();
  log::info("vostel_viewer", "visor listo", {{"fingerprint", fp}, {"datos", folder}});
  load_trust_tokens(state);
  return state;
}

}  // namespace vostel::app_core
