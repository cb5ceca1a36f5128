/*
 * Finds a USB device by vendor and product id, optionally narrowed by its ASCII serial string and
 * by a bus and port chain parsed from an hidapi path, then claims the first vendor-specific
 * interface with an alternate setting that has both a bulk IN and a bulk OUT endpoint. open
 * enumerates devices and filters them through isAt, serialMatches and claimVendorInterface. Only
 * claimVendorInterface fills the handle, interface, endpoint and packet-size members that
 * writePayload, readPayload and drain then use; close resets them. Transfers run in passes of at
 * most kTransferTimeoutMs until every byte has moved or the overall deadline passes, and each
 * failure leaves a text in lastError_.
 */
#include "link/bulk_transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <string_view>
#include <vector>

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotOpen = "bulk transport not open";
constexpr std::uint8_t kVendorSpecificClass = 0xFF;
// Bits 0-1 of bmAttributes give the transfer type, where 2 means bulk; bit 7 of an endpoint
// address marks an IN endpoint.
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kBulkTransferType = 0x02;
constexpr std::uint8_t kDirectionInBit = 0x80;
// Serial strings are read into a zeroed buffer of this size, one byte of
// which stays free.
constexpr std::size_t kSerialBufferSize = 256;

// Uses the steady clock, so changing the wall clock cannot move a deadline.
Clock::time_point deadlineAfter(std::uint32_t milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Appends libusb's symbolic name for the error code to the prefix.
std::string failureText(std::string_view prefix, int result) {
  std::string text(prefix);
  text += libusb_error_name(result);
  return text;
}

// The bulk endpoints of one alternate setting; a later endpoint of the same
// direction replaces an earlier one.
struct BulkEndpoints {
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  bool hasIn = false;
  bool hasOut = false;
  std::uint16_t maxPacketSize = BulkTransport::kDefaultMaxPacketSize;
};

BulkEndpoints findBulkEndpoints(const libusb_interface_descriptor& setting) {
  BulkEndpoints found;
  for (std::uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
    if ((endpoint.bmAttributes & kTransferTypeMask) != kBulkTransferType) continue;
    if (endpoint.bEndpointAddress & kDirectionInBit) {
      found.in = endpoint.bEndpointAddress;
      found.hasIn = true;
    } else {
      found.out = endpoint.bEndpointAddress;
      found.hasOut = true;
    }
    // The packet size comes from the last bulk endpoint with a non-zero wMaxPacketSize, whether IN
    // or OUT; it stays 64 when all of them report zero.
    if (endpoint.wMaxPacketSize != 0) found.maxPacketSize = endpoint.wMaxPacketSize;
  }
  return found;
}

// libusb takes an int length; a pass never asks for more than that.
int transferLength(std::uint64_t wanted) { return static_cast<int>(std::min<std::uint64_t>(wanted, INT_MAX)); }

// True when libusb places `device` at `location`.
bool isAt(libusb_device* device, const UsbLocation& location) {
  // USB 3 allows hub chains of at most seven ports.
  std::array<std::uint8_t, 7> ports{};
  // A negative count is a libusb error, such as a chain longer than the array.
  const int count = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  if (count < 0 || libusb_get_bus_number(device) != location.bus) return false;
  // The four-iterator std::equal also compares lengths, so ports {4,2} do not match a location
  // with ports {4}.
  return std::equal(ports.begin(), ports.begin() + count, location.ports.begin(), location.ports.end());
}

// Reads a decimal number of at most three digits (bus and port numbers are
// bytes) from the front of `text`.
std::optional<std::uint8_t> takeNumber(std::string_view& text) {
  unsigned value = 0;
  std::size_t digits = 0;
  // Stops after three digits, so "1234" yields 123 and leaves "4", which then fails the next
  // separator check; "300" is refused by the range test below.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
    value = value * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || value > 255) return std::nullopt;
  text.remove_prefix(digits);
  return static_cast<std::uint8_t>(value);
}

