// The virtual adapter's firmware: the state of every port and attached device
// model, and the answer to each command frame. It knows frames, not USB: the
// VirtualAdapter (virtual_adapter.h) joins HID reports into frames, calls
// process() and sends what comes back. Commands are looked up in one dispatch
// table (command identifier -> handler); each command family registers its
// handlers from a unit of its own (*_handlers.cpp).
// The parts on the buses come from the model registry (part_registry.h):
// the firmware knows the bus interfaces (I2cTarget, SpiDevice, I3cDevice),
// never a model. Each command also reports the time its transfer takes on
// the bus at the configured clock (Outbox::busTime).
// Errors: unknown commands answer FW_UNSUPPORTED_COMMAND, malformed ones
// FW_INVALID_PARAMETER; nothing is read past a frame, nothing throws.
// Threading: not thread-safe; the owner serialises all calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/command_codes.h"
#include "sim/adapter/i2c_target.h"
#include "sim/adapter/i3c_target.h"
#include "sim/adapter/part_registry.h"
#include "sim/adapter/request.h"
#include "sim/adapter/scene.h"
#include "sim/adapter/spi_device.h"

namespace vadapter {

// A part on a bus, with the model it was built from.
template <typename Device>
struct Placed {
  std::unique_ptr<Device> device;
  const PartModel* model = nullptr;
};

struct I2cBusState {
  bool initialized = false;
  std::uint32_t frequencyHz = 0;
  std::uint8_t pullUp = 0;
  std::map<std::uint16_t, Placed<I2cTarget>> targets;  // by 7-bit (or 10-bit) address
};

// The SPI controller's settings, as the last init or set-parameters gave them.
struct SpiBusState {
  bool initialized = false;
  bool lsbFirst = false;
  std::uint8_t mode = 0;
  bool sixteenBit = false;
  std::uint8_t chipSelect = 0;
  bool chipSelectActiveHigh = false;
  std::uint32_t frequencyHz = 0;
};

struct GpioPinState {
  bool configured = false;
  bool output = false;
  std::uint8_t outputLevel = 0;
  std::uint8_t trigger = 0;  // GpioTriggerType bits; 0 = no interrupt armed
};

// An emulated target (target mode): its memory and how the host set it up.
struct EmulatedTarget {
  bool initialized = false;
  std::uint16_t address = 0;  // I2C address, SPI chip select or I3C dynamic address
  std::uint8_t bus = 0;
  std::uint8_t model = 0;
  std::uint32_t pageSize = 0;  // EEPROM model: erase granularity
  std::uint8_t erasedValue = 0xFF;
  std::size_t regions = 0;  // register-map regions defined
  std::vector<std::uint8_t> memory;
};

// A bulk write whose data has not arrived yet.
struct PendingBulkOut {
  velmo::TransactionId id = 0;
  CommandId command = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> received;
  std::function<Reply(std::span<const std::uint8_t>)> complete;
};

// Why a control call (the world outside the adapter acting on it) cannot
// happen. The C API hands each reason on as an error code of its own.
enum class ControlError {
  None,
  BadArgument,       // a value outside its range
  NotFound,          // no device at that address, no target with that PID
  AlreadyPresent,    // a target with that PID is already on the bus
  NoSuchState,       // the part has no state of that name, or cannot change as asked
  NotIbiCapable,     // the target's BCR does not allow IBIs
  NoDynamicAddress,  // the target has no dynamic address yet (no DAA)
  IbiDisabled,       // the controller disabled the target's IBIs (DISEC)
  TargetNotRunning,  // the host has not started that emulated target
  OutOfRange,        // the range reaches past the emulated target's memory
  Unplugged,         // the adapter was unplugged for good
  Restarting,        // the adapter is re-enumerating after a reset
  PortNotOpen,       // the host has not opened that port (uart_init)
};

// What a control call makes the adapter send, or why it cannot happen.
struct ControlResult {
  ControlError error = ControlError::None;
  Outbox out;
  bool ok() const { return error == ControlError::None; }
};

// The most bytes one uartReceive call delivers (one UART notification).
inline constexpr std::size_t kMaxUartReceive = 1024;

class Firmware;
using Handler = std::function<Reply(Firmware&, RequestReader&, velmo::TransactionId)>;
using DispatchTable = std::unordered_map<CommandId, Handler>;

class Firmware {
 public:
  explicit Firmware(const SceneSpec& scene, std::shared_ptr<const Clock> clock = steadyClock());

  // Answers one request frame; returns what to send (nothing for a frame too
  // short to carry a command identifier, or a silent command).
  Outbox process(std::span<const std::uint8_t> frame);

  // Bytes the host sent over bulk OUT; completes a pending bulk write when
  // all of its data arrived. Bytes nobody waits for are dropped.
  Outbox bulkOut(std::span<const std::uint8_t> data);

  // Adds the devices of a scene (line form) to the running adapter. A device
  // where one already is (I2C address, chip select, I3C PID or static
  // address) is refused, and then nothing at all is added.
  bool attach(std::string_view sceneLines, std::string& error);
  // BadArgument for a bus other than 0 and 1 or an address outside
  // 0x08..0x77 (a chip select other than 0-3); NotFound when nothing is there.
  ControlError detachI2c(std::uint8_t bus, std::uint16_t address);
  ControlError detachSpi(std::uint8_t chipSelect);
  ControlError detachI3c(std::span<const std::uint8_t> pid);

