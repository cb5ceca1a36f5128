/*
 * Exposes the adapter through a C interface. Each handle is a VirtualAdapter; calls check their
 * pointers, map ControlError to VADAPTER_* codes, and write strings into caller buffers, cut to
 * fit and terminated when there is room. A load-time constructor can build one adapter from a
 * scene file named in the environment. vadapter_from_environment hands that adapter out, and it is
 * never destroyed.
 */
#include "sim/adapter/virtual_adapter_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/adapter/virtual_adapter.h"

// The opaque handle is the adapter itself.
struct vadapter_handle : vadapter::VirtualAdapter {
  using VirtualAdapter::VirtualAdapter;
};

namespace {

// Copies at most capacity - 1 bytes and adds a terminator: "abcdef" into 4 bytes gives "abc". A
// null buffer or zero capacity writes nothing.
void writeText(const std::string& text, char* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Any value not listed falls through to VADAPTER_ERROR_ARGUMENT.
int code(vadapter::ControlError error) {
  using vadapter::ControlError;
  switch (error) {
    case ControlError::None:
      return VADAPTER_OK;
    case ControlError::BadArgument:
      return VADAPTER_ERROR_ARGUMENT;
    case ControlError::NotFound:
      return VADAPTER_ERROR_NOT_FOUND;
    case ControlError::AlreadyPresent:
      return VADAPTER_ERROR_ALREADY_PRESENT;
    case ControlError::NotIbiCapable:
      return VADAPTER_ERROR_NOT_IBI_CAPABLE;
    case ControlError::NoDynamicAddress:
      return VADAPTER_ERROR_NO_DYNAMIC_ADDRESS;
    case ControlError::IbiDisabled:
      return VADAPTER_ERROR_IBI_DISABLED;
    case ControlError::TargetNotRunning:
      return VADAPTER_ERROR_TARGET_NOT_RUNNING;
    case ControlError::OutOfRange:
      return VADAPTER_ERROR_OUT_OF_RANGE;
    case ControlError::Unplugged:
      return VADAPTER_ERROR_UNPLUGGED;
    case ControlError::Restarting:
      return VADAPTER_ERROR_RESTARTING;
    case ControlError::NoSuchState:
      return VADAPTER_ERROR_NO_SUCH_STATE;
    case ControlError::PortNotOpen:
      return VADAPTER_ERROR_PORT_NOT_OPEN;
  }
  return VADAPTER_ERROR_ARGUMENT;
}

// A null sceneLines takes the default scene. Otherwise the text is parsed into an empty SceneSpec,
// and a parse failure returns null with the reason in error. A null or empty path becomes
// "virtual-adapter".
std::unique_ptr<vadapter_handle> make(const char* sceneLines, const char* path, std::string& error) {
  vadapter::SceneSpec scene = sceneLines == nullptr ? vadapter::defaultScene() : vadapter::SceneSpec{};
  if (sceneLines != nullptr && !vadapter::parseScene(sceneLines, scene, error)) return nullptr;
  return std::make_unique<vadapter_handle>(scene, path != nullptr && *path ? path : "virtual-adapter");
}

// The adapter of this process's environment. It is never destroyed: at exit
// the host may still be using it from threads that outlive static
// destructors, and the process is going away anyway.
vadapter_handle* gEnvironmentAdapter = nullptr;

// Runs when the library loads, before main. Without the scene variable nothing happens; read and
// parse errors are printed to stderr and leave no environment adapter.
__attribute__((constructor)) void plugFromEnvironment() {
  const char* file = std::getenv("RIREVOVOZO_VIRTUAL_SCENE");
  if (file == nullptr || *file == '\0') return;
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "virtual adapter: cannot read scene file %s\n", file);
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  // The path variable is optional; make() supplies the default when it is unset or empty.
  const char* path = std::getenv("RIREVOVOZO_VIRTUAL_PATH");
  auto adapter = make(text.str().c_str(), path, error);
  if (!adapter) {
    std::fprintf(stderr, "virtual adapter: %s: %s\n", file, error.c_str());
    return;
  }
  gEnvironmentAdapter = adapter.release();
}

}  // namespace