bool takeChar(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// Example "1-4.2:1.0": bus 1, then ports 4 and 2 split on '.', then ':' with configuration 1 and
// interface 0, leaving nothing; the result is bus 1, ports {4,2}. The configuration and interface
// numbers are checked for form but not kept.
std::optional<UsbLocation> usbLocationFromHidPath(std::string_view path) {
  UsbLocation location;
  const auto bus = takeNumber(path);
  if (!bus || !takeChar(path, '-')) return std::nullopt;
  location.bus = *bus;
  do {
    const auto port = takeNumber(path);
    if (!port) return std::nullopt;
    location.ports.push_back(*port);
  } while (takeChar(path, '.'));
  // ":<configuration>.<interface>" and nothing after it.
  if (!takeChar(path, ':') || !takeNumber(path) || !takeChar(path, '.') || !takeNumber(path) || !path.empty()) {
    return std::nullopt;
  }
  return location;
}

BulkTransport::~BulkTransport() { close(); }

bool BulkTransport::open(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial,
                         const std::optional<UsbLocation>& location) {
  // Closing first releases any earlier claim and context, so a repeated open does not leak them.
  close();
  if (libusb_init(&context_) != 0) {
    lastError_ = "libusb_init failed";
    // Cleared so that close() does not call libusb_exit on a context that failed to initialise.
    context_ = nullptr;
    return false;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &devices);
  if (count < 0) {
    lastError_ = "libusb_get_device_list failed";
    close();
    return false;
  }

  // Ends as soon as claimVendorInterface has set device_, so the first suitable device wins.
  for (ssize_t i = 0; i < count && device_ == nullptr; ++i) {
    libusb_device* device = devices[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idVendor != vendorId ||
        descriptor.idProduct != productId || (location && !isAt(device, *location))) {
      continue;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0 || handle == nullptr) {
      lastError_ = "libusb_open failed (is the vendor interface bound to WinUSB?)";
      continue;
    }
    // The serial is checked only after opening, because reading a string descriptor needs a
    // handle.
    if (!serial.empty() && !serialMatches(handle, descriptor.iSerialNumber, serial)) {
      libusb_close(handle);
      continue;
    }
    // On success the handle is kept in device_ and is closed later by close().
    if (!claimVendorInterface(device, handle)) libusb_close(handle);
  }
  libusb_free_device_list(devices, 1);

  if (device_ != nullptr) {
    available_.store(true, std::memory_order_release);
    lastError_.clear();
    // Discards anything the adapter queued before this open.
    drain(kShortDrainMs);
    return true;
  }
  // A more specific text recorded above is the better explanation.
  if (lastError_.empty()) lastError_ = "no vendor bulk interface found";
  close();
  return false;
}

bool BulkTransport::serialMatches(libusb_device_handle* handle, std::uint8_t serialIndex, const std::string& serial) {
  // Index 0 means the device has no serial string, so it never matches a non-empty serial.
  if (serialIndex == 0) return false;
  std::array<unsigned char, kSerialBufferSize> text{};
  const int length =
      libusb_get_string_descriptor_ascii(handle, serialIndex, text.data(), static_cast<int>(text.size() - 1));
  if (length < 1) return false;
  const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1);
  return std::string_view(reinterpret_cast<const char*>(text.data()), used) == serial;
}

bool BulkTransport::claimVendorInterface(libusb_device* device, libusb_device_handle* handle) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return false;

  bool claimed = false;
  // The outer loop stops after the first claim. A failed claim breaks out of the inner loop, which
  // skips the remaining alternate settings of that interface.
  for (std::uint8_t i = 0; i < config->bNumInterfaces && !claimed; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int alt = 0; alt < interface.num_altsetting; ++alt) {
      const libusb_interface_descriptor& setting = interface.altsetting[alt];
      if (setting.bInterfaceClass != kVendorSpecificClass || setting.bNumEndpoints == 0) continue;
      const BulkEndpoints endpoints = findBulkEndpoints(setting);
      if (!endpoints.hasIn || !endpoints.hasOut) continue;
      if (libusb_claim_interface(handle, setting.bInterfaceNumber) != 0) {
        lastError_ = "could not claim the vendor interface";
        break;  // on to the next interface
      }
      // Members are set only here and together, so a non-null device_ always comes with valid
      // endpoints.
      device_ = handle;
      interfaceNumber_ = setting.bInterfaceNumber;
      inEndpoint_ = endpoints.in;
      outEndpoint_ = endpoints.out;
      maxPacketSize_ = endpoints.maxPacketSize;
      claimed = true;
      break;
    }
  }
  libusb_free_config_descriptor(config);
  return claimed;
}

// The interface is released before the handle is closed, and the handle is closed before the
// context exits.
void BulkTransport::close() {
  available_.store(false, std::memory_order_release);
  if (device_ != nullptr) {
    if (interfaceNumber_ >= 0) libusb_release_interface(device_, interfaceNumber_);
    libusb_close(device_);
    device_ = nullptr;
  }
  if (context_ != nullptr) {
    libusb_exit(context_);
    context_ = nullptr;
  }
  interfaceNumber_ = -1;
  inEndpoint_ = 0;
  outEndpoint_ = 0;
}

