/*
 * Talks to the Secret Service through blocking GIO calls to list, find, read, write and delete
 * stored secrets. Requests to the service go through call(), which obtains the bus from
 * connection() and sorts D-Bus errors into credential failures. mutex_ guards bus_, session_ and
 * caller_window_ and must not be held when call() is entered, because connection() locks it. One
 * GCancellable serves the whole store and is never reset, so after cancel() later requests fail
 * too. Only read() can reach unlock_and_wait(), which runs a private main loop until the user
 * answers.
 */
#include "vostel/keychain/system_credential_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace vostel::keychain {

using app_core::CredentialError;
using app_core::CredentialFailure;
using app_core::CredentialResult;
using app_core::EntryState;
using app_core::Unlock;

namespace {

constexpr const char* bus_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_iface = "org.freedesktop.Secret.Service";
constexpr const char* collection_iface = "org.freedesktop.Secret.Collection";
constexpr const char* item_iface = "org.freedesktop.Secret.Item";
constexpr const char* prompt_iface = "org.freedesktop.Secret.Prompt";

CredentialError failure(CredentialFailure kind, std::string text) { return CredentialError{kind, Error(std::move(text))}; }
// Unavailable means the store cannot be used as it stands, for instance with no bus, no service or
// a locked collection; timeouts and malformed replies are Failed.
CredentialError unavailable(std::string text) { return failure(CredentialFailure::Unavailable, std::move(text)); }
CredentialError cancelled() { return failure(CredentialFailure::Failed, "se dejó de esperar al llavero"); }

// Owns one GVariant reference. The constructor takes over a reference the caller already holds and
// adds none.
struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* x) : v(x) {}
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  // Swapping hands the old variant to the source object, whose destructor releases it.
  VariantRef& operator=(VariantRef&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// GLib wants a null GError pointer on entry, so each instance serves a single call.
struct ErrorRef {
  GError* e = nullptr;
  ~ErrorRef() {
    if (e) g_error_free(e);
  }
};

// The bus the environment names; never one launched for us (GLib and libdbus would start one
// through X11 when the variable is unset).
std::optional<std::string> session_bus_address() {
  // "disabled:" is how the application itself says there is none.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    if (std::string_view(a) == "disabled:") return std::nullopt;
    return std::string(a);
  }
  // An empty variable counts as unset. With /run/user/1000 the result is
  // "unix:path=/run/user/1000/bus", but only if a socket is really there.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string socket = std::string(run) + "/bus";
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// "&o" lends a pointer into the array; the strings are copied so that they outlive the reply.
std::vector<std::string> object_paths(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&it, "&o", &path)) out.emplace_back(path);
  return out;
}

class SystemCredentialStore final : public app_core::CredentialStore {
public:
  SystemCredentialStore(std::string service, std::chrono::milliseconds timeout)
      : service_(std::move(service)), timeout_ms_(static_cast<int>(timeout.count())), cancel_(g_cancellable_new()) {}

