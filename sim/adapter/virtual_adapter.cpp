/*
 * Emulates the adapter on the virtual USB layer. plug() registers a device with a HID interface
 * and an optional bulk interface and installs the layer callbacks. onOutputReport joins HID
 * packets into frames, and handleFrame runs each frame through the firmware, applies any queued
 * fault, and sends the answer at once or hands it to schedule(). With usb_timing set, answerDelay
 * moves one answerFree_ timeline forward, so requests are answered one after another on
 * (micro)frame boundaries. mutex_ guards firmware and device state, sendMutex_ keeps one outbox's
 * reports together, and workerMutex_ guards the time-sorted queue that a lazily started worker
 * thread drains.
 */
#include "sim/adapter/virtual_adapter.h"

#include <algorithm>

namespace vadapter {

namespace {

constexpr std::uint16_t kVendorId = 0x1209;
// Product ids of the two models: 64-byte and 1024-byte HID reports.
constexpr std::uint16_t kProductId64 = 0x0001;
constexpr std::uint16_t kProductId1024 = 0x0002;
// How long one input report waits for room in the host's queue.
constexpr int kPaceWaitMs = 1000;
// A reset or boot-mode request: the adapter drops off the bus and comes
// back this much later.
constexpr std::chrono::milliseconds kRestartDelay{50};
// Maximum packet size of both bulk endpoints that plug() adds.
constexpr std::uint16_t kBulkPacketSize = 512;
// HID transfer packets carry two header bytes.
constexpr std::size_t kPacketHeader = 2;
// Bulk bytes per (micro)frame in practice: 19 packets of 64 bytes at full
// speed, 13 of 512 at high speed.
constexpr std::size_t kFullSpeedBulkPerFrame = 19 * 64;
constexpr std::size_t kHighSpeedBulkPerFrame = 13 * 512;

// Each byte becomes one wide character without any decoding, so only ASCII text keeps its meaning.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// usbFrame_ is 1 ms at full speed, 125 us at high speed and 0 otherwise, and 0 turns the whole
// timing model off. answerFree_ starts at epoch_, so the first request is never held back by an
// earlier answer.
VirtualAdapter::VirtualAdapter(const SceneSpec& scene, std::string path)
    : path_(std::move(path)),
      firmware_(scene),
      framing_(scene.reportSize),
      usbFrame_(scene.usbTiming == UsbTiming::FullSpeed   ? std::chrono::nanoseconds(1'000'000)
                : scene.usbTiming == UsbTiming::HighSpeed ? std::chrono::nanoseconds(125'000)
                                                          : std::chrono::nanoseconds(0)),
      epoch_(std::chrono::steady_clock::now()),
      answerFree_(epoch_) {
  stats_.usbFrameNs = static_cast<std::uint64_t>(usbFrame_.count());
  // Plugged last, because plug() reads firmware_ and installs callbacks that may run on this
  // object at once.
  plug();
}

// Stops the worker before unplugging. stopping_ is set under workerMutex_ so the loop sees it
// after any wait, and the join keeps scheduled sends from touching a destroyed object. Entries
// still queued are dropped unsent.
VirtualAdapter::~VirtualAdapter() {
  {
    std::lock_guard lock(workerMutex_);
    stopping_ = true;
  }
  workerWake_.notify_all();
  if (worker_.joinable()) worker_.join();
  unplug();
}

// Reads the scene under the lock but registers with the layer outside it. The wide strings must
// outlive vusb_add_device because spec holds their c_str pointers. If the add fails (id 0),
// device_ is left unchanged.
void VirtualAdapter::plug() {
  SceneSpec scene;
  {
    std::lock_guard lock(mutex_);
    scene = firmware_.scene();
  }
  const std::wstring manufacturer = widen(scene.strings[0]);
  const std::wstring product = widen(scene.strings[1]);
  const std::wstring serial = widen(scene.strings[2]);
  vusb_device_spec spec;
  vusb_device_spec_init(&spec);
  spec.vendor_id = kVendorId;
  // Any report size other than 64 gets the product id of the 1024-byte model.
  spec.product_id = scene.reportSize == 64 ? kProductId64 : kProductId1024;
  spec.path = path_.c_str();
  spec.manufacturer = manufacturer.c_str();
  spec.product = product.c_str();
  spec.serial_number = serial.c_str();
  spec.report_size = scene.reportSize;
  const vusb_device_id id = vusb_add_device(&spec);
  if (id == 0) return;
  // HID interface 0, and the vendor interface with the bulk pipe.
  vusb_add_interface(id, 0, 0, 0x03);
  // Interrupt IN and OUT endpoints, each sized to one report.
  vusb_add_endpoint(id, 0x81, 0x03, static_cast<std::uint16_t>(scene.reportSize));
  vusb_add_endpoint(id, 0x01, 0x03, static_cast<std::uint16_t>(scene.reportSize));
  if (scene.bulk) {
    vusb_add_interface(id, 1, 0, 0xFF);
    vusb_add_endpoint(id, 0x82, 0x02, kBulkPacketSize);
    vusb_add_endpoint(id, 0x02, 0x02, kBulkPacketSize);
  }
  {
    std::lock_guard lock(mutex_);
    device_ = id;
    // A new device starts with an empty reassembly buffer, so packets of a half-joined frame from
    // the old device are discarded.
    inbound_ = {};
  }
  // Handlers are installed only after device_ holds the new id, so their device check accepts it
  // from the first report.
  vusb_set_output_handler(id, &VirtualAdapter::onOutputReport, this);
  vusb_set_bulk_out_handler(id, &VirtualAdapter::onBulkOut, this);
}

// Asks for the length first with a null buffer, then fills a buffer one byte larger for the
// terminator and trims it. Falls back to the plug path when there is no device or the layer
// reports no path.
std::string VirtualAdapter::hidPath() const {
  const vusb_device_id id = deviceId();
  if (id == 0) return path_;
  const std::size_t length = vusb_device_path(id, nullptr, 0);
  if (length == 0) return path_;
  std::string hid(length + 1, '\0');
  vusb_device_path(id, hid.data(), hid.size());
  hid.resize(length);
  return hid;
}

vusb_device_id VirtualAdapter::deviceId() const {
  std::lock_guard lock(mutex_);
  return device_;
}

// Ceiling division over the payload of one report. With 64-byte reports each carries 62 bytes: 130
// bytes take 3 reports, and 0 bytes still take 1.
std::size_t VirtualAdapter::reports(std::size_t bytes) const {
  const std::size_t perReport = firmware_.reportSize() - kPacketHeader;
  return std::max<std::size_t>(1, (bytes + perReport - 1) / perReport);
}

std::chrono::nanoseconds VirtualAdapter::answerDelay(const Outbox& out, std::chrono::steady_clock::time_point received,
                                                     std::size_t requestBytes) {
  using std::chrono::nanoseconds;
  // Bus time is summed even with timing off, so the stats show it either way.
  stats_.busTimeNs += static_cast<std::uint64_t>(out.busTime.count());
  if (usbFrame_.count() == 0 || (out.frames.empty() && out.bulkIn.empty())) return nanoseconds(0);
  // The adapter takes one request at a time: this one starts once the last
  // answer is out. Its answer can leave on the next (micro)frame at the
  // earliest, each further report of the request and of the answer takes
  // one more, and the bus transfer and bulk data take their time.
  const auto start = std::max(received, answerFree_);
  // Index of the first frame boundary after start. For example, start 2.3 ms after epoch_ with 1
  // ms frames gives 2 + 1 = 3.
  const auto frames = (start - epoch_) / usbFrame_ + 1;
  // The first report of the request and the first report of the answer ride the base frame, so
  // only the extra reports add frames. Example at 62 bytes per report: a 130-byte request (3
  // reports) with one 70-byte answer (2 reports) gives 2 + 2 - 1 = 3 extra frames.
  std::size_t extraReports = requestBytes != 0 ? reports(requestBytes) - 1 : 0;
  for (const ByteBuffer& frame : out.frames) extraReports += reports(frame.size());
  if (!out.frames.empty()) extraReports -= 1;
  const std::size_t bulkPerFrame =
      usbFrame_ == nanoseconds(1'000'000) ? kFullSpeedBulkPerFrame : kHighSpeedBulkPerFrame;
  // Bulk time in proportion to bytes: 2432 bytes at full speed (1216 per frame) add 2 ms.
  const auto bulk = usbFrame_ * static_cast<std::int64_t>(out.bulkIn.size()) / static_cast<std::int64_t>(bulkPerFrame);
  const auto answerAt = epoch_ + usbFrame_ * (frames + static_cast<std::int64_t>(extraReports)) + out.busTime + bulk;
  // Later requests queue behind this answer, because the next call starts no earlier than
  // answerFree_.
  answerFree_ = answerAt;
  stats_.modelledNs += static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(answerAt - received).count());
  // The modelled time may already have passed; the result is clamped to 0 so the caller sends at
  // once.
  return std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(answerAt - std::chrono::steady_clock::now()));
}

// Layer callback for one HID output report. Packets are joined under mutex_, and only a completed
// frame is taken out; it is handled after the lock is released, because handleFrame takes mutex_
// itself. Reports from a stale device id are ignored.
void VirtualAdapter::onOutputReport(void* context, vusb_device_id device, const std::uint8_t* report,
                                    std::size_t length, std::size_t) {
  auto* self = static_cast<VirtualAdapter*>(context);
  ByteBuffer frame;
  {
    std::lock_guard lock(self->mutex_);
    if (device != self->device_) return;
    if (!self->framing_.receiveUsbInTransferPackets(self->inbound_, {report, length})) return;
    frame = std::move(self->inbound_.bytes);
    // A moved-from vector has unspecified contents; clearing it makes sure the next frame starts
    // empty.
    self->inbound_.bytes.clear();
  }
  self->handleFrame(frame);
}

// Bulk OUT data goes to the firmware whole, without HID framing.
void VirtualAdapter::onBulkOut(void* context, vusb_device_id device, const std::uint8_t* data, std::size_t length) {
  auto* self = static_cast<VirtualAdapter*>(context);
  const auto received = std::chrono::steady_clock::now();
  Outbox out;
  std::chrono::nanoseconds delay{0};
  {
    std::lock_guard lock(self->mutex_);
    if (device != self->device_) return;
    out = self->firmware_.bulkOut({data, length});
    // The data came over the bulk pipe; its time counts like bulk IN data.
    if (!out.frames.empty() && self->usbFrame_.count() != 0) {
      const std::size_t perFrame =
          self->usbFrame_ == std::chrono::nanoseconds(1'000'000) ? kFullSpeedBulkPerFrame : kHighSpeedBulkPerFrame;
      self->answerFree_ = std::max(self->answerFree_, received) +
                          self->usbFrame_ * static_cast<std::int64_t>(length) / static_cast<std::int64_t>(perFrame);
    }
    delay = self->answerDelay(out, received, 0);
  }
  // The bytes were consumed; the layer's record of them is not needed.
  vusb_bulk_out_clear(device);
  // A zero delay, which includes timing off, sends on the layer's callback thread.
  if (delay.count() > 0) {
    self->schedule(delay, std::move(out));
  } else {
    self->send(out, device);
  }
}

// Faults are checked in the order they were added, and the first whose command is 0 or equal to
// the given command wins. Positive counts are used up and the entry is erased when its count
// reaches 0; negative counts never change. The return right after the erase keeps the invalidated
// iterator from being used.
std::optional<Fault> VirtualAdapter::takeFault(CommandId command) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != 0 && it->command != command) continue;
    const Fault fault = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    ++stats_.faultsApplied;
    return fault;
  }
  return std::nullopt;
}

