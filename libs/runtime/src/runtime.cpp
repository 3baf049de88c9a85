#include "vostel/runtime/runtime.hpp"

#include <algorithm>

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
