#pragma once
// Where the device identity lives between runs: the system credential store (its 32-byte seed as
// base64 under the user name "device-key"), or the key file "device.key" in the data folder when
// VOSTEL_ALMACEN is "archivo" or the credential store cannot be used.

#include <filesystem>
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

// Finds the identity, or makes and keeps a new one. Errors come only from the key file; a
// failing credential store (or none: `credentials` null) falls back to the key file with a
// warning. An identity never forks: with the store answering "no entry" while a key file exists,
// the key file's identity is written to the store.
Result<crypto::Identity> load_identity(const std::filesystem::path& data_folder, CredentialStore* credentials,
                                       IdentityPlace place);
inline Result<crypto::Identity> load_identity(const std::filesystem::path& data_folder, CredentialStore* credentials) {
  return load_identity(data_folder, credentials, identity_place_from_env());
}


}  // namespace vostel::app_core