  // A part's named state (its model's table lists the names). `place` is a
  // bus name and the keys that place the part: "i2c bus=0 address=0x50",
  // "spi chip_select=0", "i3c pid=0ffe10000001". NotFound when nothing is
  // there, NoSuchState (with the reason) for a name the part lacks,
  // BadArgument (with the reason) for a place that does not parse.
  ControlError partState(std::string_view place, std::string_view name, ByteBuffer& out, std::string& error);
  // Changes live parameters of a part: the place, then the values
  // ("i2c bus=0 address=0x48 temperature=30.5"), checked against its model's
  // table. BadArgument or NoSuchState with "key 'k': what" in `error`.
  ControlError setPart(std::string_view line, std::string& error);

  // Control calls that play the world outside the adapter. Each returns the
  // notification(s) to send, or why the event cannot happen.
  ControlResult ibi(std::span<const std::uint8_t> pid, std::span<const std::uint8_t> payload);
  ControlResult hotJoin(std::span<const std::uint8_t> pid, std::uint8_t bcr, std::uint8_t dcr);
  // `pin` 0..5, `level` 0 or 1.
  ControlResult driveGpio(std::uint8_t pin, std::uint8_t level);
  // Bytes arrive on the UART's RX line (1 to kMaxUartReceive at a time) and
  // are notified as received data; a UART the host has not opened hears nothing.
  ControlResult uartReceive(std::span<const std::uint8_t> data);
  // An external controller writes (write=true) or reads an emulated target:
  // interface 2 I2C, 3 SPI, 6 I3C.
  // A read fills `readData` with `readLength` bytes. The range is checked
  // against the target's memory before anything is copied or allocated.
  ControlResult targetAccess(std::uint8_t interfaceNumber, bool write, std::uint16_t memoryAddress,
                             std::span<const std::uint8_t> data, std::size_t readLength, ByteBuffer* readData);
  // The memory size of an emulated target (interface 2, 3 or 6); 0 when the
  // host has not started it.
  std::size_t targetMemorySize(std::uint8_t interfaceNumber) const;

  const SceneSpec& scene() const { return scene_; }
  // Every command identifier the dispatch table answers.
  std::vector<CommandId> commands() const;
  std::uint32_t reportSize() const { return scene_.reportSize; }

  // ---- state, public to the command units -------------------------------
  SceneSpec scene_;
  std::uint16_t ioVoltageMv = 3300;
  std::uint16_t i3cVoltageMv = 1200;
  bool ioExternal = false;
  bool i3cExternal = false;
  std::array<std::uint8_t, 3> usbConfig{0, 1, 0};
  std::array<I2cBusState, 2> i2c;
  SpiBusState spi;
  std::map<std::uint8_t, Placed<SpiDevice>> spiDevices;  // by chip select
  bool uartInitialized = false;
  bool uartLoopback = true;
  std::array<GpioPinState, 6> gpio{};
  std::array<std::uint8_t, 3> gpioExternal{};  // level driven from outside on each pin pair
  bool i3cInitialized = false;
  std::uint32_t i3cPushPullHz = 0;
  std::vector<I3cTarget> i3cBus;
  EmulatedTarget i2cTarget;
  EmulatedTarget spiTarget;
  EmulatedTarget i3cTarget;
  std::optional<PendingBulkOut> pendingBulkOut;
  // Frames of the current command other than its response (notifications).
  Outbox* current = nullptr;

  // Helpers shared by the command units.
  // Adds the time `bytes` take on a bus clocked at `hz`, `bitsPerByte` bit
  // times each, to the current command's bus time.
  void addBusTime(std::size_t bytes, unsigned bitsPerByte, std::uint32_t hz);
  I3cTarget* i3cByDynamicAddress(std::uint8_t address);
  std::uint8_t freeI3cAddress() const;
  std::uint8_t gpioLevel(std::uint8_t pin) const;
  // Re-evaluates the pair of `pin` after a level change; queues interrupts.
  void gpioWireChanged(std::uint8_t pair, std::uint8_t before, Outbox& out);

 private:
  void build(const SceneSpec& scene);
  // The part at a place (see partState); BadArgument or NotFound and the
  // reason when there is none.
  ControlError findPart(std::string_view bus, Fields& fields, Part*& part, const PartModel*& model, std::string& error);

  DispatchTable table_;
  std::shared_ptr<const Clock> clock_;
};

// Registration of each family's handlers (one unit each).
void registerSystemCommands(DispatchTable& table);
void registerI2cCommands(DispatchTable& table);
void registerSpiCommands(DispatchTable& table);
void registerUartGpioCommands(DispatchTable& table);
void registerI3cCommands(DispatchTable& table);
void registerTargetCommands(DispatchTable& table);

// Starts a bulk write: the reply comes once `length` bytes arrived on bulk
// OUT and `complete` has consumed them.
Reply awaitBulkOut(Firmware& fw, velmo::TransactionId id, CommandId command, std::size_t length,
                   std::function<Reply(std::span<const std::uint8_t>)> complete);

// Shared reply pieces.
inline Reply invalidParameter() { return Reply::error(StatusCode::FW_INVALID_PARAMETER); }

}  // namespace vadapter