  // bus_ is still null if no call ever connected, and g_object_unref does not accept null.
  ~SystemCredentialStore() override {
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancel_);
  }

  void set_caller_window(std::string window) override {
    std::lock_guard lock(mutex_);
    caller_window_ = std::move(window);
  }

  // Takes no lock on purpose: connection() holds mutex_ during blocking bus calls, and waiting for
  // it would delay the very cancel meant to interrupt them.
  void cancel() override { g_cancellable_cancel(cancel_); }

  // Returns user and secret pairs for this service's entries whose user starts with prefix. Locked
  // entries are left out without an error, while one failed lookup discards the whole result.
  CredentialResult<std::vector<std::pair<std::string, std::string>>> read_all(std::string_view prefix) override {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "server", service_.c_str());
    // g_variant_new consumes the builder, so it needs no clearing. The reply lists unlocked items
    // first and locked ones second.
    auto reply = call(service_path, service_iface, "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    if (!reply) return std::unexpected(reply.error());
    VariantRef unlocked(g_variant_get_child_value(reply->v, 0));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : object_paths(unlocked.v)) {
      auto user = user_of(item);
      if (!user) return std::unexpected(user.error());
      // Filtering comes before secret_of, so secrets of other entries are never fetched.
      if (!user->starts_with(prefix)) continue;
      auto secret = secret_of(item);
      if (!secret) return std::unexpected(secret.error());
      out.emplace_back(std::move(*user), std::move(*secret));
    }
    return out;
  }

  // Succeeds when a default collection exists and is unlocked, the same condition write() starts
  // from.
  CredentialResult<void> ready() override {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    return {};
  }

  CredentialResult<EntryState> find(std::string_view user) override {
    auto found = search(user);
    if (!found) return std::unexpected(found.error());
    // One unlocked match is enough for Readable, even if others are locked.
    if (!found->unlocked.empty()) return EntryState::Readable;
    if (!found->locked.empty()) return EntryState::Locked;
    return EntryState::Absent;
  }

  // Prefers an unlocked match and takes the first if there are several. A locked one is opened
  // only when the caller allows it; otherwise the answer is Unavailable, not NoEntry, so the
  // caller can tell that the entry exists.
  CredentialResult<std::string> read(std::string_view user, Unlock unlock) override {
    auto found = search(user);
    if (!found) return std::unexpected(found.error());
    std::string item;
    if (!found->unlocked.empty()) {
      item = found->unlocked.front();
    } else if (found->locked.empty()) {
      return std::unexpected(failure(CredentialFailure::NoEntry, "no hay ninguna entrada"));
    } else if (unlock == Unlock::Never) {
      return std::unexpected(unavailable("la entrada está en un llavero bloqueado"));
    } else {
      item = found->locked.front();
      if (auto opened = unlock_and_wait(item); !opened) return std::unexpected(opened.error());
    }
    return secret_of(item);
  }

  CredentialResult<void> write(std::string_view user, std::string_view secret) override {
    // The steps that often fail come before any variant is built, so an early return has nothing
    // to release.
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    auto session = open_session();
    if (!session) return std::unexpected(session.error());

    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    const std::string u(user);
    g_variant_builder_add(&attrs, "{ss}", "user", u.c_str());
    g_variant_builder_add(&attrs, "{ss}", "server", service_.c_str());
    // search() does not ask for these last two attributes, so entries without them are found as
    // well.
    g_variant_builder_add(&attrs, "{ss}", "type", "plaintext");
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", "org.qt.keychain");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const std::string label = u + "@" + service_;
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attrs));
    // A byte array carries its own length, so a secret containing zero bytes is stored whole.
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    GVariant* no_params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    // "@ay" inserts the ready-made arrays and takes them over. The empty one is the parameters
    // field, which "plain" does not use. TRUE asks the service to replace an item with the same
    // attributes, so saving a user again does not add a second entry.
    GVariant* args = g_variant_new("(a{sv}(o@ay@ays)b)", &props, session->c_str(), no_params, value, "text/plain", TRUE);
    auto reply = call(*collection, collection_iface, "CreateItem", args, "(oo)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* prompt = nullptr;
    // prompt points into the reply and is valid only while reply lives.
    g_variant_get(reply->v, "(&o&o)", nullptr, &prompt);
    // An unlocked collection needs no prompt; one asked for anyway is dismissed, never shown.
    if (std::strcmp(prompt, "/") != 0) {
      (void)call(prompt, prompt_iface, "Dismiss", nullptr, "()");
      return std::unexpected(unavailable("el llavero pidió confirmación para guardar"));
    }
    return {};
  }

  // Sends Delete for each unlocked match. Locked matches are reported only when there is no
  // unlocked one, and the first error stops the loop with the earlier requests already sent.
  CredentialResult<void> remove(std::string_view user) override {
    auto found = search(user);
    if (!found) return std::unexpected(found.error());
    if (found->unlocked.empty()) {
      if (!found->locked.empty()) return std::unexpected(unavailable("la entrada está en un llavero bloqueado"));
      return std::unexpected(failure(CredentialFailure::NoEntry, "no hay ninguna entrada"));
    }
    for (const auto& item : found->unlocked) {
      auto reply = call(item, item_iface, "Delete", nullptr, "(o)");
      if (!reply) return std::unexpected(reply.error());
    }
    return {};
  }

