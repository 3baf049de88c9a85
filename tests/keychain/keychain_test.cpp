// Identity and trust tokens in a real Secret Service (gnome-keyring), and the fallbacks without
// one. run-keyring-tests.sh sets up the buses; without its variables these tests skip.
#include "vostel/keychain/system_credential_store.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/crypto/base64.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace fs = std::filesystem;

namespace {

const std::string warn_prefix =
    " WARN vostel_viewer::identity: el llavero del sistema no está disponible; la clave va a un archivo con permisos "
    "restrictivos. En una instalación firmada esto no pasa. error=";

std::string fp(const crypto::Identity& id) { return crypto::fingerprint_to_string(crypto::fingerprint(id.public_key())); }

// Each test uses a service of its own, so entries never leak between tests.
std::string fresh_service() {
  static int n = 0;
  return "ar.vostel.pruebas." + std::to_string(::getpid()) + "." + std::to_string(++n);
}

class Keyring : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("VOSTEL_TEST_KEYRING")) GTEST_SKIP() << "needs run-keyring-tests.sh";
    service = fresh_service();
    store = keychain::make_system_credential_store(service);
  }
  std::string service;
  std::shared_ptr<CredentialStore> store;
  test::TempDir dir;
};

std::string seed_b64(std::size_t n, std::uint8_t fill = 7) { return crypto::b64_encode(std::vector<std::uint8_t>(n, fill)); }

}  // namespace

TEST_F(Keyring, EntriesRoundTrip) {
  EXPECT_EQ(store->read("x").error().kind, CredentialFailure::NoEntry);
  ASSERT_TRUE(store->write("x", "uno dos ñ").has_value());
  EXPECT_EQ(*store->read("x"), "uno dos ñ");
  ASSERT_TRUE(store->write("x", "tres").has_value());
  EXPECT_EQ(*store->read("x"), "tres");
  // Another service does not see it.
  EXPECT_EQ(keychain::make_system_credential_store(fresh_service())->read("x").error().kind, CredentialFailure::NoEntry);
  ASSERT_TRUE(store->remove("x").has_value());
  EXPECT_EQ(store->read("x").error().kind, CredentialFailure::NoEntry);
}

TEST_F(Keyring, NewIdentityLivesInTheKeyringAndComesBack) {
  test::LogCapture log;
  auto first = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto entry = store->read("device-key");
  ASSERT_TRUE(entry.has_value()) << entry.error().error.to_string() << "\n" << log.lines().size() << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(entry->size(), 44u);
  EXPECT_EQ(crypto::b64_decode(*entry)->size(), 32u);
  EXPECT_FALSE(fs::exists(dir.path / "device.key"));

  auto second = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(fp(*first), fp(*second));
  EXPECT_EQ(log.count(" INFO vostel_viewer::identity: identidad en el llavero del sistema fingerprint=" + fp(*first)), 2u);
  EXPECT_EQ(log.count("WARN"), 0u);
}

TEST_F(Keyring, EntriesThatHoldNoIdentity) {
  const auto expected = *crypto::Identity::from_seed(std::vector<std::uint8_t>(32, 7));
  struct Case {
    std::string entry;
    const char* warning;  // nullptr: the entry's identity is used
  } cases[] = {
      {" \n\t" + seed_b64(32) + "\r\n ", nullptr},
      {seed_b64(31), "la clave del llavero no es una identidad válida"},
      {seed_b64(33), "la clave del llavero no es una identidad válida"},
      {"esto no es base64!", "la clave del llavero no es base64 válido"},
      {"", "la clave del llavero no es una identidad válida"},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    test::LogCapture log;
    ASSERT_TRUE(store->write("device-key", c.entry).has_value());
    auto id = load_identity(folder.path, store.get(), IdentityPlace::CredentialStore);
    ASSERT_TRUE(id.has_value()) << c.entry;
    if (!c.warning) {
      EXPECT_EQ(fp(*id), fp(expected));
      EXPECT_FALSE(fs::exists(folder.path / "device.key"));
      continue;
    }
    EXPECT_EQ(log.count(warn_prefix + "\"" + c.warning + "\""), 1u) << c.entry << "\n" << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(log.count("identidad en archivo (menos seguro que el llavero) fingerprint=" + fp(*id)), 1u);
    EXPECT_EQ(fs::file_size(folder.path / "device.key"), 32u);
    EXPECT_EQ(*store->read("device-key"), c.entry);  // left as it was
  }
}

