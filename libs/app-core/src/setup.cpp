#include "vostel/app_core/setup.hpp"

#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::app_core {

Result<std::shared_ptr<AppState>> setup_state(const std::filesystem::path& data_folder,
                                              std::shared_ptr<CredentialStore> credentials, rt::Executor executor) {
  auto first = open_database(data_folder);
  if (!first) return fail(first.error());
  auto history = std::make_shared<LockedDatabase>(std::move(*first));

  auto identity = load_identity(data_folder, credentials.get());
  if (!identity) return fail(identity.error());

  auto second = open_database(data_folder);
  if (!second) return fail(second.error());
  auto commands = std::make_shared<LockedDatabase>(std::move(*second));

  auto state = std::make_shared<AppState>(std::move(*identity), std::move(history), std::move(commands), std::move(executor),
                                          std::move(credentials));
  const std::string fp = crypto::fingerprint_to_string(crypto::fingerprint(state->identity().public_key()));
  const std::string folder = data_folder.string();
  log::info("vostel_viewer", "visor listo", {{"fingerprint", fp}, {"datos", folder}});
  return state;
}

}  // namespace vostel::app_core