private:
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };

  // Fetches the item's attributes and picks out "user". An item without one gives an empty string,
  // which in read_all matches only an empty prefix.
  CredentialResult<std::string> user_of(const std::string& item) {
    auto reply = call(item, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", item_iface, "Attributes"), "(v)");
    if (!reply) return std::unexpected(reply.error());
    VariantRef inner;
    g_variant_get(reply->v, "(v)", &inner.v);
    // call() checks only the outer "(v)"; what the variant holds is up to the service, so it is
    // tested before use.
    if (!g_variant_is_of_type(inner.v, G_VARIANT_TYPE("a{ss}"))) return std::unexpected(failure(CredentialFailure::Failed, "respuesta inesperada del llavero"));
    const gchar* user = nullptr;
    if (!g_variant_lookup(inner.v, "user", "&s", &user)) return std::string();
    return std::string(user);
  }

  // The bus connection, made once; the service must already be running on it.
  CredentialResult<GDBusConnection*> connection() {
    // Tested before anything else, so a cancelled store says so without touching the bus.
    if (g_cancellable_is_cancelled(cancel_)) return std::unexpected(cancelled());
    // Held to the end, so two threads cannot both create a connection.
    std::lock_guard lock(mutex_);
    if (!bus_) {
      auto address = session_bus_address();
      if (!address) return std::unexpected(unavailable("no hay bus de sesión"));
      ErrorRef err;
      // Connects to the exact address found above instead of asking GLib for its shared bus.
      // MESSAGE_BUS_CONNECTION makes GLib register with the bus daemon, without which no calls
      // could be routed.
      bus_ = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel_, &err.e);
      if (!bus_) return std::unexpected(unavailable(std::string("no se pudo abrir el bus de sesión: ") + err.e->message));
      // Losing the bus must not end the application.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    ErrorRef err;
    // Asked on each use, even over an existing connection, because the service can stop at any
    // time.
    VariantRef owner(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                 "NameHasOwner", g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms_, cancel_, &err.e));
    if (!owner.v) return std::unexpected(failure(CredentialFailure::Failed, std::string("el bus de sesión no respondió: ") + err.e->message));
    gboolean has = FALSE;
    g_variant_get(owner.v, "(b)", &has);
    if (!has) return std::unexpected(unavailable("el servicio de secretos no está en marcha"));
    return bus_;
  }

  // Sends one request and returns the reply, already checked against reply_type, so callers can
  // unpack it directly. args may be null or a newly built floating variant, and is used up whether
  // the call succeeds or not.
  CredentialResult<VariantRef> call(const std::string& path, const char* iface, const char* method, GVariant* args,
                                    const char* reply_type) {
    auto bus = connection();
    if (!bus) {
      // GLib takes over floating args only when the call is made; here they are claimed and
      // released by hand.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return std::unexpected(bus.error());
    }
    ErrorRef err;
    VariantRef reply(g_dbus_connection_call_sync(*bus, bus_name, path.c_str(), iface, method, args, G_VARIANT_TYPE(reply_type),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms_, cancel_, &err.e));
    if (reply.v) return reply;
    if (g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return std::unexpected(cancelled());
    if (g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      return std::unexpected(failure(CredentialFailure::Failed, "el llavero del sistema no respondió a tiempo"));
    // The service can vanish between the owner check and this call, so that case gets the same
    // answer as in connection().
    if (g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return std::unexpected(unavailable("el servicio de secretos no está en marcha"));
    std::string text = err.e->message;
    // Null means the error arose locally and has no D-Bus name. Otherwise stripping turns
    // "GDBus.Error:some.Name: text" into "text", which is why the message is read again
    // afterwards.
    if (gchar* remote = g_dbus_error_get_remote_error(err.e)) {
      g_dbus_error_strip_remote_error(err.e);
      text = err.e->message;
      const bool locked = std::strcmp(remote, "org.freedesktop.Secret.Error.IsLocked") == 0;
      const bool missing = std::strcmp(remote, "org.freedesktop.Secret.Error.NoSuchObject") == 0;
      g_free(remote);
      if (locked) return std::unexpected(unavailable("el llavero está bloqueado"));
      if (missing) return std::unexpected(unavailable("el llavero no existe"));
    }
    return std::unexpected(failure(CredentialFailure::Failed, text));
  }

  // Resolves the "default" alias to a collection path, then reads its Locked property. It never
  // unlocks, so a locked collection is an error here.
  CredentialResult<std::string> default_collection() {
    auto alias = call(service_path, service_iface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return std::unexpected(alias.error());
    const gchar* path = nullptr;
    g_variant_get(alias->v, "(&o)", &path);
    // D-Bus has no null object path; the Secret Service uses "/" to say there is none.
    if (std::strcmp(path, "/") == 0) return std::unexpected(unavailable("no hay llavero predeterminado"));
    std::string collection(path);
    auto locked = call(collection, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", collection_iface, "Locked"), "(v)");
    if (!locked) return std::unexpected(locked.error());
    VariantRef inner;
    g_variant_get(locked->v, "(v)", &inner.v);
    if (!g_variant_is_of_type(inner.v, G_VARIANT_TYPE_BOOLEAN)) return std::unexpected(failure(CredentialFailure::Failed, "respuesta inesperada del llavero"));
    if (g_variant_get_boolean(inner.v)) return std::unexpected(unavailable("el llavero predeterminado está bloqueado"));
    return collection;
  }

  // Finds items matching both user and service and returns their paths split by lock state. No
  // match is a success with two empty lists, which callers must test for.
  CredentialResult<Found> search(std::string_view user) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    const std::string u(user);
    g_variant_builder_add(&attrs, "{ss}", "user", u.c_str());
    g_variant_builder_add(&attrs, "{ss}", "server", service_.c_str());
    auto reply = call(service_path, service_iface, "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    if (!reply) return std::unexpected(reply.error());
    VariantRef unlocked(g_variant_get_child_value(reply->v, 0));
    VariantRef locked(g_variant_get_child_value(reply->v, 1));
    return Found{object_paths(unlocked.v), object_paths(locked.v)};
  }

  CredentialResult<std::string> open_session() {
    {
      // The lock ends with this block because call() below locks the same non-recursive mutex
      // inside connection(); holding it would deadlock.
      std::lock_guard lock(mutex_);
      if (!session_.empty()) return session_;
    }
    // The "plain" algorithm: the secret crosses this user's own session bus as it is.
    auto reply = call(service_path, service_iface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* path = nullptr;
    // The first value is the algorithm's output, which "plain" does not use; only the session path
    // is kept for reuse.
    g_variant_get(reply->v, "(v&o)", nullptr, &path);
    std::lock_guard lock(mutex_);
    session_ = path;
    return session_;
  }

  // Reads an item's secret as raw bytes within the shared session. The item must be unlocked
  // already, or the service's IsLocked error comes back as Unavailable.
  CredentialResult<std::string> secret_of(const std::string& item) {
    auto session = open_session();
    if (!session) return std::unexpected(session.error());
    auto reply = call(item, item_iface, "GetSecret", g_variant_new("(o)", session->c_str()), "((oayays))");
    if (!reply) return std::unexpected(reply.error());
    VariantRef secret(g_variant_get_child_value(reply->v, 0));
    // The secret's four parts are session, parameters, value and content type; index 2 is the
    // value.
    VariantRef value(g_variant_get_child_value(secret.v, 2));
    gsize n = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value.v, &n, 1));
    // The bytes have no terminator, so the length decides. An empty array may give a null pointer,
    // which std::string must not receive.
    return std::string(bytes ? bytes : "", n);
  }

  // Lives on the stack of unlock_and_wait. The callbacks that write it run in the context that the
  // same thread iterates, so it needs no lock.
  struct PromptWait {
    bool done = false;
    bool dismissed = false;
    bool service_gone = false;
  };

  // Asks the service to unlock `item` and, when it shows a prompt, waits for the user's answer
  // with no time limit (the service going away also ends the wait).
  CredentialResult<void> unlock_and_wait(const std::string& item) {
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", item.c_str());
    auto reply = call(service_path, service_iface, "Unlock", g_variant_new("(ao)", &objects), "(aoo)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* prompt_path = nullptr;
    g_variant_get(reply->v, "(@ao&o)", nullptr, &prompt_path);
    // No prompt means the item is already unlocked.
    if (std::strcmp(prompt_path, "/") == 0) return {};
    const std::string prompt(prompt_path);

    GMainContext* context = g_main_context_new();
    // GLib delivers a signal to the context that was the thread's default when it was subscribed,
    // so this has to come before the subscriptions.
    g_main_context_push_thread_default(context);
    PromptWait wait;
    // Subscribed before Prompt is called, so a quick answer cannot be missed.
    const guint completed = g_dbus_connection_signal_subscribe(
        *bus, nullptr, prompt_iface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* w = static_cast<PromptWait*>(data);
          // Starts as dismissed, so a signal of unexpected shape counts as a refusal and not as
          // consent.
          gboolean dismissed = TRUE;
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) g_variant_get(params, "(bv)", &dismissed, nullptr);
          w->dismissed = dismissed;
          w->done = true;
        },
        &wait, nullptr);
    // bus_name filters on the signal's first argument, so owner changes of other names do not wake
    // the wait.
    const guint owner = g_dbus_connection_signal_subscribe(
        *bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", bus_name,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          const gchar* now = nullptr;
          g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &now);
          // The arguments are name, old owner and new owner; an empty new owner means the service
          // left the bus.
          if (now && !*now) {
            static_cast<PromptWait*>(data)->service_gone = true;
            static_cast<PromptWait*>(data)->done = true;
          }
        },
        &wait, nullptr);

    // Quitting ends the wait: the cancellable's source wakes the loop.
    GSource* stop = g_cancellable_source_new(cancel_);
    GCancellableSourceFunc on_stop = [](GCancellable*, gpointer data) -> gboolean {
      static_cast<PromptWait*>(data)->done = true;
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(stop, G_SOURCE_FUNC(on_stop), &wait, nullptr);
    // Attached to the private context, the only one iterated here. If the store was cancelled
    // earlier, the source is ready at the first iteration.
    g_source_attach(stop, context);

    std::string window;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and used after its release, because call() needs the mutex.
      window = caller_window_;
    }
    CredentialResult<void> result;
    // Prompt returns without waiting for the user, whose answer arrives as Completed. The timeout
    // therefore limits this request and not the time taken to answer.
    auto shown = call(prompt, prompt_iface, "Prompt", g_variant_new("(s)", window.c_str()), "()");
    if (!shown) {
      result = std::unexpected(shown.error());
    } else {
      while (!wait.done) g_main_context_iteration(context, TRUE);
      // Several events can arrive before the loop stops. A vanished service or a dismissal is
      // reported ahead of a cancel, but a cancel outranks a granted unlock.
      if (g_cancellable_is_cancelled(cancel_) && !wait.service_gone && !wait.dismissed) {
        result = std::unexpected(cancelled());
      } else if (wait.service_gone) {
        result = std::unexpected(failure(CredentialFailure::Failed, "el servicio de secretos terminó"));
      } else if (wait.dismissed) {
        result = std::unexpected(failure(CredentialFailure::Dismissed, "se descartó el pedido de desbloqueo"));
      }
    }
    g_source_destroy(stop);
    g_source_unref(stop);
    // Deliveries already queued may remain in the context after this, so the loop below runs them
    // off while wait still exists.
    g_dbus_connection_signal_unsubscribe(*bus, completed);
    g_dbus_connection_signal_unsubscribe(*bus, owner);
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    // The context must leave the thread's default stack before its last reference is dropped.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
  }

  // Stored as the "server" attribute and used in each search, so a different value finds none of
  // the earlier entries.
  const std::string service_;
  const int timeout_ms_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  // Empty until the first secret is read or written, then reused by later calls.
  std::string session_;
  std::string caller_window_;
  GCancellable* const cancel_;
};

}  // namespace

// Creating the store does not contact the bus; a missing bus or service shows up in the first
// request.
std::shared_ptr<app_core::CredentialStore> make_system_credential_store(std::string service, std::chrono::milliseconds timeout) {
  return std::make_shared<SystemCredentialStore>(std::move(service), timeout);
}

}  // namespace vostel::keychain
