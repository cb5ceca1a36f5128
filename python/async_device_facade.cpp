// AsyncDeviceFacade itself: lifetime, connection, the two callback slots and
// the response handler. The command methods live in
// async_device_facade_commands.cpp.
#include "python/async_device_facade.h"

#include <stdexcept>
#include <thread>

#include <nanobind/stl/string.h>

#include "protocol/frame.h"
#include "python/bindings.h"
#include "python/live_devices.h"
#include "python/notifications.h"
#include "sdk/notification.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

constexpr const char* kVersion = RIREVOVOZO_VERSION;

// A frame must carry more than the transaction id, command and a partial
// status to be worth handing on.
constexpr std::size_t kShortestDeliveredFrame = 6;

bool isNotification(std::span<const std::uint8_t> frame) { return velmo::frameTransactionId(frame) == 0; }

// Runs on the delivery thread: responses as the whole frame in bytes,
// notifications as the same objects the synchronous class hands out.
velmo::ResponseCallback makeDelivery(std::shared_ptr<CallbackSlot> responses,
                                     std::shared_ptr<CallbackSlot> notifications) {
  return [responses = std::move(responses), notifications = std::move(notifications)](const velmo::ByteBuffer& frame) {
    if (isNotification(frame)) {
      const velmo::Notification notification(velmo::classifyNotification(velmo::frameCommandId(frame)), frame);
      notifications->invoke([&] { return make_notification_object(notification); });
    } else {
      responses->invoke([&] { return nb::bytes(frame.data(), frame.size()); });
    }
  };
}

velmo::FrameDispatcher::DropHook makeDropReporter(std::shared_ptr<CallbackSlot> slot) {
  return [slot = std::move(slot)](std::uint64_t, std::uint64_t totalDropped) {
    slot->reportDrops(totalDropped, "frame", "get_dropped_frame_count");
  };
}

int asyncFacadeTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<AsyncDeviceFacade>(self)->traverse(visit, arg);
}

int asyncFacadeClear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<AsyncDeviceFacade>(self)->clearCallbacks();
  return 0;
}

// Lets the cycle collector break facade -> callback -> facade cycles.
PyType_Slot kAsyncFacadeSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(asyncFacadeTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(asyncFacadeClear)},
    {0, nullptr},
};

}  // namespace

AsyncDeviceFacade::AsyncDeviceFacade()
    : responseSlot_(std::make_shared<CallbackSlot>()),
      notificationSlot_(std::make_shared<CallbackSlot>()),
      dispatcher_(std::make_unique<velmo::FrameDispatcher>(makeDelivery(responseSlot_, notificationSlot_),
                                                           makeDropReporter(responseSlot_), run_batch_with_gil)),
      sdk_(std::make_unique<velmo::VelmoAsyncSDK>()) {
  // The reader thread only decides whether anyone wants the frame and queues
  // it; it never waits for Python. Frames nobody would receive are dropped
  // here, so a facade without callbacks costs no delivery.
  sdk_->onResponse([dispatcher = dispatcher_.get(), responses = responseSlot_,
                    notifications = notificationSlot_](const velmo::ByteBuffer& frame) {
    if (frame.size() < kShortestDeliveredFrame) return;
    const auto& wanted = isNotification(frame) ? notifications : responses;
    if (wanted->hasCallback()) dispatcher->post(frame);
  });
  add_live_device(this, [this] { return nb::find(this); });
}

AsyncDeviceFacade::~AsyncDeviceFacade() {
  // First, while the interpreter lock is still held: the exit hook must not
  // find a facade that is going away.
  remove_live_device(this);
  if (dispatcher_->onDeliveryThread()) {
    // The last reference went away inside one of our own callbacks, on the
    // delivery thread that closing must join. Let another thread close and
    // destroy the link (reader first, then the queue) once this delivery has
    // returned; the delivery keeps its share of the (now empty) slots.
    responseSlot_->take();
    notificationSlot_->take();
    std::thread([sdk = std::move(sdk_), dispatcher = std::move(dispatcher_)]() mutable {
      sdk.reset();
      dispatcher.reset();
    }).detach();
    return;
  }
  try {
    disconnectWithoutGil();
  } catch (...) {
    // Closing is best effort here; the SDK's destructor closes again.
  }
  responseSlot_->take();
  notificationSlot_->take();
  sdk_.reset();
  dispatcher_.reset();
}