extern "C" {

// Returns null when the scene is refused; the message, if any, is copied into error either way.
vadapter_handle* vadapter_create(const char* sceneLines, const char* path, char* error, size_t capacity) {
  std::string message;
  auto adapter = make(sceneLines, path, message);
  writeText(message, error, capacity);
  return adapter.release();
}

// The environment adapter is left alone. Any other handle is deleted, which stops its worker and
// unplugs it; a null handle deletes nothing.
void vadapter_destroy(vadapter_handle* adapter) {
  if (adapter == gEnvironmentAdapter) return;
  std::unique_ptr<vadapter_handle> owned(adapter);
}

vadapter_handle* vadapter_from_environment(void) { return gEnvironmentAdapter; }

uint32_t vadapter_device_id(const vadapter_handle* adapter) { return adapter ? adapter->deviceId() : 0; }

// Returns the full path length, which may exceed capacity, so a first call with a null buffer can
// size the buffer for a second call.
size_t vadapter_path(const vadapter_handle* adapter, char* buffer, size_t capacity) {
  if (adapter == nullptr) return 0;
  const std::string path = adapter->hidPath();
  writeText(path, buffer, capacity);
  return path.size();
}

int vadapter_attach(vadapter_handle* adapter, const char* sceneLines, char* error, size_t capacity) {
  if (adapter == nullptr || sceneLines == nullptr) return VADAPTER_ERROR_ARGUMENT;
  std::string message;
  const int result = code(adapter->attach(sceneLines, message));
  writeText(message, error, capacity);
  return result;
}

int vadapter_detach_i2c(vadapter_handle* adapter, uint8_t bus, uint16_t address) {
  if (adapter == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->detachI2c(bus, address));
}

int vadapter_detach_spi(vadapter_handle* adapter, uint8_t chipSelect) {
  if (adapter == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->detachSpi(chipSelect));
}

// The error text is written before the result is checked, so it also reaches the caller on
// failure. length receives the full state size even when out holds less; only min(capacity, size)
// bytes are copied.
int vadapter_part_state(vadapter_handle* adapter, const char* place, const char* name, uint8_t* out, size_t capacity,
                        size_t* length, char* error, size_t errorCapacity) {
  if (adapter == nullptr || place == nullptr || name == nullptr || (out == nullptr && capacity != 0)) {
    return VADAPTER_ERROR_ARGUMENT;
  }
  velmo::ByteBuffer state;
  std::string message;
  const int result = code(adapter->partState(place, name, state, message));
  writeText(message, error, errorCapacity);
  if (result != VADAPTER_OK) return result;
  if (length != nullptr) *length = state.size();
  if (capacity != 0) std::memcpy(out, state.data(), std::min(capacity, state.size()));
  return VADAPTER_OK;
}

int vadapter_set_part(vadapter_handle* adapter, const char* line, char* error, size_t capacity) {
  if (adapter == nullptr || line == nullptr) return VADAPTER_ERROR_ARGUMENT;
  std::string message;
  const int result = code(adapter->setPart(line, message));
  writeText(message, error, capacity);
  return result;
}

// The PID is read as exactly 6 bytes; the same holds for ibi and hot_join.
int vadapter_detach_i3c(vadapter_handle* adapter, const uint8_t* pid) {
  if (adapter == nullptr || pid == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->detachI3c({pid, 6}));
}

int vadapter_ibi(vadapter_handle* adapter, const uint8_t* pid, const uint8_t* payload, size_t length) {
  if (adapter == nullptr || pid == nullptr || (payload == nullptr && length != 0)) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->ibi({pid, 6}, {payload, length}));
}

int vadapter_hot_join(vadapter_handle* adapter, const uint8_t* pid, uint8_t bcr, uint8_t dcr) {
  if (adapter == nullptr || pid == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->hotJoin({pid, 6}, bcr, dcr));
}

int vadapter_gpio_drive(vadapter_handle* adapter, uint8_t pin, uint8_t level) {
  if (adapter == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->driveGpio(pin, level));
}

// data must be non-null even when length is 0.
int vadapter_uart_receive(vadapter_handle* adapter, const uint8_t* data, size_t length) {
  if (adapter == nullptr || data == nullptr) return VADAPTER_ERROR_ARGUMENT;
  return code(adapter->uartReceive({data, length}));
}

// For a write, data carries length bytes. For a read, length is the number of bytes to read, and
// readOut receives at most as many bytes as the firmware returned.
int vadapter_target_access(vadapter_handle* adapter, uint8_t interfaceNumber, int write, uint16_t memoryAddress,
                           const uint8_t* data, size_t length, uint8_t* readOut) {
  if (adapter == nullptr) return VADAPTER_ERROR_ARGUMENT;
  if (write ? (data == nullptr && length != 0) : (readOut == nullptr && length != 0)) return VADAPTER_ERROR_ARGUMENT;
  velmo::ByteBuffer read;
  const int result = code(adapter->targetAccess(
      interfaceNumber, write != 0, memoryAddress,
      write ? std::span<const uint8_t>(data, length) : std::span<const uint8_t>{}, length, &read));
  if (result == VADAPTER_OK && !write && length != 0) std::memcpy(readOut, read.data(), std::min(length, read.size()));
  return result;
}

size_t vadapter_target_memory_size(const vadapter_handle* adapter, uint8_t interfaceNumber) {
  return adapter != nullptr ? adapter->targetMemorySize(interfaceNumber) : 0;
}

// kind is range-checked here before the cast to the enum; addFault also checks count and the
// Status value.
int vadapter_set_fault(vadapter_handle* adapter, int kind, uint16_t command, uint32_t value, int count) {
  if (adapter == nullptr || kind < VADAPTER_FAULT_NO_ANSWER || kind > VADAPTER_FAULT_UNPLUG) {
    return VADAPTER_ERROR_ARGUMENT;
  }
  return code(adapter->addFault({static_cast<vadapter::FaultKind>(kind), command, value, count}));
}

void vadapter_clear_faults(vadapter_handle* adapter) {
  if (adapter) adapter->clearFaults();
}

int vadapter_unplug(vadapter_handle* adapter) {
  if (adapter == nullptr) return VADAPTER_ERROR_ARGUMENT;
  adapter->unplug();
  return VADAPTER_OK;
}

// Copies the fields of one snapshot, taken under the adapter's lock, into the C struct.
int vadapter_get_stats(const vadapter_handle* adapter, vadapter_stats* stats) {
  if (adapter == nullptr || stats == nullptr) return VADAPTER_ERROR_ARGUMENT;
  const auto s = adapter->stats();
  stats->frames_received = s.framesReceived;
  stats->frames_answered = s.framesAnswered;
  stats->faults_applied = s.faultsApplied;
  stats->bus_time_ns = s.busTimeNs;
  stats->modelled_ns = s.modelledNs;
  stats->usb_frame_ns = s.usbFrameNs;
  return 0;
}

}  // extern "C"