// Runs on the writer's thread. Under mutex_ it picks a fault, runs the firmware and computes the
// delay; all sending happens after the lock is released.
void VirtualAdapter::handleFrame(std::span<const std::uint8_t> frame) {
  const auto received = std::chrono::steady_clock::now();
  Outbox out;
  std::optional<Fault> fault;
  vusb_device_id device = 0;
  std::chrono::nanoseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    device = device_;
    ++stats_.framesReceived;
    // Frames shorter than 4 bytes have no command id to match, so no fault applies to them.
    if (frame.size() >= 4) fault = takeFault(velmo::frameCommandId(frame));
    // NoAnswer returns before the firmware runs, so the command has no effect at all.
    if (fault && fault->kind == FaultKind::NoAnswer) return;
    // Unplug also skips the firmware and leaves out empty.
    if (!fault || fault->kind != FaultKind::Unplug) out = firmware_.process(frame);
    if (!out.frames.empty()) ++stats_.framesAnswered;
    // A reset answer gets no modelled delay and leaves answerFree_ untouched.
    if (!out.reenumerate) delay = answerDelay(out, received, frame.size());
  }
  if (fault) {
    switch (fault->kind) {
      case FaultKind::Unplug:
        unplug();
        return;
      case FaultKind::Late:
        // Late adds its milliseconds on top of any modelled delay, and the worker sends the
        // answer.
        schedule(delay + std::chrono::milliseconds(fault->value), std::move(out));
        return;
      case FaultKind::Status:
        if (!out.frames.empty() && frame.size() >= 4) {
          // Only the first frame is replaced, by a bare status frame carrying the request's
          // transaction and command ids; any further frames still go out.
          out.frames.front() = makeFrame(velmo::frameTransactionId(frame), velmo::frameCommandId(frame),
                                         static_cast<StatusCode>(fault->value), {});
        }
        break;
      case FaultKind::Short:
        if (!out.frames.empty())
          out.frames.front().resize(std::min<std::size_t>(fault->value, out.frames.front().size()));
        break;
      case FaultKind::Malformed:
        if (!out.frames.empty()) {
          // The malformed packet goes out at once, before any remaining frames, in place of the
          // first frame.
          out.frames.erase(out.frames.begin());
          sendMalformed(device);
        }
        break;
      case FaultKind::NoAnswer:
        break;
    }
  }
  // The answer to a reset goes out at once, and then an outbox that only asks for a restart makes
  // the worker replace the device kRestartDelay later.
  if (out.reenumerate) {
    out.reenumerate = false;
    send(out, device);
    Outbox restart;
    restart.reenumerate = true;
    schedule(kRestartDelay, std::move(restart));
    return;
  }
  if (delay.count() > 0) {
    schedule(delay, std::move(out));
    return;
  }
  send(out, device);
}

