// Identity and trust tokens in a real Secret Service (gnome-keyring), and the fallbacks without
// one. run-keyring-tests.sh sets up the buses; without its variables these tests skip.
#include "vostel/keychain/system_credential_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vostel/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "vostel/app_core/event_bridge.hpp"
#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/crypto/base64.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace fs = std::filesystem;

namespace {

struct RecordingChannel : Channel {
  std::mutex m;
  std::vector<std::string> messages;
  bool send_json(std::string text) override {
    std::lock_guard lock(m);
    messages.push_back(std::move(text));
    return true;
  }
  bool send_bytes(std::vector<std::uint8_t>) override { return false; }
  bool has(const std::string& part) {
    std::lock_guard lock(m);
    for (const auto& t : messages)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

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
  EXPECT_EQ(crypto::b64_decode(*store->read("device-key")), std::vector<std::uint8_t>(id->seed().begin(), id->seed().end()));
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

// A key file written by a start that could not reach the keyring loses to the entry: it is set
// aside under a name that says so (never over an earlier one), with one warning, and later starts
// find nothing to warn about.
TEST_F(Keyring, AKeyFileThatDiffersLosesToTheEntryAndIsSetAside) {
  auto first = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
  ASSERT_TRUE(first.has_value());
  const std::string mismatch = "WARN vostel_viewer::identity: el archivo de clave no coincide con el llavero; vale el llavero";
  const std::string stale[] = {std::string(32, '\x05'), std::string(32, '\x06'), ""};
  const char* aside[] = {"device.key.descartada", "device.key.descartada.1", "device.key.descartada.2"};
  for (int i = 0; i < 3; ++i) {
    dir.write("device.key", stale[i]);
    for (int start = 0; start < 2; ++start) {
      test::LogCapture log;
      auto again = load_identity(dir.path, store.get(), IdentityPlace::CredentialStore);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(fp(*again), fp(*first));
      EXPECT_EQ(log.count(mismatch), start == 0 ? 1u : 0u) << i;
      if (start == 0) {
        EXPECT_EQ(log.count(std::string("apartado=") + (dir.path / aside[i]).string()), 1u);
      }
    }
    EXPECT_FALSE(fs::exists(dir.path / "device.key"));
    EXPECT_EQ(dir.read(aside[i]), stale[i]);
  }
  // A key file that holds the entry's own identity is no conflict: it stays.
  auto same = load_identity(dir.path, nullptr, IdentityPlace::KeyFile);  // a new file, another identity
  ASSERT_TRUE(same.has_value());
  ASSERT_TRUE(fs::remove(dir.path / "device.key"));
  ASSERT_TRUE(store->write("device-key", crypto::b64_encode(same->seed())).has_value());
  std::ofstream(dir.path / "device.key", std::ios::binary).write(reinterpret_cast<const char*>(same->seed().data()), 32);
  test::LogCapture log;
  ASSERT_TRUE(load_identity(dir.path, store.get(), IdentityPlace::CredentialStore).has_value());
  EXPECT_EQ(log.count(mismatch), 0u);
  EXPECT_TRUE(fs::exists(dir.path / "device.key"));
}

namespace {

struct Started {
  int status = -1;
  std::string out;
};

// Starts vostel-start-once on `folder` at the wall-clock instant `at_ns`; its output comes back
// on the returned descriptor.
pid_t start_once(const fs::path& folder, long long at_ns, const std::vector<std::string>& env, int& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = VOSTEL_START_ONCE, a1 = folder.string(), a2 = std::to_string(at_ns);
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out = fds[0];
  return pid;
}

Started finish(pid_t pid, int out) {
  Started s;
  char buf[512];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) s.out.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Its last line says how it ended; the log comes before.
  if (auto at = s.out.rfind("\nfingerprint="); at != std::string::npos) s.out = s.out.substr(at + 1);
  else if (auto err = s.out.rfind("error="); err != std::string::npos) s.out = s.out.substr(err);
  return s;
}

long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Two starts 0-5 ms apart on one data folder end with one identity, stored once, in either mode;
// also with the daemon slow (stopped for a while as both begin).
TEST_F(Keyring, TwoStartsAtOnceMakeOneIdentity) {
  const char* daemon = std::getenv("VOSTEL_TEST_KEYRING_PID");
  ASSERT_NE(daemon, nullptr);
  const pid_t keyring = static_cast<pid_t>(std::atoi(daemon));
  struct Mode {
    const char* name;
    bool key_file;
    bool slow_daemon;
    int trials;
  } modes[] = {{"llavero", false, false, 20}, {"llavero lento", false, true, 5}, {"archivo", true, false, 20}};
  for (const auto& mode : modes) {
    for (int trial = 0; trial < mode.trials; ++trial) {
      SCOPED_TRACE(std::string(mode.name) + ", trial " + std::to_string(trial));
      test::TempDir folder;
      const std::string trial_service = fresh_service();
      std::vector<std::string> env{"VOSTEL_TEST_SERVICE=" + trial_service};
      if (mode.key_file) env.emplace_back("VOSTEL_ALMACEN=archivo");
      const long long at = wall_ns() + 400'000'000;
      int out_a = -1, out_b = -1;
      const pid_t a = start_once(folder.path, at, env, out_a);
      const pid_t b = start_once(folder.path, at + (trial % 6) * 1'000'000LL, env, out_b);
      ASSERT_GT(a, 0);
      ASSERT_GT(b, 0);
      if (mode.slow_daemon) {
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::nanoseconds(at)));
        ::kill(keyring, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(keyring, SIGCONT);
      }
      const Started first = finish(a, out_a), second = finish(b, out_b);
      EXPECT_EQ(first.status, 0) << first.out;
      EXPECT_EQ(second.status, 0) << second.out;
      ASSERT_TRUE(first.out.starts_with("fingerprint=")) << first.out;
      EXPECT_EQ(first.out, second.out);
      const std::string stored = first.out.substr(std::string("fingerprint=").size(), 47);
      auto trial_store = keychain::make_system_credential_store(trial_service);
      if (mode.key_file) {
        auto id = load_identity(folder.path, nullptr, IdentityPlace::KeyFile);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(fp(*id), stored);
        EXPECT_EQ(trial_store->read("device-key").error().kind, CredentialFailure::NoEntry);
      } else {
        auto entry = trial_store->read("device-key");
        ASSERT_TRUE(entry.has_value());
        auto id = crypto::Identity::from_seed(*crypto::b64_decode(*entry));
        EXPECT_EQ(fp(*id), stored);
        EXPECT_FALSE(fs::exists(folder.path / "device.key"));
        (void)trial_store->remove("device-key");
      }
    }
  }
}

// Every token the keyring holds is in memory once start-up is done, also of a device that was
// never saved in the list; a token only in the settings too. The first connection after a
// restart offers it with no wait.
TEST_F(Keyring, EveryStoredTokenIsReadAtStart) {
  rt::Runtime runtime(1);
  {
    auto earlier = setup_state(dir.path, store, runtime.executor());
    ASSERT_TRUE(earlier.has_value()) << earlier.error().to_string();
    auto& s = **earlier;
    {
      std::lock_guard lock(s.db->mutex);
      ASSERT_TRUE(save_device(s.db->connection, Device{"guardado", "Guardado", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false}).has_value());
    }
    s.tokens->store(*s.db, "guardado", "token-guardado");
    s.tokens->store(*s.db, "sin-guardar", "token-sin-guardar");
    std::lock_guard lock(s.db->mutex);
    ASSERT_TRUE(write_setting(s.db->connection, "trust_token:en-ajustes", "token-ajustes").has_value());
  }
  EXPECT_EQ(*store->read("trust-token:sin-guardar"), "token-sin-guardar");
  auto restarted = setup_state(dir.path, store, runtime.executor());
  ASSERT_TRUE(restarted.has_value());
  auto& tokens = *(*restarted)->tokens;
  for (int i = 0; i < 1000 && !tokens.loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(tokens.loaded());
  using Known = std::optional<std::optional<std::string>>;
  EXPECT_EQ(tokens.known("guardado"), Known("token-guardado"));
  EXPECT_EQ(tokens.known("sin-guardar"), Known("token-sin-guardar"));
  EXPECT_EQ(tokens.known("en-ajustes"), Known("token-ajustes"));
}

// A daemon that stops answering while a connection ends: "fin" and its history row go out at
// once; the token waits in memory for the store (a limit far longer than the test's wait).
TEST(KeyringStalled, FinAndTheHistoryRowNeverWaitForTheStore) {
  const char* pid_text = std::getenv("VOSTEL_TEST_KEYRING_PID");
  if (!std::getenv("VOSTEL_TEST_KEYRING") || !pid_text) GTEST_SKIP() << "needs run-keyring-tests.sh";
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  auto store = keychain::make_system_credential_store(fresh_service(), std::chrono::minutes(10));
  ASSERT_TRUE(store->ready().has_value());
  test::TempDir dir;
  auto db = open_database(dir.path);
  ASSERT_TRUE(db.has_value());
  auto history = std::make_shared<LockedDatabase>(std::move(*db));
  auto tokens = std::make_shared<TrustTokens>(store);
  auto channel = std::make_shared<RecordingChannel>();
  rt::Runtime runtime(2);

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto [tx, rx] = viewer_core::event_channel_new();
  EventBridgeState state;
  state.device_id = "42";
  state.start = std::chrono::steady_clock::now();
  state.events = std::move(rx);
  state.history = history;
  state.progress = channel;
  state.tokens = tokens;
  auto bridge = rt::spawn(runtime, forward_session_events(std::move(state)));
  rt::block_on(runtime, [](viewer_core::ProgressSender tx) -> rt::Task<void> {
    // Named first: g++ 12 destroys a braced temporary built inside a co_await expression twice.
    std::vector<viewer_core::ProgressEvent> events{viewer_core::ev::TokenNuevo{"token-42", 1},
                                                   viewer_core::ev::Fin{true, std::nullopt}};
    for (auto& e : events) co_await tx.send(std::move(e));
  }(std::move(tx)));
  bool fin = false;
  for (int i = 0; i < 3000 && !fin; ++i) {
    fin = channel->has("\"tipo\":\"fin\"");
    if (!fin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fin);
  {
    std::lock_guard lock(history->mutex);
    auto rows = list_history(history->connection, 10);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
  }
  EXPECT_EQ(tokens->known("42"), std::optional<std::optional<std::string>>("token-42"));
  ::kill(pid, SIGCONT);
  rt::block_on(runtime, bridge.join());
  EXPECT_EQ(*store->read("trust-token:42"), "token-42");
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

std::vector<std::string> prompt_lines() {
  std::ifstream in(std::getenv("VOSTEL_TEST_PROMPTS"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t prompts_shown() { return prompt_lines().size(); }

void lock_login_collection() {
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null"),
            0);
}

}  // namespace

// The login collection holds the identity and is then locked; the scripted prompter answers the
// unlock prompt after a while (VOSTEL_TEST_LOCKED=answers) or never (=never, and =quit where the
// user quits while it waits).
TEST(KeyringLocked, TheIdentityWaitsForTheUnlockPromptAndNeverForks) {
  const char* how = std::getenv("VOSTEL_TEST_LOCKED");
  if (!how) GTEST_SKIP() << "needs run-keyring-tests.sh";
  const bool answers = std::string_view(how) == "answers";
  const std::string service = fresh_service();
  auto store = keychain::make_system_credential_store(service);
  // The prompt names the window it is for.
  store->set_caller_window("4242");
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
    // The Prompt call names the window (as seen on the bus).
    bool named = false;
    for (int i = 0; i < 500 && !named; ++i) {
      std::ifstream in(std::getenv("VOSTEL_TEST_PROMPT_CALLS"));
      named = std::string(std::istreambuf_iterator<char>(in), {}).find("string \"4242\"") != std::string::npos;
      if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(named);
    // Unlocked now: the newer token, from the settings, is the one offered.
    EXPECT_EQ(TrustTokens(store).read(locked, "1"), "mientras-bloqueado");
    return;
  }

  // Never answered, and the user quits: the wait ends at once. The prompt is left to the user
  // (asked to dismiss it while its prompter is up, gnome-keyring 42 exits) and the daemon runs on.
  if (std::string_view(how) == "quit") {
    std::promise<Result<crypto::Identity>> done;
    auto result = done.get_future();
    std::thread waiting([&] { done.set_value(load_identity(dir.path, store.get(), IdentityPlace::CredentialStore)); });
    for (int i = 0; i < 3000 && prompts_shown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(prompts_shown(), 1u);
    EXPECT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    store->cancel();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    waiting.join();
    auto id = result.get();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().to_string(), "no se pudo abrir el llavero del sistema: se dejó de esperar al llavero");
    EXPECT_FALSE(fs::exists(dir.path / "device.key"));
    EXPECT_FALSE(store->find("device-key").has_value());  // nothing more after quitting
    EXPECT_EQ(keychain::make_system_credential_store(service)->find("device-key"), EntryState::Locked);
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
