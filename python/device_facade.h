// DeviceFacade: the synchronous Python device class. It owns one VelmoSDK and
// the notification callback slot; each Python method converts its arguments,
// releases the interpreter lock around one blocking SDK call, takes it back
// and raises for a non-zero status.
//
// Errors: a non-zero status becomes VelmoStatusError (translated to the
// matching "rirevovozo.errors" class) named after the Python method; argument
// conversion errors raise before anything is sent; disconnect() from the
// facade's own notification callback raises RuntimeError.
// Threading: any Python thread may call any method. Methods are called with
// the interpreter lock held and release it while the SDK works; then they
// wait for their turn (CallGate), so calls from several threads run one after
// another and each gets its own answer. disconnect() from another thread
// first ends a call that is waiting (it raises DisconnectError), then closes
// the link and waits for a notification callback in progress to return.
// While it does, calls made from that callback (or from any thread) do not
// wait for it: they raise DisconnectError at once, so a callback that sleeps
// and then calls the device never holds a disconnect up for more than its
// own run. Notifications are delivered to the Python callback on the SDK's
// delivery thread, in order; the callback may call any method of the facade
// except disconnect(). Live facades are disconnected by an exit hook before
// the interpreter finalises.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/byte_buffer.h"
#include "protocol/status_code.h"
#include "python/call_gate.h"
#include "python/gil.h"
#include "python/notifications.h"
#include "python/status_errors.h"
#include "sdk/velmo_sdk.h"

namespace rirevovozo {

class DeviceFacade {
 public:
  // Builds the SDK (no USB access yet) and installs the notification forwarder.
  explicit DeviceFacade(std::int32_t timeoutMs);
  // Disconnects with the interpreter lock released, then drops the callback.
  ~DeviceFacade();
  DeviceFacade(const DeviceFacade&) = delete;
  DeviceFacade& operator=(const DeviceFacade&) = delete;

  velmo::VelmoSDK& sdk() noexcept { return *sdk_; }

  // Runs `call(sdk)` without the interpreter lock and in its turn, and
  // raises for the status it returns, naming `operation` (DisconnectError
  // when a disconnect is under way). Blocks while another thread's call runs
  // and for the duration of the SDK call.
  template <typename Call>
  void run(std::string_view operation, Call&& call) {
    const velmo::StatusCode status = withoutGil([&] {
      const CallGate::Turn turn(gate_);
      return turn ? std::forward<Call>(call)(*sdk_) : velmo::StatusCode::SDK_ERROR_DISCONNECT;
    });
    raise_for_status(status, operation);
  }

  // Open / close the adapter; blocking, with the interpreter lock released.
  bool connect(const std::string& devicePath);
  bool connectSerial(const std::string& serial);
  // Throws std::runtime_error when called from this facade's own callback,
  // which runs on the reader thread that disconnecting would have to join.
  void disconnect();

  // Needs the interpreter lock; does not block.
  void onNotification(nanobind::object callback);
  // Shows every frame sent and received (with `payloads`, every bulk payload
  // too) to `observer` (None: to nobody); see make_frame_forwarder. Needs the
  // interpreter lock; does not block.
  void observeFrames(nanobind::object observer, bool payloads);
  int traverse(visitproc visit, void* arg) const;
  void clearCallback();

 private:
  // Ends a waiting call, then disconnects with the gate closed; the
  // interpreter lock is released throughout (joining threads that may need it).
  void disconnectWithoutGil();
  // True inside this facade's notification callback or frame observer.
  bool callingBackOnThisThread() const noexcept;

  std::unique_ptr<velmo::VelmoSDK> sdk_;
  std::shared_ptr<CallbackSlot> slot_;
  std::shared_ptr<CallbackSlot> frameSlot_;
  // One SDK call at a time (the SDK waits for one answer at a time), and
  // none queued behind a disconnect.
  CallGate gate_;
};

using DeviceFacadeClass = nanobind::class_<DeviceFacade>;

// Copies Python bytes into a buffer owned by the call, before the interpreter
// lock is released.
inline velmo::ByteBuffer copyBytes(const nanobind::bytes& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
  return velmo::ByteBuffer(data, data + bytes.size());
}

inline nanobind::bytes toBytes(std::span<const std::uint8_t> buffer) {
  return nanobind::bytes(buffer.data(), buffer.size());
}

namespace detail {

template <typename Body, typename Result, typename... Args>
auto nameOperation(const char* name, Body body, Result (Body::*)(DeviceFacade&, std::string_view, Args...) const) {
  return [name, body](DeviceFacade& self, Args... args) -> Result {
    return body(self, name, std::forward<Args>(args)...);
  };
}

}  // namespace detail

// Defines the Python method `name` by hand, for the few commands that
// defSync (sync_command.h) does not cover. `body` takes the facade, the
// operation name (always equal to `name`, for raise_for_status) and the
// Python arguments; `extra` are nanobind annotations (argument names,
// docstring).
template <typename Body, typename... Extra>
void defCommand(DeviceFacadeClass& cls, const char* name, Body body, const Extra&... extra) {
  cls.def(name, detail::nameOperation(name, body, &Body::operator()), extra...);
}

}  // namespace rirevovozo