// Device 0 means the adapter is unplugged or restarting, and nothing is sent. Bulk data and every
// frame of one outbox go out under a single hold of sendMutex_.
void VirtualAdapter::send(const Outbox& out, vusb_device_id device) {
  if (device == 0) return;
  std::lock_guard lock(sendMutex_);
  // Bulk IN data is in place before the answer that announces it.
  if (!out.bulkIn.empty()) vusb_bulk_in_queue(device, out.bulkIn.data(), out.bulkIn.size());
  for (const ByteBuffer& frame : out.frames) sendFrame(frame, device);
}

// Splits the frame into report-sized packets and queues each one, waiting for room; when a queue
// call fails, the remaining packets of the frame are not sent.
void VirtualAdapter::sendFrame(std::span<const std::uint8_t> frame, vusb_device_id device) {
  std::vector<ByteBuffer> packets;
  if (frame.empty()) {
    // An empty frame still needs one packet (first and last, length 0).
    packets.push_back({0x03, 0x00});
  } else {
    framing_.createUsbOutTransferPackets(packets, frame);
  }
  for (const ByteBuffer& packet : packets) {
    if (vusb_queue_input_report_paced(device, packet.data(), packet.size(), kPaceWaitMs) != 0) return;
  }
}

// Takes sendMutex_ itself, because handleFrame calls it without holding that lock.
void VirtualAdapter::sendMalformed(vusb_device_id device) {
  // First and last set, and a length field larger than any report can carry.
  const ByteBuffer packet{0xFF, 0x0F, 0xDE, 0xAD};
  std::lock_guard lock(sendMutex_);
  vusb_queue_input_report_paced(device, packet.data(), packet.size(), kPaceWaitMs);
}

