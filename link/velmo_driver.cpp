#include "link/velmo_driver.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace velmo {
namespace {

// The driver whose pollingLoop runs on this thread, if any. Each thread only
// reads its own slot, so asking "am I the reader?" needs no lock.
thread_local const VelmoDriver* pollingDriver = nullptr;

// hidapi hands serial numbers over as wchar_t strings, which are UTF-32 on
// the platforms this library targets.
static_assert(sizeof(wchar_t) == 4, "wide serial strings are expected to be UTF-32");

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kFirstSurrogate = 0xD800;
constexpr std::uint32_t kLastSurrogate = 0xDFFF;

// Wide to UTF-8; nullopt when a value is not a Unicode scalar value, so that a
// malformed serial reads as "no match" instead of an error.
std::optional<std::string> toUtf8(const wchar_t* wide) {
  std::string out;
  for (; *wide != L'\0'; ++wide) {
    const auto cp = static_cast<std::uint32_t>(*wide);
    if (cp > kMaxCodePoint || (cp >= kFirstSurrogate && cp <= kLastSurrogate)) return std::nullopt;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

const std::vector<VelmoDriver::DarvekDeviceCharacteristics> VelmoDriver::darvekDeviceList(kDarvekDevices.begin(),
                                                                                          kDarvekDevices.end());

const VelmoDriver::DarvekDeviceCharacteristics* VelmoDriver::findDarvekDeviceCharacteristics(std::uint16_t vendorId,
                                                                                             std::uint16_t productId) {
  const auto entry = std::find_if(darvekDeviceList.begin(), darvekDeviceList.end(), [&](const auto& candidate) {
    return candidate.vendorId == vendorId && candidate.productId == productId;
  });
  return entry == darvekDeviceList.end() ? nullptr : &*entry;
}

bool compareSerial(std::string_view serial, const wchar_t* wideSerial) {
  if (wideSerial == nullptr) return false;
  const std::optional<std::string> converted = toUtf8(wideSerial);
  return converted.has_value() && *converted == serial;
}

VelmoDriver::VelmoDriver() {
  // hid_init can only fail when the USB stack is unusable; open reports that.
  (void)hid_init();
}

VelmoDriver::~VelmoDriver() { close(); }

std::uint64_t VelmoDriver::getEndpointSize() const {
  return characteristics_ != nullptr ? characteristics_->endpointSize : 0;
}

void VelmoDriver::onResponse(ResponseCallback callback) { responseCallback_ = std::move(callback); }

void VelmoDriver::onReadFailure(std::function<void()> callback) { readFailureCallback_ = std::move(callback); }

bool VelmoDriver::isOpenOn(const std::string& path, const std::string& serial) const {
  std::lock_guard lock(controlMutex_);
  if (!open_) return false;
  if (!path.empty() && path != devicePath_) return false;
  return serial.empty() || serial == deviceSerial_;
}

bool VelmoDriver::open(const std::string& path, const std::string& serial) {
  std::lock_guard lock(controlMutex_);
  if (open_) return true;

  hid_device_info* devices = hid_enumerate(0, 0);
  if (devices == nullptr) return false;
  const DarvekDeviceCharacteristics* chosen = nullptr;
  std::string chosenPath;
  std::string chosenSerial;
  for (const hid_device_info* device = devices; device != nullptr; device = device->next) {
    if (device->path == nullptr) continue;  // nothing to open
    if (!serial.empty() && !compareSerial(serial, device->serial_number)) continue;
    const DarvekDeviceCharacteristics* entry = findDarvekDeviceCharacteristics(device->vendor_id, device->product_id);
    if (entry == nullptr) continue;
    if (!path.empty() && path != device->path) continue;
    chosen = entry;
    chosenPath = device->path;
    if (device->serial_number != nullptr) chosenSerial = toUtf8(device->serial_number).value_or("");
    break;
  }
  hid_free_enumeration(devices);
  if (chosen == nullptr) return false;

  hid_device* handle = hid_open_path(chosenPath.c_str());
  if (handle == nullptr) return false;

  characteristics_ = chosen;
  devicePath_ = std::move(chosenPath);
  deviceSerial_ = std::move(chosenSerial);
  handle_ = handle;
  open_ = true;
  readError_ = false;
  // The bulk interface must belong to the same physical adapter as the HID
  // interface, also when several adapters of one model are plugged in: pick
  // it by the USB location encoded in the HID path, and by the serial number.
  // The HID connection stands whether or not the adapter has a bulk interface.
  (void)bulkTransport_.open(chosen->vendorId, chosen->productId, serial.empty() ? deviceSerial_ : serial,
                            usbLocationFromHidPath(devicePath_));
  if (!startReader()) {
    closeLocked();
    return false;
  }
  return true;
}

void VelmoDriver::close() {
  // Refused on the reader thread before waiting for the lock: its holder may
  // be joining this very thread.
  if (onReaderThread()) return;
  std::lock_guard lock(controlMutex_);
  closeLocked();
}

void VelmoDriver::closeLocked() {
  if (!open_ || onReaderThread()) return;
  stopReader();
  if (handle_ != nullptr) {
    hid_close(handle_);
    handle_ = nullptr;
  }
  bulkTransport_.close();
  open_ = false;
  characteristics_ = nullptr;
  devicePath_.clear();
  deviceSerial_.clear();
}

bool VelmoDriver::reopen(const std::function<void()>& whileStopped) {
  if (onReaderThread()) return false;
  std::lock_guard lock(controlMutex_);
  if (!open_ || devicePath_.empty()) return false;
  // The old handle goes first: a real device lets only one handle claim its
  // HID interface, so opening the new one beside it would always fail.
  stopReader();
  if (handle_ != nullptr) hid_close(handle_);
  handle_ = hid_open_path(devicePath_.c_str());
  if (handle_ == nullptr) {
    // The device is gone or refuses: the driver stays open but every send
    // fails until a later reopen succeeds or the caller closes.
    readError_ = true;
    return false;
  }
  readError_ = false;
  if (whileStopped) whileStopped();
  // Without a reader the driver stays open but cannot hear answers; the
  // caller sees the failure and may close.
  return startReader();
}

bool VelmoDriver::sendCommand(const ByteBuffer& packet) {
  std::lock_guard lock(controlMutex_);
  if (!open_ || handle_ == nullptr || readError_) return false;
  const std::size_t endpointSize = characteristics_->endpointSize;
  // Report id 0 in front, zero fill behind: hidapi wants the whole report.
  // The buffer is kept between reports (the control mutex guards it).
  outputReport_.assign(endpointSize + 1, 0);
  std::copy_n(packet.begin(), std::min(packet.size(), endpointSize), outputReport_.begin() + 1);
  return hid_write(handle_, outputReport_.data(), outputReport_.size()) >= 0;
}

bool VelmoDriver::startReader() {
  // A reader that was never joined would make the assignment below abort.
  if (reader_.joinable()) stopReader();
  {
    std::lock_guard lock(readMutex_);
    running_ = true;
    readingStopped_ = false;
  }
  try {
    reader_ = std::thread([this] { pollingLoop(); });
  } catch (const std::system_error&) {
    // The system is out of threads; report it like any other failure.
    running_ = false;
    return false;
  }
  return true;
}

void VelmoDriver::stopReader() {
  {
    // Under the mutex, so a reader about to wait cannot miss the change.
    std::unique_lock lock(readMutex_);
    running_ = false;
    readSignal_.notify_all();
    reclaimReadingLocked(lock);
  }
  if (reader_.joinable()) reader_.join();
}

void VelmoDriver::reclaimReadingLocked(std::unique_lock<std::mutex>& lock) {
  readingStopped_ = true;
  // The caller's read is one slice at most; its readInput then says stop.
  if (callerReader_ != std::this_thread::get_id()) {
    readSignal_.wait(lock, [this] { return !callerReading_; });
  }
}

bool VelmoDriver::onReaderThread() const { return pollingDriver == this; }

bool VelmoDriver::takeReading() {
  std::lock_guard lock(readMutex_);
  if (!running_ || readingStopped_ || readerBusy_ || callerReading_ || handle_ == nullptr) return false;
  callerReading_ = true;
  callerReader_ = std::this_thread::get_id();
  return true;
}

void VelmoDriver::giveBackReading() {
  std::lock_guard lock(readMutex_);
  if (!callerReading_ || callerReader_ != std::this_thread::get_id()) return;
  callerReading_ = false;
  callerReader_ = {};
  standAsideUntil_ = std::chrono::steady_clock::now() + kStandAside;
  // The reader thread looks again when its stand-aside ends; only a close
  // waiting for the reading needs to hear of it now.
  if (readingStopped_) readSignal_.notify_all();
}

void VelmoDriver::standAsideAfterThisReport() {
  if (!onReaderThread()) return;
  std::lock_guard lock(readMutex_);
  standAsideRequested_ = true;
}

int VelmoDriver::readInput(int timeoutMs) {
  {
    std::lock_guard lock(readMutex_);
    if (!callerReading_ || callerReader_ != std::this_thread::get_id() || readingStopped_ || handle_ == nullptr) {
      return kReadingStopped;
    }
  }
  const std::size_t endpointSize = getEndpointSize();
  callerReadBuffer_.resize(endpointSize);
  const int count = hid_read_timeout(handle_, callerReadBuffer_.data(), endpointSize, timeoutMs);
  deliverRead(count, callerReadBuffer_);
  return count < 0 ? -1 : count;
}

void VelmoDriver::deliverRead(int count, ByteBuffer& buffer) {
  if (count > 0) {
    if (responseCallback_) {
      buffer.resize(std::min(static_cast<std::size_t>(count), static_cast<std::size_t>(getEndpointSize())));
      responseCallback_(buffer);
    }
  } else if (count < 0) {
    // The handle stays as it is; the next sendCommand fails and lets the
    // layer above decide on a reopen. A caller waiting for an answer hears
    // of it at once instead of at its timeout.
    if (!readError_.exchange(true) && readFailureCallback_) readFailureCallback_();
  }
}

void VelmoDriver::pollingLoop() {
  pollingDriver = this;
  const std::size_t endpointSize = getEndpointSize();
  readBuffer_.reserve(endpointSize);
  std::unique_lock lock(readMutex_);
  while (running_) {
    if (callerReading_ || std::chrono::steady_clock::now() < standAsideUntil_) {
      // A caller reads, or is likely to again soon: stay out of its way, and
      // look again when the stand-aside ends (a stop wakes us at once).
      const auto until = callerReading_ ? std::chrono::steady_clock::now() + kStandAside : standAsideUntil_;
      readSignal_.wait_until(lock, until);
      continue;
    }
    readerBusy_ = true;
    lock.unlock();
    readBuffer_.resize(endpointSize);
    const int count = hid_read_timeout(handle_, readBuffer_.data(), endpointSize, kReadSliceMs);
    deliverRead(count, readBuffer_);
    lock.lock();
    readerBusy_ = false;
    if (std::exchange(standAsideRequested_, false)) {
      standAsideUntil_ = std::chrono::steady_clock::now() + kStandAside;
    }
    if (count < 0) {
      // The pause keeps a dead handle from spinning, and ends early when the
      // driver is being stopped.
      readSignal_.wait_for(lock, kReadErrorPause, [this] { return !running_; });
    }
  }
  pollingDriver = nullptr;
}

}  // namespace velmo
