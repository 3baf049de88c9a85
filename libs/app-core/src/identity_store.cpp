#include "vostel/app_core/identity_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "vostel/crypto/base64.hpp"
#include "vostel/crypto/secret.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::app_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "vostel_viewer::identity";

Error system_error(int err) { return Error(text::errno_text(err)); }

// A string whose bytes are wiped when it goes.
struct WipedString {
  std::string text;
  ~WipedString() { crypto::secure_zero(text.data(), text.size()); }
};

std::string fingerprint_text(const crypto::Identity& id) {
  return crypto::fingerprint_to_string(crypto::fingerprint(id.public_key()));
}

// Reads an existing key file. Only a regular file of the current user is taken.
Result<crypto::Identity> read_key_file(const fs::path& file) {
  const std::string name = file.string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error("leyendo " + name, system_error(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error("leyendo " + name, system_error(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("leyendo " + name, Error("no es un archivo común")));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(Error("leyendo " + name, Error("el archivo pertenece a otro usuario")));
  }
  // A seed is 32 bytes: a far larger file is refused by its size without being read whole.
  if (st.st_size > 4096) {
    ::close(fd);
    return fail(Error("el archivo de clave no es una identidad válida",
                      crypto::CryptoError::invalid_length("clave privada", 32, static_cast<std::uint64_t>(st.st_size))));
  }
  crypto::Bytes content(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      crypto::secure_zero(content.data(), content.size());
      ::close(fd);
      return fail(Error("leyendo " + name, system_error(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == content.size()) content.resize(content.size() * 2);
  }
  ::close(fd);
  auto id = crypto::Identity::from_seed(crypto::ByteView(content.data(), got));
  crypto::secure_zero(content.data(), content.size());
  if (!id) return fail(Error("el archivo de clave no es una identidad válida", id.error().to_error()));
  return std::move(*id);
}

// Creates the key file (never over something that exists) and writes the seed in full.
Status write_key_file(const fs::path& file, const crypto::Identity& id) {
  const std::string name = file.string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error("escribiendo " + name, system_error(errno)));
  const auto seed = id.seed();
  std::size_t put = 0;
  int err = 0;
  while (put < seed.size()) {
    const ssize_t n = ::write(fd, seed.data() + put, seed.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written file would fail every later start.
    ::unlink(file.c_str());
    return fail(Error("escribiendo " + name, system_error(err)));
  }
  return {};
}

bool key_file_exists(const fs::path& file) {
  struct stat st{};
  return ::lstat(file.c_str(), &st) == 0;
}

Result<crypto::Identity> from_key_file(const fs::path& folder) {
  {
    const mode_t old = ::umask(077);
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::umask(old);
    if (ec) return fail(Error("creando " + folder.string(), Error(ec.message())));
  }
  const fs::path file = folder / key_file_name;
  if (key_file_exists(file)) return read_key_file(file);
  crypto::Identity id = crypto::Identity::generate();
  if (auto st = write_key_file(file, id); !st) return fail(st.error());
  return id;
}

// A key file the keyring's identity won over (an earlier start that could not reach the keyring
// wrote it) goes aside under a name that says so, never deleted and never over another file, so
// later starts find no conflict and warn no more.
void set_aside_stale_key_file(const fs::path& file) {
  const std::string name = file.string();
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = file;
    aside += n == 0 ? std::string(".descartada") : ".descartada." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      const std::string kept = aside.string();
      log::warn(target, "el archivo de clave no coincide con el llavero; vale el llavero", {{"archivo", name}, {"apartado", kept}});
      return;
    }
    if (errno != EEXIST) break;
  }
  const Error why(text::errno_text(errno));
  log::warn(target, "el archivo de clave no coincide con el llavero; vale el llavero",
            {{"archivo", name}, {"error", why.message()}});
}

void log_key_file(const crypto::Identity& id) {
  const std::string fp = fingerprint_text(id);
  log::info(target, "identidad en archivo (menos seguro que el llavero)", {{"fingerprint", fp}});
}

void log_credential_store(const crypto::Identity& id) {
  const std::string fp = fingerprint_text(id);
  log::info(target, "identidad en el llavero del sistema", {{"fingerprint", fp}});
}

Status write_seed(CredentialStore& store, const crypto::Identity& id) {
  WipedString text{crypto::b64_encode(id.seed())};
  auto written = store.write(identity_credential_user, text.text);
  if (!written) return fail(Error("no se pudo guardar la clave en el llavero", written.error().error));
  return {};
}

void warn_fallback(const Error& e) {
  log::warn(target,
            "el llavero del sistema no está disponible; la clave va a un archivo con permisos restrictivos. En una instalación "
            "firmada esto no pasa.",
            {{"error", e.message()}});
}

}  // namespace

IdentityPlace identity_place_from_env() {
  const char* v = std::getenv("VOSTEL_ALMACEN");
  return v && std::string_view(v) == "archivo" ? IdentityPlace::KeyFile : IdentityPlace::CredentialStore;
}

Result<crypto::Identity> load_identity(const fs::path& data_folder, CredentialStore* credentials, IdentityPlace place,
                                       const std::function<void()>& before_prompt) {
  if (place == IdentityPlace::KeyFile) {
    auto id = from_key_file(data_folder);
    if (id) log_key_file(*id);
    return id;
  }
  const fs::path file = data_folder / key_file_name;

  // The key file's path, after the warning with the error that sent the identity there.
  auto fall_back = [&](const Error& why) -> Result<crypto::Identity> {
    warn_fallback(why);
    auto id = from_key_file(data_folder);
    if (id) log_key_file(*id);
    return id;
  };
  // An entry that exists but could not be read: the key file of an earlier run stands in; with
  // none, start-up ends rather than make a second identity.
  auto entry_unreadable = [&](const CredentialError& e) -> Result<crypto::Identity> {
    Error why("no se pudo abrir el llavero del sistema", e.error);
    if (key_file_exists(file)) return fall_back(why);
    return fail(why);
  };

  if (!credentials) return fall_back(Error("no se pudo abrir el llavero del sistema", Error("no hay llavero del sistema")));

  auto state = credentials->find(identity_credential_user);
  if (!state) {
    // No bus or no service running: the store is plainly not there.
    if (state.error().kind == CredentialFailure::Unavailable)
      return fall_back(Error("no se pudo abrir el llavero del sistema", state.error().error));
    return entry_unreadable(state.error());
  }

  if (*state != EntryState::Absent) {
    // A locked entry waits for the user's answer to the unlock prompt, however long it takes.
    if (*state == EntryState::Locked) {
      log::info(target, "el llavero del sistema está bloqueado; se espera que lo desbloquees");
      if (before_prompt) before_prompt();
    }
    auto secret = credentials->read(identity_credential_user, Unlock::WaitForUser);
    if (!secret) {
      if (secret.error().kind == CredentialFailure::NoEntry) return fall_back(Error("leyendo el llavero", secret.error().error));
      return entry_unreadable(secret.error());
    }
    WipedString text{std::move(*secret)};
    auto bytes = crypto::b64_decode(text::trim_white_space(text.text));
    if (!bytes) return fall_back(Error("la clave del llavero no es base64 válido"));
    auto id = crypto::Identity::from_seed(*bytes);
    crypto::secure_zero(bytes->data(), bytes->size());
    if (!id) return fall_back(Error("la clave del llavero no es una identidad válida", id.error().to_error()));
    if (key_file_exists(file)) {
      auto from_file = read_key_file(file);
      if (!from_file || fingerprint_text(*from_file) != fingerprint_text(*id)) set_aside_stale_key_file(file);
    }
    log_credential_store(*id);
    return std::move(*id);
  }

  // No entry yet but a key file from an earlier run: that identity moves into the store (the
  // file stays) rather than a second identity being made.
  if (key_file_exists(file)) {
    auto id = read_key_file(file);
    if (!id) return fail(id.error());
    if (auto st = write_seed(*credentials, *id); !st) {
      warn_fallback(st.error());
      log_key_file(*id);
    } else {
      log_credential_store(*id);
    }
    return id;
  }
  crypto::Identity id = crypto::Identity::generate();
  if (auto st = write_seed(*credentials, id); !st) {
    // Not in the store (no default collection, locked, or the write failed): the key file keeps
    // it, and moves it into the store on a later start.
    return fall_back(st.error());
  }
  log_credential_store(id);
  return id;
}

}  // namespace vostel::app_core