// Does nothing once unplugged or when device_ no longer equals old, so a stale restart request is
// ignored. The firmware is rebuilt from firmware_.scene(). device_ stays 0 from here until plug()
// succeeds, so event() calls report Restarting in between.
void VirtualAdapter::reenumerate(vusb_device_id old) {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_ || device_ != old) return;
    device_ = 0;
    const SceneSpec scene = firmware_.scene();
    firmware_ = Firmware(scene);
  }
  vusb_remove_device(old);
  plug();
}

// Entries are dropped once stopping_ is set. stable_sort keeps entries with equal due times in the
// order they were scheduled. The worker thread is started on first use.
void VirtualAdapter::schedule(std::chrono::nanoseconds delay, Outbox out) {
  std::lock_guard lock(workerMutex_);
  if (stopping_) return;
  delayed_.emplace_back(std::chrono::steady_clock::now() + delay, std::move(out));
  std::stable_sort(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
  workerWake_.notify_all();
}

// Sleeps until the earliest due time or until schedule or the destructor wakes it. The lock is
// released while sending, so new entries can be scheduled meanwhile. The device id is read at send
// time, so an entry queued before a restart goes to whatever device is current.
void VirtualAdapter::workerLoop() {
  std::unique_lock lock(workerMutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      workerWake_.wait(lock);
      continue;
    }
    const auto due = delayed_.front().first;
    if (std::chrono::steady_clock::now() < due) {
      workerWake_.wait_until(lock, due);
      continue;
    }
    Outbox out = std::move(delayed_.front().second);
    delayed_.pop_front();
    lock.unlock();
    const vusb_device_id device = deviceId();
    if (out.reenumerate) {
      reenumerate(device);
    } else {
      send(out, device);
    }
    lock.lock();
  }
}