TEST_F(Keyring, AKeyFileFromAnEarlierRunMovesInInsteadOfForking) {
  auto from_file = load_identity(dir.path, nullptr, IdentityPlace::KeyFile);
  ASSERT_TRUE(from_file.has_value());
  test::LogCapture log;
  auto id = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(fp(*id), fp(*from_file));
  EXPECT_TRUE(fs::exists(dir.path / "device.key"));
  EXPECT_EQ(crypto::b64_decode(*store->read("device-key")), std::vector<std::uint8_t>(id->seed().view().begin(), id->seed().view().end()));
  EXPECT_EQ(log.count("identidad en el llavero del sistema fingerprint=" + fp(*id)), 1u);

  // A zero-byte key file with no entry: start-up fails and the file stays as it was.
  test::TempDir other;
  other.write("device.key", "");
  auto bad = load_identity(other.path, keychain::make_system_credential_store(fresh_service()).get(), IdentityPlace::CredentialStore);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "el archivo de clave no es una identidad válida");
  EXPECT_EQ(fs::file_size(other.path / "device.key"), 0u);
}

TEST_F(Keyring, TrustTokensLiveInTheKeyring) {
  auto db = open_database(dir.path);
  ASSERT_TRUE(db.has_value());
  LockedDatabase locked(std::move(*db));
  TrustTokens tokens(store);
  tokens.store(locked, "123", "token-secreto");
  EXPECT_EQ(*store->read("trust-token:123"), "token-secreto");
  EXPECT_EQ(*read_setting(locked.connection, "trust_token:123"), std::nullopt);  // never in clear
  EXPECT_EQ(TrustTokens(store).read(locked, "123"), "token-secreto");
  EXPECT_TRUE(tokens.forget(locked, "123").has_value());
  EXPECT_EQ(TrustTokens(store).read(locked, "123"), std::nullopt);
}

TEST_F(Keyring, AKeyFileThatDiffersLosesToTheEntry) {
  auto first = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(first.has_value());
  const std::string other(32, '\x05');
  dir.write("device.key", other);
  test::LogCapture log;
  auto again = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fp(*again), fp(*first));
  EXPECT_EQ(log.count("WARN vostel_viewer::identity: el archivo de clave no coincide con el llavero; vale el llavero"), 1u);
  EXPECT_EQ(dir.read("device.key"), other);  // left as it is
}

// Last of the real-keyring run: it stops the daemon for a while.
TEST(KeyringStalled, AStoreThatNeverAnswersFallsBackWithinTheTimeout) {
  const char* pid_text = std::getenv("VOSTEL_TEST_KEYRING_PID");
  if (!std::getenv("VOSTEL_TEST_KEYRING") || !pid_text) GTEST_SKIP() << "needs run-keyring-tests.sh";
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  auto store = keychain::make_system_credential_store(fresh_service(), std::chrono::milliseconds(1500));
  ASSERT_EQ(store->read("device-key").error().kind, CredentialFailure::NoEntry);  // it works before

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // No key file: start-up ends instead of making a second identity.
  test::TempDir dir;
  auto none = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "no se pudo abrir el llavero del sistema: el llavero del sistema no respondió a tiempo");
  EXPECT_FALSE(fs::exists(dir.path / "device.key"));
  // A key file of an earlier run stands in.
  const auto earlier = load_identity(dir.path, nullptr, IdentityPlace::KeyFile);
  ASSERT_TRUE(earlier.has_value());
  test::LogCapture log;
  auto id = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(fp(*id), fp(*earlier));
  EXPECT_EQ(log.count(warn_prefix + "\"no se pudo abrir el llavero del sistema\""), 1u);

  // Once the daemon answers again, so does the store.
  ::kill(pid, SIGCONT);
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = store->read("device-key");
    back = !r && r.error().kind == CredentialFailure::NoEntry;
  }
  EXPECT_TRUE(back);
}

