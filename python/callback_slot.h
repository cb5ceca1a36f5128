// A Python callback held by a device object, and the one way native threads
// call it: with the interpreter lock taken, errors logged on the Python
// logger "rirevovozo.backend" (never thrown back into the SDK), and the slot
// remembering which thread is inside it so that a callback calling back into
// its own device can be told apart.
// Errors: invoke() and the logging bridge never throw; whatever the callback
// (or building its argument) raises is logged and delivery goes on.
// Threading: invoke() and reportDrops() run on a native delivery thread and
// take the interpreter lock themselves; hasCallback() may be asked from any
// thread without it; every other member function is called with the
// interpreter lock held. Lock order is always interpreter lock, then the slot
// mutex, and the mutex is never held while Python code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include <Python.h>
#include <nanobind/nanobind.h>

namespace rirevovozo {

// Writes `text` through logging.getLogger("rirevovozo.backend").exception,
// attaching `exception` (may be null) as the record's exc_info. Never throws.
// Needs the interpreter lock.
void log_backend_exception(const char* text, nanobind::handle exception) noexcept;

// The scope a delivery thread runs a batch of callbacks in: the interpreter
// lock taken once for the whole batch, not once per callback, so that a busy
// interpreter (another thread computing) costs one switch interval per batch
// instead of one per notification. Runs the batch without the lock once the
// interpreter is finalising (invoke() then drops each item). Never throws
// beyond what `deliverBatch` throws.
void run_batch_with_gil(const std::function<void()>& deliverBatch);

// One callback slot: a strong reference to a Python object, or empty.
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Replaces the callback (None switches delivery off); the previous object
  // is released after the mutex is dropped, since that may run Python code.
  void store(nanobind::object callback);
  // Removes and returns the callback, leaving the slot empty.
  nanobind::object take();
  // Whether a callback other than None is stored. Any thread; needs no lock.
  bool hasCallback() const noexcept { return hasCallback_.load(std::memory_order_acquire); }
  // Reports the held object to the cycle collector.
  int traverse(visitproc visit, void* arg) const;

  // Calls the stored callback (if any, and not None) with the object that
  // `makeArgument` builds. Takes the interpreter lock; blocks while the
  // callback runs. Does nothing once the interpreter is finalising. Never
  // throws.
  void invoke(const std::function<nanobind::object()>& makeArgument) noexcept;
  // True on the thread that is inside invoke() of this slot, i.e. when
  // called from its own callback.
  bool deliveringOnThisThread() const noexcept;

  // Frames for this callback were dropped because it fell behind: the first
  // time, logs a warning on "rirevovozo.backend" (later drops are only
  // counted). Runs on the delivery thread; takes the interpreter lock.
  // Never throws.
  // `what` names one dropped item ("notification"), `counter` the method
  // that counts them.
  void reportDrops(std::uint64_t totalDropped, const char* what, const char* counter) noexcept;

 private:
  nanobind::object load() const;

  mutable std::mutex mutex_;
  nanobind::object callback_;
  // Mirrors "callback_ is set and not None" for the reader thread.
  std::atomic<bool> hasCallback_{false};
  std::atomic<bool> dropsLogged_{false};
};

}  // namespace rirevovozo