bool BulkTransport::writePayload(const std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs) {
  if (device_ == nullptr) {
    lastError_ = kNotOpen;
    return false;
  }
  const auto deadline = deadlineAfter(timeoutMs);
  if (length == 0) {
    lastError_.clear();
    return true;
  }
  if (data == nullptr) {
    lastError_ = failureText("bulk write failed: ", LIBUSB_ERROR_INVALID_PARAM);
    return false;
  }

  std::uint64_t sent = 0;
  for (;;) {
    // A single pass never asks for more than INT_MAX bytes; larger payloads take several passes.
    const int wanted = transferLength(length - sent);
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer
    // only reads it.
    const int result = libusb_bulk_transfer(device_, outEndpoint_, const_cast<std::uint8_t*>(data + sent), wanted,
                                            &transferred, kTransferTimeoutMs);
    // Clamped so a count above the requested length cannot push sent past length.
    if (transferred > 0) sent += static_cast<std::uint64_t>(std::min(transferred, wanted));
    // A pass timeout is not a failure: bytes it moved are counted, and the loop tries again until
    // the overall deadline.
    if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) {
      lastError_ = failureText("bulk write failed: ", result);
      return false;
    }
    if (sent == length) {
      lastError_.clear();
      return true;
    }
    // Checked only after a pass, so at least one transfer is always tried, even when timeoutMs is
    // 0. The deadline can be overrun by at most one pass.
    if (Clock::now() >= deadline) {
      lastError_ = "bulk write timed out";
      return false;
    }
  }
}

bool BulkTransport::readPayload(std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs) {
  if (device_ == nullptr) {
    lastError_ = kNotOpen;
    return false;
  }
  const auto deadline = deadlineAfter(timeoutMs);
  // A zero-length read still drains stale input before reporting success.
  if (length == 0) {
    drain(kShortDrainMs);
    lastError_.clear();
    return true;
  }
  if (data == nullptr) {
    lastError_ = failureText("bulk read failed: ", LIBUSB_ERROR_INVALID_PARAM);
    return false;
  }

  std::uint64_t received = 0;
  for (;;) {
    // Whole packets while more than one is wanted, so that no device packet
    // is cut; only the final short remainder is asked for as it is.
    std::uint64_t request = std::min<std::uint64_t>(length - received, INT_MAX);
    // Example with 64-byte packets: 200 bytes remaining gives a request of 192, and the next pass
    // asks for the last 8. Exactly 64 remaining is asked for as is.
    if (request > maxPacketSize_) request -= request % maxPacketSize_;
    const int wanted = static_cast<int>(request);
    int transferred = 0;
    const int result =
        libusb_bulk_transfer(device_, inEndpoint_, data + received, wanted, &transferred, kTransferTimeoutMs);
    if (transferred > 0) received += static_cast<std::uint64_t>(std::min(transferred, wanted));
    if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) {
      lastError_ = failureText("bulk read failed: ", result);
      // Uses the longer drain so the remains of the failed transfer do not show up as the next
      // payload.
      drain(kFailureDrainMs);
      return false;
    }
    if (received == length) {
      drain(kShortDrainMs);
      lastError_.clear();
      return true;
    }
    if (Clock::now() >= deadline) {
      // Reports how far the read got, for example "with 128 of 200 bytes".
      lastError_ = "bulk read timed out with " + std::to_string(received) + " of " + std::to_string(length) + " bytes";
      drain(kFailureDrainMs);
      return false;
    }
  }
}

void BulkTransport::drain(std::uint32_t limitMs) {
  if (device_ == nullptr) return;
  // Holds one full packet, so each drain read takes a whole packet.
  std::vector<std::uint8_t> scratch(maxPacketSize_, 0);
  const auto end = deadlineAfter(limitMs);
  for (;;) {
    int transferred = 0;
    const int result = libusb_bulk_transfer(device_, inEndpoint_, scratch.data(), static_cast<int>(scratch.size()),
                                            &transferred, kDrainTransferTimeoutMs);
    // Stops at the first read that fails, returns nothing (including the 1 ms timeout), or
    // finishes after the limit.
    if (result != 0 || transferred <= 0 || Clock::now() >= end) return;
  }
}

}  // namespace velmo