// Caller must hold mutex_.
ControlError VirtualAdapter::unavailable() const {
  if (unplugged_) return ControlError::Unplugged;
  // No device between the removal and the new plug of a re-enumeration: a
  // notification would have nowhere to go.
  if (device_ == 0) return ControlError::Restarting;
  return ControlError::None;
}

// Runs the firmware call under mutex_ and sends its outbox after releasing it; nothing is sent
// unless result.ok().
template <typename Call>
ControlError VirtualAdapter::event(Call&& call) {
  ControlResult result;
  vusb_device_id device = 0;
  {
    std::lock_guard lock(mutex_);
    if (const ControlError error = unavailable(); error != ControlError::None) return error;
    result = call(firmware_);
    device = device_;
  }
  if (result.ok()) send(result.out, device);
  return result.error;
}

// Unlike event(), this and the detach calls check only unplugged_, so they also work during a
// restart.
ControlError VirtualAdapter::attach(std::string_view sceneLines, std::string& error) {
  std::lock_guard lock(mutex_);
  if (unplugged_) {
    error = "the adapter was unplugged";
    return ControlError::Unplugged;
  }
  return firmware_.attach(sceneLines, error) ? ControlError::None : ControlError::BadArgument;
}

ControlError VirtualAdapter::detachI2c(std::uint8_t bus, std::uint16_t address) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  return firmware_.detachI2c(bus, address);
}

ControlError VirtualAdapter::detachSpi(std::uint8_t chipSelect) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  return firmware_.detachSpi(chipSelect);
}

ControlError VirtualAdapter::detachI3c(std::span<const std::uint8_t> pid) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  return firmware_.detachI3c(pid);
}

ControlError VirtualAdapter::partState(std::string_view place, std::string_view name, ByteBuffer& out,
                                       std::string& error) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  return firmware_.partState(place, name, out, error);
}

ControlError VirtualAdapter::setPart(std::string_view line, std::string& error) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  return firmware_.setPart(line, error);
}

ControlError VirtualAdapter::ibi(std::span<const std::uint8_t> pid, std::span<const std::uint8_t> payload) {
  return event([&](Firmware& fw) { return fw.ibi(pid, payload); });
}

ControlError VirtualAdapter::hotJoin(std::span<const std::uint8_t> pid, std::uint8_t bcr, std::uint8_t dcr) {
  return event([&](Firmware& fw) { return fw.hotJoin(pid, bcr, dcr); });
}

ControlError VirtualAdapter::driveGpio(std::uint8_t pin, std::uint8_t level) {
  return event([&](Firmware& fw) { return fw.driveGpio(pin, level); });
}

ControlError VirtualAdapter::uartReceive(std::span<const std::uint8_t> data) {
  return event([&](Firmware& fw) { return fw.uartReceive(data); });
}

ControlError VirtualAdapter::targetAccess(std::uint8_t interfaceNumber, bool write, std::uint16_t memoryAddress,
                                          std::span<const std::uint8_t> data, std::size_t readLength,
                                          ByteBuffer* readData) {
  return event(
      [&](Firmware& fw) { return fw.targetAccess(interfaceNumber, write, memoryAddress, data, readLength, readData); });
}

// Has no unplugged check; it reports whatever the firmware holds.
std::size_t VirtualAdapter::targetMemorySize(std::uint8_t interfaceNumber) const {
  std::lock_guard lock(mutex_);
  return firmware_.targetMemorySize(interfaceNumber);
}

// Rejects kinds outside NoAnswer..Unplug and a count of 0; a negative count keeps the fault until
// clearFaults().
ControlError VirtualAdapter::addFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ControlError::Unplugged;
  if (fault.kind < FaultKind::NoAnswer || fault.kind > FaultKind::Unplug || fault.count == 0) {
    return ControlError::BadArgument;
  }
  // A status travels in 16 bits; a larger value would be cut silently.
  if (fault.kind == FaultKind::Status && fault.value > 0xFFFF) return ControlError::BadArgument;
  faults_.push_back(fault);
  return ControlError::None;
}

void VirtualAdapter::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Only the first call acts; later calls return at once. The device is removed outside mutex_.
// Entries still scheduled find device 0 and send nothing.
void VirtualAdapter::unplug() {
  vusb_device_id device = 0;
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return;
    unplugged_ = true;
    device = device_;
    device_ = 0;
  }
  if (device != 0) vusb_remove_device(device);
}

// Returns a copy taken under the lock, so the counters are consistent with one another.
AdapterStats VirtualAdapter::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace vadapter
