#pragma once
// Where the device identity lives between runs: the system credential store (its 32-byte seed as
// base64 under the user name "device-key"), or the key file "device.key" in the data folder when
// VOSTEL_ALMACEN is "archivo" or the credential store cannot be used.

#include <filesystem>
#include <functional>
#include <string_view>

#include "vostel/app_core/credential_store.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::app_core {

// Also the service name of every credential-store entry of the application.
inline constexpr std::string_view application_identifier = "ar.vostel.viewer";
inline constexpr std::string_view identity_credential_user = "device-key";
inline constexpr std::string_view key_file_name = "device.key";

enum class IdentityPlace { CredentialStore, KeyFile };

// KeyFile only when VOSTEL_ALMACEN is exactly "archivo".
IdentityPlace identity_place_from_env();

// Finds the identity, or makes and keeps a new one. No store here (`credentials` null, no bus, no
// service running) means the key file, with a warning. The identity never forks: a new one is made
// only when the store's search finds no entry and there is no key file (a key file without an
// entry moves into the store); an entry that exists is read even when locked, waiting for the
// user's answer to the unlock prompt; when it cannot be read (prompt dismissed, store failing or
// not answering) the key file stands in, and with none start-up fails with "no se pudo abrir el
// llavero del sistema". An entry and a key file that differ: the entry wins, with a warning.
// A key file the entry won over is set aside as "device.key.descartada" (".1", ".2"... when that
// exists), with one warning. `before_prompt` is called when the entry is locked, before the wait
// for the user's answer.
// Two starts on one data folder must not run this at once: see lock_data_folder.
Result<crypto::Identity> load_identity(const std::filesystem::path& data_folder, CredentialStore* credentials,
                                       IdentityPlace place, const std::function<void()>& before_prompt = {});
inline Result<crypto::Identity> load_identity(const std::filesystem::path& data_folder, CredentialStore* credentials) {
  return load_identity(data_folder, credentials, identity_place_from_env());
}


}  // namespace vostel::app_core
