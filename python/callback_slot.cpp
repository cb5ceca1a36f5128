#include "python/callback_slot.h"

#include <cstring>
#include <exception>
#include <utility>

#include "link/frame_dispatcher.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

// The slot whose callback the current thread is running, if any. Lets a
// device refuse calls that would join the delivery thread from itself.
thread_local const CallbackSlot* t_deliveringSlot = nullptr;

class DeliveryScope {
 public:
  explicit DeliveryScope(const CallbackSlot* slot) : previous_(t_deliveringSlot) { t_deliveringSlot = slot; }
  ~DeliveryScope() { t_deliveringSlot = previous_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const CallbackSlot* previous_;
};

// A thread that asks for the interpreter lock after finalisation began is
// stopped by CPython in the middle of our C++ frames; drop the notification
// instead.
bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void log_backend_exception(const char* text, nb::handle exception) noexcept {
  try {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")("rirevovozo.backend");
    nb::object message = nb::none();
    if (text != nullptr && *text != '\0') {
      // Replace undecodable bytes rather than lose the whole message.
      message = nb::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
      if (!message.is_valid()) throw nb::python_error();
    }
    // exc_info carries the original Python exception (and its traceback) when
    // there is one; a native error has none to show.
    nb::object excInfo = exception.is_valid() ? nb::borrow(exception) : nb::object(nb::bool_(false));
    logger.attr("exception")(message, "exc_info"_a = excInfo);
  } catch (...) {
    // Logging itself failed: there is nowhere left to report to.
  }
}

void run_batch_with_gil(const std::function<void()>& deliverBatch) {
  if (interpreterFinalizing()) {
    deliverBatch();
    return;
  }
  nb::gil_scoped_acquire gil;
  deliverBatch();
}

void CallbackSlot::store(nb::object callback) {
  nb::object previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(callback_, std::move(callback));
    hasCallback_.store(callback_.is_valid() && !callback_.is_none(), std::memory_order_release);
  }
  // `previous` is released here, outside the mutex.
}

nb::object CallbackSlot::take() {
  std::lock_guard lock(mutex_);
  hasCallback_.store(false, std::memory_order_release);
  return std::exchange(callback_, nb::object());
}

nb::object CallbackSlot::load() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

int CallbackSlot::traverse(visitproc visit, void* arg) const {
  std::lock_guard lock(mutex_);
  Py_VISIT(callback_.ptr());
  return 0;
}

bool CallbackSlot::deliveringOnThisThread() const noexcept { return t_deliveringSlot == this; }

void CallbackSlot::invoke(const std::function<nb::object()>& makeArgument) noexcept {
  if (interpreterFinalizing()) return;
  nb::gil_scoped_acquire gil;
  DeliveryScope scope(this);
  nb::object callback = load();
  if (!callback.is_valid() || callback.is_none()) return;
  try {
    callback(makeArgument());
  } catch (nb::python_error& error) {
    log_backend_exception(error.what(), error.value());
  } catch (const std::exception& error) {
    log_backend_exception(error.what(), nb::handle());
  } catch (...) {
    log_backend_exception(nullptr, nb::handle());
  }
}

void CallbackSlot::reportDrops(std::uint64_t totalDropped, const char* what, const char* counter) noexcept {
  if (dropsLogged_.exchange(true) || interpreterFinalizing()) return;
  nb::gil_scoped_acquire gil;
  try {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")("rirevovozo.backend");
    logger.attr("warning")(
        "the callback fell behind the adapter: %d %s(s) dropped so far (at most %d wait for the callback); later "
        "drops are only counted, see %s()",
        totalDropped, what, velmo::FrameDispatcher::kMaxQueuedFrames, counter);
  } catch (...) {
    // Logging itself failed: there is nowhere left to report to.
  }
}

}  // namespace rirevovozo
