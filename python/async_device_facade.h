// AsyncDeviceFacade: the asynchronous Python device class. Each command
// method sends one frame through VelmoAsyncSDK with the caller's transaction
// id and returns the sending status as an int at once; answers reach the
// Python callbacks later, raw (responses) or as notification objects (frames
// with id 0).
//
// Errors: command methods never raise for a status, they return it; argument
// conversion errors (TypeError, or the dictionary errors of the I3C target
// conversion) raise before anything is sent. disconnect() from one of the
// facade's own callbacks raises RuntimeError. Exceptions raised by a callback
// are logged on "rirevovozo.backend" and delivery goes on.
// Threading: any Python thread may call any method; methods release the
// interpreter lock while the SDK works and wait for their turn (CallGate), so
// each frame leaves whole. While disconnect() closes the link and waits for a
// callback in progress, commands sent meanwhile (from that callback or any
// thread) return SDK_ERROR_DISCONNECT at once instead of waiting for it. The reader thread only filters and queues
// frames; both callbacks run one at a time, in arrival order, on the facade's own delivery thread, so a slow callback
// never stops the reader. A callback may send commands and store callbacks, but not disconnect. Live facades are
// disconnected by an exit hook before the interpreter finalises.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <Python.h>
#include <nanobind/nanobind.h>

#include "link/frame_dispatcher.h"
#include "protocol/velmo_async_sdk.h"
#include "python/call_gate.h"
#include "python/callback_slot.h"
#include "python/gil.h"

namespace rirevovozo {

class AsyncDeviceFacade {
 public:
  // Builds the SDK (no USB access yet), its delivery queue and the response
  // handler.
  AsyncDeviceFacade();
  // Disconnects with the interpreter lock released, then drops the callbacks.
  ~AsyncDeviceFacade();
  AsyncDeviceFacade(const AsyncDeviceFacade&) = delete;
  AsyncDeviceFacade& operator=(const AsyncDeviceFacade&) = delete;

  // Runs `call(sdk)` without the interpreter lock and in its turn; returns
  // its status as a Python-facing int (SDK_ERROR_DISCONNECT while a
  // disconnect is under way). Blocks only for the HID writes of one frame
  // (and while another thread sends).
  template <typename Call>
  int send(Call&& call) {
    const velmo::StatusCode status = withoutGil([&] {
      const CallGate::Turn turn(gate_);
      return turn ? std::forward<Call>(call)(*sdk_) : velmo::StatusCode::SDK_ERROR_DISCONNECT;
    });
    return static_cast<int>(status);
  }

  // Open the adapter; blocking, with the interpreter lock released. Starts
  // the delivery thread. Returns whether the adapter was opened.
  bool connect(const std::string& devicePath);
  bool connectSerial(const std::string& serial);
  // Clears both callbacks, then closes the adapter and ends delivery (frames
  // still queued are dropped). Throws std::runtime_error when called from one
  // of this facade's callbacks, whose thread closing would have to join.
  void disconnect();

  bool isBulkTransportAvailable() const { return sdk_->isBulkTransportAvailable(); }
  // Frames dropped because the callbacks fell behind (or were still queued
  // at disconnect). Non-blocking.
  std::uint64_t droppedFrameCount() const { return dispatcher_->droppedCount(); }

  // Need the interpreter lock; do not block.
  void onAsyncResponse(nanobind::object callback);
  void onNotification(nanobind::object callback);
  int traverse(visitproc visit, void* arg) const;
  void clearCallbacks();

 private:
  void disconnectWithoutGil();
  bool connectWith(bool opened);

  std::shared_ptr<CallbackSlot> responseSlot_;
  std::shared_ptr<CallbackSlot> notificationSlot_;
  // Declared before the SDK so it outlives the reader thread that posts to it.
  std::unique_ptr<velmo::FrameDispatcher> dispatcher_;
  std::unique_ptr<velmo::VelmoAsyncSDK> sdk_;
  // One frame at a time goes out, connect/disconnect never overlap a send,
  // and no send queues behind a disconnect.
  CallGate gate_;
};

using AsyncDeviceFacadeClass = nanobind::class_<AsyncDeviceFacade>;

}  // namespace rirevovozo