bool AsyncDeviceFacade::connect(const std::string& devicePath) {
  return withoutGil([&] {
    const CallGate::PatientTurn turn(gate_);
    if (!dispatcher_->start()) return false;
    const bool opened = sdk_->connect(devicePath);
    if (!opened) dispatcher_->stop();
    return opened;
  });
}

bool AsyncDeviceFacade::connectSerial(const std::string& serial) {
  return withoutGil([&] {
    const CallGate::PatientTurn turn(gate_);
    if (!dispatcher_->start()) return false;
    const bool opened = sdk_->connectWithSerialNumber(serial);
    if (!opened) dispatcher_->stop();
    return opened;
  });
}

void AsyncDeviceFacade::disconnectWithoutGil() {
  withoutGil([&] {
    // Sends made meanwhile, from a callback that stopping the delivery waits
    // for among others, are turned away instead of waiting for this.
    const CallGate::Closing closing(gate_, [] {});
    sdk_->disconnect();
    dispatcher_->stop();
  });
}

void AsyncDeviceFacade::disconnect() {
  if (dispatcher_->onDeliveryThread()) {
    throw std::runtime_error(
        "disconnect() cannot be called from an AsyncDeviceFacade callback; it would wait for the thread "
        "that runs the callback. Disconnect from another thread once the callback has returned.");
  }
  // Cleared first, so frames still arriving while the link closes are dropped.
  notificationSlot_->store(nb::none());
  responseSlot_->store(nb::none());
  disconnectWithoutGil();
}

void AsyncDeviceFacade::onAsyncResponse(nb::object callback) { responseSlot_->store(std::move(callback)); }

void AsyncDeviceFacade::onNotification(nb::object callback) { notificationSlot_->store(std::move(callback)); }

int AsyncDeviceFacade::traverse(visitproc visit, void* arg) const {
  if (const int result = responseSlot_->traverse(visit, arg)) return result;
  return notificationSlot_->traverse(visit, arg);
}

void AsyncDeviceFacade::clearCallbacks() {
  responseSlot_->take();
  notificationSlot_->take();
}

AsyncDeviceFacadeClass bind_async_device_facade(nb::module_& m) {
  AsyncDeviceFacadeClass cls(m, "AsyncDeviceFacade", nb::type_slots(kAsyncFacadeSlots),
                             "Asynchronous access to one adapter: each command method sends one frame with the "
                             "caller's transaction id and returns the sending status (0 is SUCCESS) at once; "
                             "answers arrive at the on_async_response callback.");
  cls.def(nb::init<>(), "Create a facade; nothing is opened until connect().")
      .def("connect", &AsyncDeviceFacade::connect, "device_path"_a = "",
           "Open the adapter at this HID path, or the first supported adapter for an empty path. "
           "Returns whether it was opened.")
      .def("connect_serial", &AsyncDeviceFacade::connectSerial, "serial"_a,
           "Open the first adapter with this USB serial number. Returns whether it was opened.")
      .def("disconnect", &AsyncDeviceFacade::disconnect,
           "Clear both callbacks, then close the adapter. Must not be called from a callback.")
      .def(
          "get_version", [](const AsyncDeviceFacade&) { return kVersion; },
          "Version of this native layer (not of the adapter firmware).")
      .def("is_bulk_transport_available", &AsyncDeviceFacade::isBulkTransportAvailable,
           "Whether the adapter's bulk interface is open.")
      .def("get_dropped_frame_count", &AsyncDeviceFacade::droppedFrameCount,
           "Frames dropped so far: at most 1024 of them (4 MiB) wait for the callbacks, more are dropped (the "
           "first such drop is logged on 'rirevovozo.backend'); those still waiting at disconnect() are dropped "
           "too.")
      .def("on_async_response", &AsyncDeviceFacade::onAsyncResponse, "cb"_a.none(),
           "Call cb(frame) with each response (every frame whose transaction id is not 0, header included, as "
           "bytes), on a delivery thread of the facade, in arrival order; None stops delivery. Exceptions "
           "raised by cb are logged on 'rirevovozo.backend'.")
      .def("on_notification", &AsyncDeviceFacade::onNotification, "cb"_a.none(),
           "Call cb(notification) for each unsolicited adapter message (transaction id 0), on the same thread "
           "and in the same order as responses; None stops delivery.");
  return cls;
}

}  // namespace rirevovozo
