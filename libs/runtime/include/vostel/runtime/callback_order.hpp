#pragma once
// GLib and GStreamer call our callbacks on their own threads, and they order those calls: a thread
// they start sees what was set up before, and the last call has ended before teardown goes on
// (set_state(NULL) joins the streaming threads, a closure's destroy notify runs once no invocation
// holds it). They do it with thread starts, atomic reference counts, futex locks and pool waits
// inside uninstrumented libraries, which a thread checker cannot see, so it takes the first read
// of a callback and every free after teardown for races. These marks state that order on a key
// (the object the callbacks are given): setup marks it ready, each callback marks its start and
// end, and teardown takes the marks once the library's guarantee holds. They cost nothing outside
// a ThreadSanitizer build, and a callback that really overlaps setup or teardown is still
// reported. Two callbacks on one key are not ordered with each other by these marks.

#if defined(__SANITIZE_THREAD__)
#define VOSTEL_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOSTEL_THREAD_CHECKER 1
#endif
#endif

#if defined(VOSTEL_THREAD_CHECKER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vostel::rt {

namespace detail {

// Setup's mark lives one byte past the key, so that callbacks taking it are not ordered with
// each other through the end marks on the key itself.
inline void* start_mark(const void* key) { return const_cast<char*>(static_cast<const char*>(key)) + 1; }

inline void mark_release([[maybe_unused]] void* addr) {
#if defined(VOSTEL_THREAD_CHECKER)
  __tsan_release(addr);
#endif
}

inline void mark_acquire([[maybe_unused]] void* addr) {
#if defined(VOSTEL_THREAD_CHECKER)
  __tsan_acquire(addr);
#endif
}

}  // namespace detail

// Call once what the callbacks use is set up, before the library may call them.
inline void callbacks_may_start(const void* key) { detail::mark_release(detail::start_mark(key)); }

// Call only where the library guarantees that no callback on `key` still runs.
inline void callbacks_stopped(const void* key) { detail::mark_acquire(const_cast<void*>(key)); }

// Marks the start and the end of the enclosing callback, whichever way it returns.
class CallbackScope {
public:
  explicit CallbackScope(const void* key) : key_(key) { detail::mark_acquire(detail::start_mark(key)); }
  ~CallbackScope() { detail::mark_release(const_cast<void*>(key_)); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

private:
  const void* key_;
};

}  // namespace vostel::rt
