// The virtual adapter: plugs a device into the virtual USB layer (HID
// interface plus the vendor bulk interface), joins the host's output reports
// into frames, lets the Firmware answer them and sends responses and
// notifications back as input reports; serves bulk OUT/IN. Fault knobs make
// it leave commands unanswered, answer late, with a chosen status, with a
// short or malformed frame, or unplug.
// With the scene's usb_timing on, answers go out no earlier than a real
// adapter on that USB speed could send them: on the next (micro)frame after
// the request, plus one (micro)frame per further report of the request and of
// the answer, plus the bus time of the transfer at the configured clock (and
// the bulk pipe's time for bulk data). Requests are served one after the
// other, as by the adapter's firmware.
// Errors: control calls return why the event cannot happen (ControlError);
// after unplug() every one of them is refused with Unplugged. Nothing throws. Threading: every public function is
// thread-safe. Host writes run the firmware on the writer's thread; late and timed answers go out from a worker
// thread of the adapter's own. Destroying the adapter unplugs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_transfer_protocol.h"
#include "sim/adapter/firmware.h"
#include "sim/usb/virtual_usb.h"

namespace vadapter {

enum class FaultKind : int {
  NoAnswer = 1,   // the command is swallowed
  Late = 2,       // the answer goes out `value` milliseconds later
  Status = 3,     // the answer carries status `value` and no result block
  Short = 4,      // the answer is cut to `value` bytes (5: shorter than a header)
  Malformed = 5,  // the answer's packet header announces more bytes than the report holds
  Unplug = 6,     // the adapter unplugs instead of answering
};

struct Fault {
  FaultKind kind = FaultKind::NoAnswer;
  CommandId command = 0;  // 0: any command
  std::uint32_t value = 0;
  int count = 1;  // commands it applies to; negative: until cleared
};

struct AdapterStats {
  std::uint64_t framesReceived = 0;
  std::uint64_t framesAnswered = 0;
  std::uint64_t notificationsSent = 0;
  std::uint64_t faultsApplied = 0;
  // The bus time of every transfer so far, at the configured clocks.
  std::uint64_t busTimeNs = 0;
  // With usb_timing on: the time from each request to its answer that a
  // real adapter needs at least, summed over the answers.
  std::uint64_t modelledNs = 0;
  // The USB (micro)frame of usb_timing: 1 ms, 125 us, or 0 (off).
  std::uint64_t usbFrameNs = 0;
};

class VirtualAdapter {
 public:
  // Plugs the adapter in under `path` (the HID path hid_enumerate reports).
  VirtualAdapter(const SceneSpec& scene, std::string path);
  ~VirtualAdapter();
  VirtualAdapter(const VirtualAdapter&) = delete;
  VirtualAdapter& operator=(const VirtualAdapter&) = delete;

  // The current virtual USB device (it changes when the adapter re-enumerates
  // after a reset); 0 after unplug().
  vusb_device_id deviceId() const;
  // The path it was plugged under, and the HID path the host finds it by:
  // the same in the preload layer; under the real hidapi (umockdev) the USB
  // location hidapi derives, such as "1-2:1.0".
  const std::string& path() const { return path_; }
  std::string hidPath() const;

  // BadArgument with the reason in `error` when the scene lines are refused.
  ControlError attach(std::string_view sceneLines, std::string& error);
  ControlError detachI2c(std::uint8_t bus, std::uint16_t address);
  ControlError detachSpi(std::uint8_t chipSelect);
  ControlError detachI3c(std::span<const std::uint8_t> pid);
  // See Firmware::partState and Firmware::setPart.
  ControlError partState(std::string_view place, std::string_view name, ByteBuffer& out, std::string& error);
  ControlError setPart(std::string_view line, std::string& error);
  ControlError ibi(std::span<const std::uint8_t> pid, std::span<const std::uint8_t> payload);
  ControlError hotJoin(std::span<const std::uint8_t> pid, std::uint8_t bcr, std::uint8_t dcr);
  ControlError driveGpio(std::uint8_t pin, std::uint8_t level);
  ControlError uartReceive(std::span<const std::uint8_t> data);
  ControlError targetAccess(std::uint8_t interfaceNumber, bool write, std::uint16_t memoryAddress,
                            std::span<const std::uint8_t> data, std::size_t readLength, ByteBuffer* readData);
  // The memory size of an emulated target; 0 when it is not running.
  std::size_t targetMemorySize(std::uint8_t interfaceNumber) const;
  ControlError addFault(const Fault& fault);
  void clearFaults();
  // Unplugs for good: blocked host calls fail, the path disappears.
  void unplug();
  AdapterStats stats() const;

  // Runs `fn` on the firmware under the adapter's lock (tests, benchmarks).
  template <typename Fn>
  auto withFirmware(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(firmware_);
  }

 private:
  static void onOutputReport(void* context, vusb_device_id device, const std::uint8_t* report, std::size_t length,
                             std::size_t rawLength);
  static void onBulkOut(void* context, vusb_device_id device, const std::uint8_t* data, std::size_t length);

  void plug();
  void handleFrame(std::span<const std::uint8_t> frame);
  // How long after `received` the answer `out` may go out, given usb_timing
  // (0 when off); moves the adapter's own timeline on. Under mutex_.
  std::chrono::nanoseconds answerDelay(const Outbox& out, std::chrono::steady_clock::time_point received,
                                       std::size_t requestBytes);
  // The HID reports a frame of `bytes` takes.
  std::size_t reports(std::size_t bytes) const;
  // Picks the fault for this command (if any) and uses up one of its counts.
  std::optional<Fault> takeFault(CommandId command);
  void send(const Outbox& out, vusb_device_id device);
  void sendFrame(std::span<const std::uint8_t> frame, vusb_device_id device);
  void sendMalformed(vusb_device_id device);
  void reenumerate(vusb_device_id old);
  // Runs a control call that plays the outside world on the firmware and
  // sends what it makes the adapter send.
  template <typename Call>
  ControlError event(Call&& call);
  // Why nothing can be done now (unplugged, restarting), under mutex_.
  ControlError unavailable() const;
  void schedule(std::chrono::nanoseconds delay, Outbox out);
  void workerLoop();

  std::string path_;
  mutable std::mutex mutex_;  // firmware, faults, stats, inbound frame, device id
  Firmware firmware_;
  velmo::UsbTransferProtocol framing_;
  velmo::InboundFrame inbound_;
  vusb_device_id device_ = 0;
  bool unplugged_ = false;
  std::vector<Fault> faults_;
  AdapterStats stats_;
  std::chrono::nanoseconds usbFrame_{0};              // 0: usb_timing off
  std::chrono::steady_clock::time_point epoch_;       // the first (micro)frame
  std::chrono::steady_clock::time_point answerFree_;  // when the last answer went out

  std::mutex sendMutex_;  // keeps the reports of one frame together

  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Outbox>> delayed_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vadapter
