#include "vostel/runtime/runtime.hpp"

#include <algorithm>
#include <map>

namespace vostel::rt {

namespace asio = boost::asio;

namespace {
thread_local bool t_worker = false;
}

#if defined(__SANITIZE_THREAD__)
// g++ 12's ThreadSanitizer ignores atomic_thread_fence, so Asio's reference count on a heap-held
// executor (release decrement, then an acquire fence) shows up as a race at the final delete.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif

struct StopHook::Registry {
  std::mutex m;
  bool stopped = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;

  // Each hook runs outside the lock: stopping a stack may drop the last owner of what registered it,
  // whose handle then withdraws itself.
  void run_all() {
    std::map<std::uint64_t, std::function<void()>> taken;
    {
      std::lock_guard lock(m);
      stopped = true;
      taken.swap(hooks);
    }
    for (auto& [_, stop] : taken) stop();
  }
};

namespace {

class StopHooks : public asio::execution_context::service {
public:
  static asio::execution_context::id id;
  explicit StopHooks(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  const std::shared_ptr<StopHook::Registry> registry = std::make_shared<StopHook::Registry>();
};

asio::execution_context::id StopHooks::id;

}  // namespace

StopHook::StopHook(StopHook&& o) noexcept : registry_(std::move(o.registry_)), id_(std::exchange(o.id_, 0)) {}

StopHook& StopHook::operator=(StopHook&& o) noexcept {
  if (this != &o) {
    withdraw();
    registry_ = std::move(o.registry_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

StopHook::~StopHook() { withdraw(); }

void StopHook::withdraw() {
  if (!id_) return;
  if (auto r = registry_.lock()) {
    std::lock_guard lock(r->m);
    r->hooks.erase(id_);
  }
  id_ = 0;
  registry_.reset();
}

StopHook on_runtime_stop(const Executor& ex, std::function<void()> stop) {
  auto& ctx = asio::query(ex, asio::execution::context);
  auto registry = asio::use_service<StopHooks>(ctx).registry;
  std::lock_guard lock(registry->m);
  if (registry->stopped) return {};
  const std::uint64_t id = ++registry->next;
  registry->hooks.emplace(id, std::move(stop));
  return StopHook(registry, id);
}

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(threads ? threads : std::max(2u, std::thread::hardware_concurrency()))),
      work_(io_.get_executor()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      t_worker = true;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker down; keep serving.
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  // Nothing of the context is gone yet: the threads that could still post into it stop here.
  asio::use_service<StopHooks>(io_).registry->run_all();
}

Executor Runtime::executor() { return io_.get_executor(); }

Executor make_task_strand(const Executor& ex) {
  // A strand over the concrete executor fits in any_io_executor's inline storage; a strand over the
  // type-erased one is heap-held and reference counted with a fence that ThreadSanitizer misreads.
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

bool Runtime::on_worker_thread() { return t_worker; }

struct TaskHandle::State {
  std::mutex m;
  Executor strand;  // under m; dropped once the task is gone, so a handle may outlive its Runtime
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::atomic<bool> finished{false};
  std::exception_ptr error;  // written before `finished` is set
  StopSource done_source;
  StopSignal done;

  void finish(std::exception_ptr e) {
    error = std::move(e);
    finished.store(true, std::memory_order_release);
    done_source.fire();
  }

  void drop_strand() {
    std::lock_guard lock(m);
    strand = Executor();
  }
};

namespace {

// Lets go of the task's state once the coroutine is gone; whether it runs or is destroyed unrun
// (the runtime shutting down), the state stops referring to the strand.
struct ReleaseState {
  std::shared_ptr<TaskHandle::State> s;
  ReleaseState(std::shared_ptr<TaskHandle::State> st) : s(std::move(st)) {}
  ReleaseState(ReleaseState&&) = default;
  ~ReleaseState() {
    if (s) s->drop_strand();
  }
  void operator()() {}
};

// The task's completion handler. It carries the cancellation slot itself rather than through
// bind_cancellation_slot: with no associated executor, co_spawn's handler in the slot keeps no copy
// of the strand, which must not outlive the runtime.
struct FinishTask {
  std::shared_ptr<TaskHandle::State> s;
  asio::cancellation_slot slot;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  FinishTask(std::shared_ptr<TaskHandle::State> st) : s(std::move(st)), slot(s->signal.slot()) {}
  FinishTask(FinishTask&&) = default;
  ~FinishTask() {
    if (!s) return;
    // Destroyed unrun: the runtime went away with the task suspended.
    s->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    s->drop_strand();
  }
  void operator()(std::exception_ptr e) {
    s->finish(std::move(e));
    // This runs inside the finishing coroutine, whose cancellation state hangs off `s->signal`:
    // the state may go only after the coroutine is gone.
    Executor strand;
    {
      std::lock_guard lock(s->m);
      strand = s->strand;
    }
    asio::post(strand, ReleaseState(std::move(s)));
  }
};

}  // namespace

bool TaskHandle::finished() const { return s_ && s_->finished.load(std::memory_order_acquire); }

void TaskHandle::cancel() const {
  if (!s_ || finished()) return;
  std::lock_guard lock(s_->m);
  if (!s_->strand) return;
  asio::post(s_->strand, [s = s_] {
    if (!s->finished.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> TaskHandle::join() const {
  if (!s_) co_return;
  auto done = s_->done;
  co_await done.wait();
}

std::exception_ptr TaskHandle::error() const {
  if (!finished()) return nullptr;
  return s_->error;
}

TaskHandle spawn(Executor ex, Task<void> task) {
  auto s = std::make_shared<TaskHandle::State>();
  s->strand = make_task_strand(ex);
  std::tie(s->done_source, s->done) = make_stop();
  auto strand = s->strand;
  asio::co_spawn(strand, std::move(task), FinishTask(s));
  return TaskHandle(std::move(s));
}

}  // namespace vostel::rt