namespace {

// No store to keep anything in: the identity lives in one key file, the tokens in the settings.
void expect_key_file_and_settings(const std::shared_ptr<CredentialStore>& store) {
  test::TempDir dir;
  std::string first;
  for (int start = 0; start < 2; ++start) {
    test::LogCapture log;
    auto id = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    EXPECT_EQ(log.count(warn_prefix), 1u) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(log.count("identidad en archivo (menos seguro que el llavero) fingerprint=" + fp(*id)), 1u);
    if (start == 0) first = fp(*id);
    else EXPECT_EQ(fp(*id), first);
  }
  auto db = open_database(dir.path);
  ASSERT_TRUE(db.has_value());
  LockedDatabase locked(std::move(*db));
  TrustTokens tokens(store);
  tokens.store(locked, "9", "tok");
  EXPECT_EQ(**read_setting(locked.connection, "trust_token:9"), "tok");
  EXPECT_EQ(TrustTokens(store).read(locked, "9"), "tok");
  EXPECT_TRUE(tokens.forget(locked, "9").has_value());
  EXPECT_EQ(TrustTokens(store).read(locked, "9"), std::nullopt);
}

}  // namespace

TEST(KeyringAbsent, IdentityAndTokensFallBack) {
  if (!std::getenv("VOSTEL_TEST_NO_KEYRING")) GTEST_SKIP() << "needs run-keyring-tests.sh";
  expect_key_file_and_settings(keychain::make_system_credential_store(fresh_service()));
}

namespace {

std::size_t prompts_shown() {
  std::ifstream in(std::getenv("VOSTEL_TEST_PROMPTS"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void lock_login_collection() {
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null"),
            0);
}

}  // namespace

// The login collection holds the identity and is then locked; the scripted prompter answers the
// unlock prompt after a while (VOSTEL_TEST_LOCKED=answers) or never (=never).
TEST(KeyringLocked, TheIdentityWaitsForTheUnlockPromptAndNeverForks) {
  const char* how = std::getenv("VOSTEL_TEST_LOCKED");
  if (!how) GTEST_SKIP() << "needs run-keyring-tests.sh";
  const bool answers = std::string_view(how) == "answers";
  auto store = keychain::make_system_credential_store(fresh_service());
  test::TempDir dir;
  auto first = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  lock_login_collection();

  // Tokens while it is locked: the settings, no prompt, one warning.
  auto db = open_database(dir.path);
  ASSERT_TRUE(db.has_value());
  LockedDatabase locked(std::move(*db));
  {
    test::LogCapture log;
    TrustTokens tokens(store);
    tokens.store(locked, "1", "mientras-bloqueado");
    EXPECT_EQ(tokens.read(locked, "2"), std::nullopt);
    EXPECT_EQ(**read_setting(locked.connection, "trust_token:1"), "mientras-bloqueado");
    EXPECT_EQ(log.count("los tokens de confianza quedan en los ajustes"), 1u);
    EXPECT_EQ(prompts_shown(), 0u);
  }

  if (answers) {
    const auto t0 = std::chrono::steady_clock::now();
    auto id = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    std::printf("the unlock prompt was answered; start-up waited %lld ms for it\n", static_cast<long long>(waited.count()));
    EXPECT_EQ(fp(*id), fp(*first));
    EXPECT_FALSE(fs::exists(dir.path / "device.key"));
    EXPECT_EQ(prompts_shown(), 1u);
    // Unlocked now: the newer token, from the settings, is the one offered.
    EXPECT_EQ(TrustTokens(store).read(locked, "1"), "mientras-bloqueado");
    return;
  }

  // Never answered: start-up keeps waiting and makes nothing; when the prompt goes away without
  // an answer (the prompter ends), start-up fails rather than fork.
  std::promise<Result<crypto::Identity>> done;
  auto result = done.get_future();
  std::thread waiting([&] { done.set_value(load_identity(dir.path, store.get(), IdentityPlace::CredentialStore)); });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(dir.path / "device.key"));
  EXPECT_EQ(prompts_shown(), 1u);
  const pid_t prompter = static_cast<pid_t>(std::atoi(std::getenv("VOSTEL_TEST_PROMPTER_PID")));
  ::kill(prompter, SIGTERM);
  auto id = result.get();
  waiting.join();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().to_string().starts_with("no se pudo abrir el llavero del sistema: ")) << id.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path / "device.key"));
}

// A Secret Service with no default collection: nothing is created; the key file keeps the identity.
TEST(KeyringNoDefault, NothingIsCreatedAndTheKeyFileKeepsOneIdentity) {
  if (!std::getenv("VOSTEL_TEST_NO_DEFAULT")) GTEST_SKIP() << "needs run-keyring-tests.sh";
  expect_key_file_and_settings(keychain::make_system_credential_store(fresh_service()));
  EXPECT_EQ(prompts_shown(), 0u);
}
