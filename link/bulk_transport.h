// The adapter's optional vendor-specific bulk interface (one bulk IN and one
// bulk OUT endpoint), used for payloads too large for HID reports. Moves raw
// byte blocks with deadlines; knows nothing of what the bytes mean.
// Errors: every operation reports false and keeps a human-readable text of
// the failure in lastError(); nothing is thrown.
// Threading: no lock. Use from one thread at a time (the caller's thread);
// the HID reader thread never touches it. Transfers block the calling thread
// for at most one 50 ms transfer timeout past the deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libusb.h>

namespace velmo {

// Where a device sits on the host: its bus number and the chain of hub ports
// that leads to it, as libusb reports them.
struct UsbLocation {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  bool operator==(const UsbLocation&) const = default;
};

// hidapi's libusb backend names a HID interface "<bus>-<port>[.<port>...]:
// <configuration>.<interface>" (for example "1-4.2:1.0"). Returns the
// location such a path encodes, or nullopt for a path of any other form.
// Non-blocking.
std::optional<UsbLocation> usbLocationFromHidPath(std::string_view path);

class BulkTransport {
 public:
  // One libusb transfer of a read or write pass waits at most this long, so
  // the overall deadline is kept to within about one pass.
  static constexpr unsigned kTransferTimeoutMs = 50;
  // One drain read waits at most this long.
  static constexpr unsigned kDrainTransferTimeoutMs = 1;
  // Stale data is drained this long after an open or a good read ...
  static constexpr std::uint32_t kShortDrainMs = 4;
  // ... and this long after a failed read, to flush the failed transfer.
  static constexpr std::uint32_t kFailureDrainMs = 250;
  static constexpr std::uint16_t kDefaultMaxPacketSize = 64;

  BulkTransport() = default;
  ~BulkTransport();
  BulkTransport(const BulkTransport&) = delete;
  BulkTransport& operator=(const BulkTransport&) = delete;

  // Finds the first device with these ids (and, when `serial` is not empty,
  // exactly this ASCII serial string; when `location` is given, at exactly
  // this bus and port chain) that has a vendor interface with bulk IN and OUT
  // endpoints, and claims it. Closes first. Returns true when an interface
  // was claimed. Blocks for USB control transfers and a 4 ms drain.
  bool open(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial,
            const std::optional<UsbLocation>& location = std::nullopt);

  // Releases the interface, the device and the libusb context; safe when
  // closed. Keeps the max packet size and the last-error text. Non-blocking.
  void close();

  // Sends `length` bytes from `data`; returns true when all were sent. Blocks
  // until done, failed, or `timeoutMs` passed (plus at most one transfer).
  bool writePayload(const std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs);

  // Receives exactly `length` bytes into `data` (room for `length` bytes);
  // returns true when all arrived. Blocks like writePayload.
  bool readPayload(std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs);

  // Reads and throws away whatever the adapter has queued on the IN endpoint,
  // for at most about `limitMs`. Blocks.
  void drain(std::uint32_t limitMs);

  // True while an interface is claimed (the path is available); a failed
  // transfer does not change it. Non-blocking; may be asked from any thread.
  bool isOpen() const { return available_.load(std::memory_order_acquire); }
  // Text of the last failure; empty after a successful open or transfer.
  // Non-blocking.
  const std::string& lastError() const { return lastError_; }
  // wMaxPacketSize of the claimed bulk endpoints (64 until one was claimed).
  // Non-blocking.
  std::uint16_t maxPacketSize() const { return maxPacketSize_; }

 private:
  // Tries to claim a vendor bulk interface of an opened device; true on success.
  bool claimVendorInterface(libusb_device* device, libusb_device_handle* handle);
  bool serialMatches(libusb_device_handle* handle, std::uint8_t serialIndex, const std::string& serial);

  libusb_context* context_ = nullptr;
  libusb_device_handle* device_ = nullptr;
  int interfaceNumber_ = -1;
  std::uint8_t inEndpoint_ = 0;
  std::uint8_t outEndpoint_ = 0;
  std::uint16_t maxPacketSize_ = kDefaultMaxPacketSize;
  std::string lastError_;
  // Mirrors device_ != nullptr for readers on other threads.
  std::atomic<bool> available_{false};
};

}  // namespace velmo
