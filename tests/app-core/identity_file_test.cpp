// Identity in key-file mode, and start-up's state; the credential store's side runs against a real
// keyring in the keychain tests.
#include "vostel/app_core/identity_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/runtime.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace fs = std::filesystem;

namespace {

// Identities are compared by the fingerprint of their public key, which is also the form the log
// shows.
std::string fp(const crypto::Identity& id) { return crypto::fingerprint_to_string(crypto::fingerprint(id.public_key())); }

// Sets a variable for one scope, or unsets it when given null. The destructor removes it and does
// not bring back an earlier value. Tests with a runtime declare this first, so the runtime is gone
// before the environment changes again.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(IdentityFile, PlaceFromTheVariable) {
  // Only the exact word selects the key file. A capital letter, a space on either side, an empty
  // value or no variable at all select the credential store.
  const std::pair<const char*, IdentityPlace> cases[] = {
      {"archivo", IdentityPlace::KeyFile},          {"Archivo", IdentityPlace::CredentialStore},
      {" archivo", IdentityPlace::CredentialStore}, {"archivo ", IdentityPlace::CredentialStore},
      {"", IdentityPlace::CredentialStore},         {nullptr, IdentityPlace::CredentialStore},
  };
  for (auto [value, place] : cases) {
    EnvVar v("VOSTEL_ALMACEN", value);
    EXPECT_EQ(identity_place_from_env(), place) << (value ? value : "(unset)");
  }
}

TEST(IdentityFile, CreatedPrivateAndReadBack) {
  test::TempDir dir;
  test::LogCapture log;
  // Neither level exists, so loading has to create the parent as well.
  const fs::path folder = dir.path / "nuevo" / "data";
  auto first = load_identity(folder, nullptr, IdentityPlace::KeyFile);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat((folder / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the bare 32 key bytes, with no header or line end.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = load_identity(folder, nullptr, IdentityPlace::KeyFile);
  ASSERT_TRUE(second.has_value());
  // The same fingerprint shows that the second load read the file and did not make a new key.
  EXPECT_EQ(fp(*first), fp(*second));
  // Two lines, one per load. Choosing the file on purpose is information; the warning belongs to
  // the case where the credential store was wanted.
  EXPECT_EQ(log.count(" INFO vostel_viewer::identity: identidad en archivo (menos seguro que el llavero) fingerprint=" + fp(*first)), 2u);
  EXPECT_EQ(log.count("WARN"), 0u);
}

TEST(IdentityFile, UnusableKeyFilesAreRefusedAndLeftAsTheyWere) {
  test::TempDir dir;
  const std::string file = (dir.path / "device.key").string();
  // make puts something unusable at the key's path, and error is the full text expected, cause
  // included.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vacío", [&] { dir.write("device.key", ""); },
       "el archivo de clave no es una identidad válida: largo inválido para clave privada: se esperaban 32 bytes, llegaron 0"},
      {"33 bytes", [&] { dir.write("device.key", std::string(33, 'a')); },
       "el archivo de clave no es una identidad válida: largo inválido para clave privada: se esperaban 32 bytes, llegaron 33"},
      {"enorme", [&] { dir.write("device.key", std::string(1 << 20, 'a')); },
       "el archivo de clave no es una identidad válida: largo inválido para clave privada: se esperaban 32 bytes, llegaron 1048576"},
      {"carpeta", [&] { fs::create_directory(dir.path / "device.key"); }, "leyendo " + file + ": no es un archivo común"},
      {"enlace", [&] {
         // The link leads to a file of the right length, so the refusal can only be due to the
         // link itself. The text is the system's for ELOOP.
         dir.write("otra", std::string(32, 'a'));
         fs::create_symlink(dir.path / "otra", dir.path / "device.key");
       },
       "leyendo " + file + ": Too many levels of symbolic links"},
      {"de otro usuario", [&] {
         dir.write("device.key", std::string(32, 'a'));
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "leyendo " + file + ": el archivo pertenece a otro usuario"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the previous case left, be it a file, a folder or a link; a link is removed
    // without touching its target. The error code keeps a missing path from throwing.
    fs::remove_all(dir.path / "device.key", ec);
    c.make();
    if (c.name == std::string("de otro usuario") && ::geteuid() != 0) continue;  // needs chown
    // Asked without following links, so a link that was replaced by a regular file would be
    // noticed. The size is compared for regular files only, as folders have no portable one.
    const auto before = fs::symlink_status(dir.path / "device.key").type();
    const auto size = before == fs::file_type::regular ? fs::file_size(dir.path / "device.key") : 0;
    auto id = load_identity(dir.path, nullptr, IdentityPlace::KeyFile);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().to_string(), c.error) << c.name;
    EXPECT_EQ(fs::symlink_status(dir.path / "device.key").type(), before) << c.name;
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(dir.path / "device.key"), size) << c.name;
    }
  }
}

