// The one handler of the page's command calls: the table of names, where each runs, and the
// per-session order of the commands forwarded to a running session.

#include "vostel/app_core/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "vostel/app_core/commands.hpp"
#include "vostel/runtime/blocking.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/runtime.hpp"
#include "store_commands.hpp"

namespace vostel::app_core {

namespace vc = viewer_core;

// Serial lanes by key: the jobs of one key run one after the other, lanes run side by side.
class Lanes : public std::enable_shared_from_this<Lanes> {
public:
  using Job = std::move_only_function<rt::Task<void>()>;

  // An entry in the map means that a drain has been started for its key, or is started just below.
  // The first job of a key creates the entry and starts the drain; later jobs only join the queue.
  // The job is queued before the spawn, so a new drain finds at least that one. The object has to
  // be owned by a shared_ptr, since shared_from_this depends on it.
  void push(const rt::Executor& ex, const std::string& key, Job job) {
    bool fresh = false;
    {
      std::lock_guard lock(mutex_);
      auto [it, created] = lanes_.try_emplace(key);
      it->second.push_back(std::move(job));
      fresh = created;
    }
    // Outside the lock: a spawned task may start right here, on this thread.
    if (fresh) rt::spawn(ex, drain(shared_from_this(), key));
  }

private:
  // Takes self and key by value: the coroutine outlives the push that started it, so its frame
  // must keep the lanes and the key alive across suspensions.
  static rt::Task<void> drain(std::shared_ptr<Lanes> self, std::string key) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->mutex_);
        auto it = self->lanes_.find(key);
        // The empty check and the erase happen under one lock. A push that gets in before them
        // leaves a job for this loop to pick up; one that comes after creates a new lane with its
        // own drain. With the lock released in between, a job could be queued into a lane about to
        // be erased and would never run.
        if (it->second.empty()) {
          self->lanes_.erase(it);
          co_return;
        }
        // The job is taken out of the queue first, so the mutex is free while it runs and others
        // can push. It stays in this frame until its task ends, then releases its captures before
        // the next job is taken.
        job = std::move(it->second.front());
        it->second.pop_front();
      }
      // An exception that left the loop would end the drain with its map entry still there. Later
      // pushes would then find the key, start nothing, and their jobs would wait forever.
      try {
        co_await job();
      } catch (...) {
        // A job answers its own call; the lane goes on.
      }
    }
  }

  std::mutex mutex_;
  // Guarded by mutex_. A key is present only while its lane has a drain, so idle keys take no
  // memory.
  std::map<std::string, std::deque<Job>> lanes_;
};

// A forwarded command goes through both in turn. For calls A1, B1, A2 on devices A and B, the
// intake reads them in that order and queues A1 and A2 in lane A and B1 in lane B; if A1 has to
// wait, A2 waits behind it while B1 goes on.
struct CommandOrder {
  // Reads the arguments of forwarded commands in call order.
  std::shared_ptr<Lanes> intake = std::make_shared<Lanes>();
  // Then one lane per device id, so a full queue holds up only its own session.
  std::shared_ptr<Lanes> sessions = std::make_shared<Lanes>();
};

std::shared_ptr<CommandOrder> make_command_order() { return std::make_shared<CommandOrder>(); }

namespace {

// What one call needs until it is answered. It is held by shared_ptr because a task or a lane job
// may still use it after dispatch has returned.
struct Call {
  std::shared_ptr<AppState> state;
  CallArgs args;
  CallContext context;
  Reply reply;

