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
  Executor strand;
  std::mutex m;
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::atomic<bool> finished{false};
  std::exception_ptr error;  // written before `finished` is set
  StopSource done_source;
  StopSignal done;
};

bool TaskHandle::finished() const { return s_ && s_->finished.load(std::memory_order_acquire); }

void TaskHandle::cancel() const {
  if (!s_ || finished()) return;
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
  auto slot = s->signal.slot();
  asio::co_spawn(s->strand, std::move(task), asio::bind_cancellation_slot(slot, [s](std::exception_ptr e) mutable {
                   s->error = std::move(e);
                   s->finished.store(true, std::memory_order_release);
                   s->done_source.fire();
                   // This runs inside the finishing coroutine, whose cancellation state lives in
                   // `s->signal`: let the state go only after the coroutine is gone.
                   auto strand = s->strand;
                   asio::post(strand, [keep = std::move(s)] {});
                 }));
  return TaskHandle(std::move(s));
}

}  // namespace vostel::rt