TEST(IdentityFile, FolderThatCannotBeCreated) {
  test::TempDir dir;
  dir.write("archivo", "x");
  // The parent is a regular file, so the folder cannot be made, whatever rights the user has; the
  // test holds for root too.
  auto id = load_identity(dir.path / "archivo" / "data", nullptr, IdentityPlace::KeyFile);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().to_string(), "creando " + (dir.path / "archivo" / "data").string() + ": Not a directory");
}

TEST(IdentityFile, NoCredentialStoreFallsBackWithAWarning) {
  test::TempDir dir;
  test::LogCapture log;
  // The credential store was asked for but none is given. That is not an error: the key goes to a
  // file, with a warning that says why.
  auto id = load_identity(dir.path, nullptr, IdentityPlace::CredentialStore);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(log.count(" WARN vostel_viewer::identity: el llavero del sistema no está disponible; la clave va a un archivo con "
                      "permisos restrictivos. En una instalación firmada esto no pasa. error=\"no se pudo abrir el llavero del sistema\""),
            1u)
      << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(fs::file_size(dir.path / "device.key"), 32u);
}

TEST(Setup, BuildsTheStateAndSaysSoOnce) {
  test::TempDir dir;
  EnvVar v("VOSTEL_ALMACEN", "archivo");
  test::LogCapture log;
  rt::Runtime runtime(1);
  auto state = setup_state(dir.path / "data", nullptr, runtime.executor());
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_TRUE(fs::exists(dir.path / "data" / "vostel.db"));
  EXPECT_EQ(log.count(" INFO vostel_viewer: visor listo fingerprint=" + fp((*state)->identity()) +
                      " datos=" + (dir.path / "data").string()),
            1u);
  {
    std::lock_guard lock((*state)->db->mutex);
    // Written through one connection and read below through the other, which shows that both are
    // open on the same database. The lock ends with the block.
    ASSERT_TRUE(write_setting((*state)->db->connection, "k", "v").has_value());
  }
  std::lock_guard lock((*state)->history_db->mutex);
  // The first star takes the query's result, the second the setting's value.
  EXPECT_EQ(**read_setting((*state)->history_db->connection, "k"), "v");
}

TEST(Setup, ACorruptKeyFileStopsStartUp) {
  test::TempDir dir;
  EnvVar v("VOSTEL_ALMACEN", "archivo");
  // Five bytes instead of 32. Start-up has to stop here, because putting a new key in its place
  // would change the identity.
  dir.write("device.key", "corto");
  rt::Runtime runtime(1);
  auto state = setup_state(dir.path, nullptr, runtime.executor());
  ASSERT_FALSE(state.has_value());
  // message() gives the outermost text alone; to_string(), used in the tests above, adds the cause
  // after a colon.
  EXPECT_EQ(state.error().message(), "el archivo de clave no es una identidad válida");
}

namespace {

// A credential store that answers as scripted and counts every call.
struct ScriptedStore : CredentialStore {
  // What a search answers; absent unless a test sets something else.
  CredentialResult<EntryState> found = EntryState::Absent;
  // What a read answers. It is independent of the search, so a test can script an entry that is
  // found but cannot be read.
  CredentialResult<std::string> secret = std::unexpected(CredentialError{CredentialFailure::NoEntry, Error("no hay")});
  int calls = 0;
  // The readiness check and writing fail whatever is scripted, so a caller that relies on either
  // ends up with its fallback.
  CredentialResult<void> ready() override {
    ++calls;
    return std::unexpected(CredentialError{CredentialFailure::Unavailable, Error("bloqueado")});
  }
  CredentialResult<EntryState> find(std::string_view) override {
    ++calls;
    return found;
  }
  CredentialResult<std::string> read(std::string_view, Unlock) override {
    ++calls;
    return secret;
  }
  CredentialResult<void> write(std::string_view, std::string_view) override {
    ++calls;
    return std::unexpected(CredentialError{CredentialFailure::Unavailable, Error("bloqueado")});
  }
  CredentialResult<void> remove(std::string_view) override {
    ++calls;
    return {};
  }
};

CredentialError failure(CredentialFailure kind, const char* text) { return CredentialError{kind, Error(text)}; }

}  // namespace