  void answer(const Answer& a) const { reply(a.ok, a.payload); }
};
using CallPtr = std::shared_ptr<Call>;

// Declares var as the result and ends the coroutine with its error if it failed; after that, *var
// is the value. It expands to two statements, so it cannot be the body of an if without braces.
#define VOSTEL_ARG(var, expr)                   \
  auto var = (expr);                            \
  if (!var) co_return Answer::error(var.error().to_string())
// The same for plain functions, where a co_return would turn the body into a coroutine.
#define VOSTEL_ARG_INLINE(var, expr)            \
  auto var = (expr);                            \
  if (!var) return Answer::error(var.error().to_string())

// ---- inline commands

Answer run_ajuste(Call& c) {
  VOSTEL_ARG_INLINE(clave, c.args.text("clave"));
  return cmd_ajuste(*c.state, *clave);
}
Answer run_set_ajuste(Call& c) {
  VOSTEL_ARG_INLINE(clave, c.args.text("clave"));
  VOSTEL_ARG_INLINE(valor, c.args.text("valor"));
  return cmd_set_ajuste(*c.state, *clave, *valor);
}
Answer run_devices(Call& c) { return cmd_devices(*c.state); }
Answer run_filas_saltadas(Call& c) { return cmd_filas_saltadas(*c.state); }
Answer run_guardar_device(Call& c) {
  VOSTEL_ARG_INLINE(device, c.args.device("device"));
  return cmd_guardar_device(*c.state, *device);
}
Answer run_identidad(Call& c) { return cmd_identidad(*c.state); }
Answer run_decidir_confianza(Call& c) {
  VOSTEL_ARG_INLINE(device_id, c.args.text("deviceId"));
  VOSTEL_ARG_INLINE(fingerprint, c.args.text("fingerprint"));
  return cmd_decidir_confianza(*c.state, *device_id, *fingerprint);
}
Answer run_history(Call& c) {
  VOSTEL_ARG_INLINE(limite, c.args.opt_u32("limite"));
  // The macro has already handled a failed read, so limite-> reaches the optional inside the
  // result; when that is empty, 100 is passed.
  return cmd_history(*c.state, limite->value_or(100));
}
Answer run_olvidar_device(Call& c) {
  VOSTEL_ARG_INLINE(id, c.args.text("id"));
  return cmd_olvidar_device(c.state, *id);
}
Answer run_confiar(Call& c) {
  VOSTEL_ARG_INLINE(device_id, c.args.text("deviceId"));
  VOSTEL_ARG_INLINE(fingerprint, c.args.text("fingerprint"));
  return cmd_confiar(*c.state, *device_id, *fingerprint);
}
Answer run_monitores_locales(Call& c) { return monitores_locales(c.context.shell); }

// ---- task commands

rt::Task<Answer> run_conectar(CallPtr c) {
  // The reads stop at the first failure, so with several bad arguments the page gets the error of
  // the one that comes first here.
  VOSTEL_ARG(progreso, c->args.channel("progreso"));
  VOSTEL_ARG(device_id, c->args.text("deviceId"));
  VOSTEL_ARG(password, c->args.text("password"));
  VOSTEL_ARG(modo, c->args.opt_text("modo"));
  VOSTEL_ARG(codigo, c->args.opt_text("codigoUnico"));
  VOSTEL_ARG(solo, c->args.opt_bool("soloTerminal"));
  VOSTEL_ARG(cuadros, c->args.channel("cuadros"));
  std::optional<crypto::SecretString> code;
  // One star reaches the optional and two reach the string in it, so code stays empty when no
  // codigoUnico was given.
  if (*codigo) code.emplace(std::move(**codigo));
  ConnectArgs a{std::move(*progreso), std::move(*device_id), crypto::SecretString(std::move(*password)),
                std::move(*modo),     std::move(code),       *solo,
                std::move(*cuadros)};
  co_return co_await conectar(c->state, std::move(a));
}
rt::Task<Answer> run_verificar(CallPtr c) {
  VOSTEL_ARG(aceptar, c->args.boolean("aceptar"));
  VOSTEL_ARG(recordar, c->args.boolean("recordar"));
  VOSTEL_ARG(device_id, c->args.text("deviceId"));
  VOSTEL_ARG(fingerprint, c->args.text("fingerprint"));
  co_return co_await verificar(c->state, *aceptar, *recordar, std::move(*device_id), std::move(*fingerprint));
}
rt::Task<Answer> run_desconectar(CallPtr c) {
  VOSTEL_ARG(equipo, c->args.text("equipo"));
  co_return co_await desconectar(c->state, std::move(*equipo));
}
rt::Task<Answer> run_desplegar(CallPtr c) {
  VOSTEL_ARG(equipo, c->args.text("equipo"));
  VOSTEL_ARG(remoto, c->args.text("monitorRemoto"));
  VOSTEL_ARG(local, c->args.index("monitorLocal"));
  co_return co_await desplegar(c->context.shell, std::move(*equipo), std::move(*remoto), *local);
}
rt::Task<Answer> run_replegar(CallPtr c) {
  VOSTEL_ARG(equipo, c->args.text("equipo"));
  co_return co_await replegar(c->context.shell, c->state, std::move(*equipo));
}
rt::Task<Answer> run_suscribir_pantalla(CallPtr c) {
  VOSTEL_ARG(equipo, c->args.text("equipo"));
  VOSTEL_ARG(monitor, c->args.text("monitor"));
  VOSTEL_ARG(cuadros, c->args.channel("cuadros"));
  co_return co_await suscribir_pantalla(c->state, std::move(*equipo), std::move(*monitor), std::move(*cuadros));
}
rt::Task<Answer> run_despertar(CallPtr c) {
  VOSTEL_ARG(intermediario, c->args.text("intermediario"));
  VOSTEL_ARG(objetivo, c->args.text("objetivo"));
  VOSTEL_ARG(mac, c->args.text("mac"));
  VOSTEL_ARG(broadcast, c->args.opt_text("broadcast"));
  WakeArgs wake{std::move(*intermediario), std::move(*objetivo), std::move(*mac), std::move(*broadcast)};
  co_return co_await despertar(c->state, std::move(wake));
}

#undef VOSTEL_ARG
#undef VOSTEL_ARG_INLINE

// Inline runs the body on the caller's thread before dispatch returns. Task spawns it on the
// executor, with no order among tasks. Forward sends the call through the two stages of
// CommandOrder.
enum class Runs { Inline, Task, Forward };

// An argument that dispatch_args resolves to a channel before the body runs. An empty key marks an
// unused slot.
struct ChannelKey {
  std::string_view key;
  bool bytes;
};

// The body pointer has to match runs: inline_body for Inline, task_body for Task, neither for
// Forward. dispatch_args calls the matching pointer without checking it.
struct Entry {
  std::string_view name;
  Runs runs;
  Answer (*inline_body)(Call&) = nullptr;
  rt::Task<Answer> (*task_body)(CallPtr) = nullptr;
  std::array<ChannelKey, 2> channels{};
};

// The commands with a body here; every session command joins them as forwarded.
constexpr auto own_entries = std::to_array<Entry>({
    {"ajuste", Runs::Inline, run_ajuste},
    {"set_ajuste", Runs::Inline, run_set_ajuste},
    {"devices", Runs::Inline, run_devices},
    {"filas_saltadas", Runs::Inline, run_filas_saltadas},
    {"guardar_device", Runs::Inline, run_guardar_device},
    {"identidad", Runs::Inline, run_identidad},
    {"decidir_confianza", Runs::Inline, run_decidir_confianza},
    {"history", Runs::Inline, run_history},
    {"olvidar_device", Runs::Inline, run_olvidar_device},
    {"confiar", Runs::Inline, run_confiar},
    {"monitores_locales", Runs::Inline, run_monitores_locales},
    {"conectar", Runs::Task, nullptr, run_conectar, {{{"progreso", false}, {"cuadros", true}}}},
    {"verificar", Runs::Task, nullptr, run_verificar},
    {"desconectar", Runs::Task, nullptr, run_desconectar},
    {"desplegar", Runs::Task, nullptr, run_desplegar},
    {"replegar", Runs::Task, nullptr, run_replegar},
    {"suscribir_pantalla", Runs::Task, nullptr, run_suscribir_pantalla, {{{"cuadros", true}}}},
    {"despertar", Runs::Task, nullptr, run_despertar},
});

template <std::size_t... I>
constexpr auto with_forwarded(std::index_sequence<I...>) {
  std::array<Entry, own_entries.size() + sizeof...(I)> all{};
  std::copy(own_entries.begin(), own_entries.end(), all.begin());
  ((all[own_entries.size() + I] = Entry{vc::session_command_names[I], Runs::Forward}), ...);
  return all;
}

constexpr auto table = with_forwarded(std::make_index_sequence<std::variant_size_v<vc::SessionCommand>>{});

constexpr auto table_names() {
  std::array<std::string_view, table.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
  return names;
}

// The forwarded commands come only from the variant.
static_assert(std::none_of(own_entries.begin(), own_entries.end(), [](const Entry& e) { return e.runs == Runs::Forward; }));
// The 18 has to change together with own_entries.
static_assert(table.size() == std::variant_size_v<vc::SessionCommand> + 18,
              "18 commands with a body here, every other one forwarded");
// lookup stops at the first match, so the later of two rows with one name could never be reached.
static_assert(vc::names_distinct(table_names()), "two commands share a name");

const Entry* lookup(std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return &e;
  return nullptr;
}

// Turns a std::exception from the body into an error answer, so the page's call does not stay
// open. The reply is sent after the try block, at one place for both outcomes.
rt::Task<void> run_task(CallPtr call, rt::Task<Answer> (*body)(CallPtr)) {
  Answer a;
  try {
    a = co_await body(call);
  } catch (const std::exception&) {
    log::error("vostel_viewer::commands", "la orden falló", {{"orden", call->args.command()}});
    a = Answer::error("error interno al ejecutar " + call->args.command());
  }
  call->answer(a);
}

// Second stage of a forwarded command: in the lane of its device, after the earlier calls for it.
rt::Task<void> deliver(CallPtr call, std::string equipo, vc::SessionCommand command) {
  // A file that cannot be sent is the session's to report ("transferencia" with its motivo).
  if (auto handle = find_session(*call->state, equipo)) co_await vc::send_session_command(std::move(handle), std::move(command));
  // The answer is null when the send has finished and also when no session was found. The session
  // is looked up only when the lane reaches this job, so a command whose session closed while it
  // was queued is dropped without an error.
  call->answer(Answer::null());
}

// First stage: the arguments, read in call order, then the command joins its device's lane.
rt::Task<void> intake(CallPtr call) {
  auto equipo = call->args.text("equipo");
  if (!equipo) {
    call->answer(Answer::error(equipo.error().to_string()));
    co_return;
  }
  auto command = read_session_command(call->args);
  if (!command) {
    call->answer(Answer::error(command.error().to_string()));
    co_return;
  }
  auto& state = *call->state;
  // push takes the key by reference, while building the job moves the string out of *equipo. The
  // key therefore needs its own copy to still hold the device id.
  std::string key = *equipo;
  // The delivery is queued and not awaited, so a slow session does not keep the intake from
  // reading the next call.
  state.command_order->sessions->push(
      state.executor, key,
      [call, equipo = std::move(*equipo), command = std::move(*command)]() mutable {
        // drain calls a job once, so the captures can be moved into deliver's parameters, which
        // live in its coroutine frame.
        return deliver(call, std::move(equipo), std::move(command));
      });
}

Dispatched dispatch_args(const std::shared_ptr<AppState>& state, std::string_view name, CallArgs args,
                         CallContext context, Reply reply) {
  const Entry* entry = lookup(name);
  if (!entry) return Dispatched::NotHandled;
  auto call = std::make_shared<Call>(Call{state, std::move(args), std::move(context), std::move(reply)});
  // Done before the switch, since bodies such as run_conectar read these channels from the
  // arguments. Forwarded rows have two empty slots and skip this.
  for (const auto& ch : entry->channels)
    if (!ch.key.empty()) call->args.resolve_channel(ch.key, ch.bytes, call->context.channel);

  switch (entry->runs) {
    case Runs::Inline: {
      Answer a;
      try {
        a = entry->inline_body(*call);
      } catch (const std::exception&) {
        log::error("vostel_viewer::commands", "la orden falló", {{"orden", std::string(name)}});
        a = Answer::error("error interno al ejecutar " + std::string(name));
      }
      call->answer(a);
      break;
    }
    case Runs::Task:
      rt::spawn(state->executor, run_task(call, entry->task_body));
      break;
    case Runs::Forward:
      // The empty key is the same for every forwarded call, so they all share one intake lane
      // whatever their device.
      state->command_order->intake->push(state->executor, std::string(), [call]() { return intake(call); });
      break;
  }
  // Handled means that the name is known, not that the command succeeded. For Task and Forward the
  // reply may come after this return.
  return Dispatched::Handled;
}

}  // namespace

std::vector<std::string_view> command_names() {
  const auto names = table_names();
  // The views outlive the local array because they point at text with static storage.
  return {names.begin(), names.end()};
}

Dispatched dispatch(const std::shared_ptr<AppState>& state, std::string_view name, std::string_view args_json,
                    CallContext context, Reply reply) {
  // Checked before the arguments are parsed, so an unknown name costs no parsing and its reply is
  // never called.
  if (!lookup(name)) return Dispatched::NotHandled;
  return dispatch_args(state, name, CallArgs::from_text(std::string(name), args_json), std::move(context),
                       std::move(reply));
}

// Like dispatch, except that the arguments are built from the name alone, with no JSON text.
Dispatched dispatch_bytes(const std::shared_ptr<AppState>& state, std::string_view name, CallContext context,
                          Reply reply) {
  if (!lookup(name)) return Dispatched::NotHandled;
  return dispatch_args(state, name, CallArgs::from_bytes(std::string(name)), std::move(context), std::move(reply));
}

}  // namespace vostel::app_core