TEST(Setup, KeyFileModeAsksNothingOfTheCredentialStore) {
  test::TempDir dir;
  EnvVar v("VOSTEL_ALMACEN", "archivo");
  auto store = std::make_shared<ScriptedStore>();
  rt::Runtime runtime(1);
  auto state = setup_state(dir.path, store, runtime.executor());
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  (*state)->tokens->store(*(*state)->db, "5", "t");
  EXPECT_EQ((*state)->tokens->read(*(*state)->db, "5"), "t");
  EXPECT_TRUE((*state)->tokens->forget(*(*state)->db, "5").has_value());
  // Zero covers the identity and the token's storing, reading and forgetting, and even a readiness
  // check would have counted.
  EXPECT_EQ(store->calls, 0);
}

// An entry that exists but cannot be read never leads to a second identity.
TEST(IdentityStore, AnEntryThatCannotBeReadNeverForks) {
  // Written as the key file and turned into the expected identity below, so a match proves that
  // this file was used.
  const std::string seed(32, '\x09');
  // found and secret script the store, and key_file says whether a usable key file is already
  // there. Where the search itself fails the secret is never reached, so it is left empty.
  struct Case {
    const char* what;
    CredentialResult<EntryState> found;
    CredentialResult<std::string> secret;
    bool key_file;
    const char* error;  // nullptr: the key file's identity
  } cases[] = {
      {"prompt dismissed", EntryState::Locked, std::unexpected(failure(CredentialFailure::Dismissed, "descartado")), false,
       "no se pudo abrir el llavero del sistema: descartado"},
      {"prompt dismissed, key file", EntryState::Locked, std::unexpected(failure(CredentialFailure::Dismissed, "descartado")),
       true, nullptr},
      {"read fails", EntryState::Readable, std::unexpected(failure(CredentialFailure::Failed, "falló")), false,
       "no se pudo abrir el llavero del sistema: falló"},
      {"search unanswered", std::unexpected(failure(CredentialFailure::Failed, "no respondió")), std::string(), false,
       "no se pudo abrir el llavero del sistema: no respondió"},
      {"search unanswered, key file", std::unexpected(failure(CredentialFailure::Failed, "no respondió")), std::string(), true,
       nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.key_file) dir.write("device.key", seed);
    ScriptedStore store;
    // The scripted results replace the defaults before loading, which gets the store by plain
    // pointer.
    store.found = c.found;
    store.secret = c.secret;
    auto id = load_identity(dir.path, &store, IdentityPlace::CredentialStore);
    if (c.error) {
      ASSERT_FALSE(id.has_value()) << c.what;
      EXPECT_EQ(id.error().to_string(), c.error) << c.what;
      // The refusal must leave no new key behind, or the next start would find it and carry on
      // under another identity.
      EXPECT_FALSE(fs::exists(dir.path / "device.key")) << c.what;
    } else {
      ASSERT_TRUE(id.has_value()) << c.what;
      // With a key file present the unreadable entry does not stop loading, but the identity has
      // to be the file's and not a new one.
      EXPECT_EQ(fp(*id), fp(*crypto::Identity::from_seed(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), 32))))
          << c.what;
    }
  }
  // Plainly no store (no bus, no service): the key file's path, a new identity the first time.
  test::TempDir dir;
  ScriptedStore none;
  // The kind of failure decides: Unavailable allows a new key, while Failed and Dismissed above do
  // not, since an entry may exist behind them.
  none.found = std::unexpected(failure(CredentialFailure::Unavailable, "no hay bus de sesión"));
  auto made = load_identity(dir.path, &none, IdentityPlace::CredentialStore);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(fs::file_size(dir.path / "device.key"), 32u);
}
