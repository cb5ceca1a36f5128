// VelmoSDK: the blocking face of the adapter. Every command method encodes one
// request through VelmoAsyncSDK, waits for the response carrying the same
// transaction id (or the timeout) and decodes it into out-parameters.
//
// Errors: nothing throws for bad input or a failed transfer; every command
// returns a StatusCode:
//   SDK_ERROR_DISCONNECT          not connected, or the frame could not be sent
//   SDK_ERROR_WRONG_REQUEST       an argument refused before anything was sent
//   SDK_ERROR_TIMEOUT             sent, but no response within the timeout
//   SDK_ERROR_UNEXPECTED_RESPONSE a response echoing another id or command
//                                 (USB string and USB configuration reads)
//   SDK_ERROR_WRONG_RESPONSE      a response too short for its result
//   otherwise                     the status field of the adapter's response.
// Out-parameters are untouched on encoder failure or timeout; what is written
// for a response with an error status is stated per method.
//
// Threading: unless stated otherwise, every command method blocks the calling
// thread until its response arrives, the timeout expires, the call is
// interrupted (interruptCalls, disconnect: SDK_ERROR_DISCONNECT) or the link
// fails for good while it waits (SDK_ERROR_DISCONNECT), and never calls back;
// it returns the status listed above.
// One instance serves one blocking call at a time: callers serialise their
// commands (the Python class does so with a lock of its own). interruptCalls
// and the counters may be called from any thread.
// handleResponse runs on the link's reader thread: responses go to the
// waiting call there; notifications are queued (bounded, see
// FrameDispatcher) and notificationCallback runs on a delivery thread of its
// own, in arrival order, so that a slow callback never stops the reader. The
// callback may issue blocking commands on this instance (their responses are
// delivered meanwhile) and may call disconnect (which then does not wait for
// the delivery thread); it must not destroy the instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "link/response_callback.h"
#include "protocol/enums.h"
#include "protocol/records.h"
#include "protocol/status_code.h"
#include "sdk/bulk_capabilities.h"
#include "sdk/notification.h"

namespace velmo {

class BlockingApi;
class FrameDispatcher;
struct Command;
class VelmoAsyncSDK;
enum class WaitOutcome;
struct CountedDataLayout;
struct BulkReadLayout;

class VelmoSDK {
 public:
  using BulkCapabilities = velmo::BulkCapabilities;
  using BulkGroupSupport = velmo::BulkGroupSupport;
  using Bytes = std::span<const std::uint8_t>;
  using OptionalBytes = std::optional<std::span<const std::uint8_t>>;

  // The adapter's five USB identity strings, raw 8-bit bytes, undecoded.
  struct DeviceInfo {
    std::string manufacturer;   // USB string 1
    std::string product_name;   // USB string 2
    std::string serial_number;  // USB string 3
    std::string fw_version;     // USB string 4
    std::string hw_version;     // USB string 5
  };

  // Waits up to `timeoutMs` for each response; -1 waits without limit.
  // Touches no USB device.
  explicit VelmoSDK(std::int32_t timeoutMs);
  // Closes the connection (joining the reader thread) before anything the
  // reader thread could still touch is destroyed.
  ~VelmoSDK();
  // The reader thread calls back into this object, so it stays where it was built.
  VelmoSDK(const VelmoSDK&) = delete;
  VelmoSDK& operator=(const VelmoSDK&) = delete;
  VelmoSDK(VelmoSDK&&) = delete;
  VelmoSDK& operator=(VelmoSDK&&) = delete;

  // ---- Connection -----------------------------------------------------------

  // Open the adapter by HID path / by serial number; true when opened. Clear
  // the bulk capability cache first. Block while the device opens.
  bool connect(const std::string& devicePath);
  bool connectWithSerialNumber(const std::string& serialNumber);
  // Ends a waiting call at once (SDK_ERROR_DISCONNECT), closes the device
  // and joins the reader thread, then lets a notification callback in
  // progress return and joins the delivery thread (unless called from
  // notificationCallback, which runs on it). Notifications still queued are
  // not delivered; they count as dropped. Blocks for all that.
  void disconnect();
  // Ends the call waiting now (if any) with SDK_ERROR_DISCONNECT, and every
  // later call the same way, until the next connect. For a thread that is
  // about to disconnect while another one waits. Non-blocking.
  void interruptCalls();
  bool isConnected() const;
  // Replaces the observer shown every frame sent and received, for traces
  // (an empty function removes it): frames sent on the calling thread,
  // before they go out; frames received on the link's reader thread, before
  // they are matched to a call or queued as notifications. Any thread, any
  // time; does not block.
  void observeFrames(FrameObserver observer);
  // Whether the adapter's vendor bulk interface is open. Non-blocking.
  bool isBulkTransportAvailable() const;
  // Text of the last bulk-channel failure; empty after a success. Non-blocking.
  std::string getLastBulkError() const;

  // ---- Engine ---------------------------------------------------------------

  // Frames dropped since construction: too short, unexpected id, or late.
  std::uint64_t getDiscardedResponseCount() const;
  // Notifications dropped since construction because the delivery queue was
  // full (notificationCallback slower than the adapter sends), or still
  // queued at a disconnect. Non-blocking.
  std::uint64_t getDroppedNotificationCount() const;
  // Entry point for every complete frame from the link; runs on the reader
  // thread. Responses go to the waiting call; id-0 frames are notifications
  // and go, synchronously, to notificationCallback.
  void handleResponse(const ByteBuffer& frame);
  // Draws the next transaction id (1..65535, then 1 again; never 0) and makes
  // it the one the rendezvous waits for. Non-blocking.
  TransactionId generateTransactionId();
  // Copies up to `length` bytes of the last response from `offset` into `out`
  // (fewer when the frame ends earlier; empty when offset is past the end).
  void assignResponsePayload(std::size_t offset, std::size_t length, ByteBuffer& out) const;
  // The status for a response too short for its result: its own non-zero
  // status, else SDK_ERROR_WRONG_RESPONSE.
  StatusCode shortResponseStatus() const;

  // ---- System ---------------------------------------------------------------

  // Fire-and-forget: SUCCESS once the command is sent; the adapter resets (or
  // restarts in boot mode and is disconnected) without answering. No wait.
  StatusCode resetDevice();
  StatusCode enterBootMode();

  // USB string `index` into `out`. Checks the response's id and command echo.
  StatusCode getUsbString(ByteBuffer& out, std::uint8_t index);
  // Strings 1..5 in turn; stops at the first failure, keeping those already read.
  StatusCode getDeviceInfo(DeviceInfo& info);
  // Written whatever the response status; checks the id and command echo.
  StatusCode getUsbConfig(UsbConfig& config);
  StatusCode setUsbConfig(const UsbConfig& config);

  // Millivolts of the shared I2C/SPI/UART/GPIO supply (all four report the same).
  StatusCode i2cGetBusVoltage(std::uint16_t& voltageMv);
  StatusCode spiGetBusVoltage(std::uint16_t& voltageMv);
  StatusCode uartGetBusVoltage(std::uint16_t& voltageMv);
  StatusCode gpioGetVoltage(std::uint16_t& voltageMv);
  // The two I3C supply measurements, in millivolts.
  StatusCode i3cGetBusVoltage(std::uint16_t& first, std::uint16_t& second);
  // Setting any of the four shared-supply ports sets all four.
  StatusCode i2cSetBusVoltage(std::uint16_t voltageMv, bool persist);
  StatusCode spiSetBusVoltage(std::uint16_t voltageMv, bool persist);
  StatusCode uartSetBusVoltage(std::uint16_t voltageMv, bool persist);
  StatusCode gpioSetVoltage(std::uint16_t voltageMv, bool persist);
  StatusCode i3cSetBusVoltage(std::uint16_t voltageMv);
  StatusCode i2cUseExternalVoltage(bool useExternal);
  StatusCode spiUseExternalVoltage(bool useExternal);
  StatusCode uartUseExternalVoltage(bool useExternal);
  StatusCode gpioUseExternalVoltage(bool useExternal);
  StatusCode i3cUseExternalVoltage(bool useExternal);

  // ---- I2C controller -------------------------------------------------------

  StatusCode i2cControllerInit(std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
  StatusCode i2cSetParameters(std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
  StatusCode i2cSetPullUpResistors(std::uint8_t bus, std::uint8_t pullUp);
  StatusCode i2cDeinit(std::uint8_t bus);
  // Subaddress: at most 4 bytes, most significant first.
  StatusCode i2cWrite(std::uint8_t bus, std::uint8_t address, Bytes subaddress, Bytes data, bool nonStop);
  // `out` gets at most `length` bytes: those the response holds after its
  // result block, whatever its status.
  StatusCode i2cRead(std::uint8_t bus, std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                     bool nonStop);
  // `out` gets count7 one-byte 7-bit addresses followed by count10 two-byte
  // little-endian 10-bit addresses. Bus 2 or more, or a null count pointer:
  // SDK_ERROR_WRONG_REQUEST without sending. Counts beyond the response:
  // SDK_ERROR_WRONG_RESPONSE with nothing written.
  StatusCode i2cScanBus(ByteBuffer& out, std::uint8_t* count7, std::uint8_t* count10, std::uint8_t bus,
                        bool include10bit);

  // ---- SPI controller -------------------------------------------------------

  StatusCode spiControllerInit(SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth, SpiChipSelect chipSelect,
                               SpiChipSelectPolarity chipSelectPolarity, std::uint32_t frequencyHz);
  StatusCode spiSetParameters(SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth, SpiChipSelect chipSelect,
                              SpiChipSelectPolarity chipSelectPolarity, std::uint32_t frequencyHz);
  StatusCode spiDeinit();
  // `out` gets the bytes clocked in: the response's count, capped to the
  // bytes it holds, whatever its status. At most 1024 bytes each way.
  StatusCode spiTransfer(Bytes data, ByteBuffer& out, std::uint16_t transferLength);

  // ---- UART and GPIO --------------------------------------------------------

  StatusCode uartInit(UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity, UartDataSize dataSize,
                      UartStopBit stopBit);
  StatusCode uartSetParameters(UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                               UartDataSize dataSize, UartStopBit stopBit);
  StatusCode uartDeinit();
  StatusCode uartSendMessage(Bytes data);

  StatusCode gpioConfigurePin(GpioPinNumber pin, GpioFunctionality functionality, GpioLogicLevel initialLevel);
  StatusCode gpioDigitalWrite(GpioPinNumber pin, GpioLogicLevel level);
  StatusCode gpioDigitalRead(GpioPinNumber pin, GpioLogicLevel& level);
  StatusCode gpioConfigureInterrupt(GpioPinNumber pin, GpioTriggerType trigger);
  StatusCode gpioDisableInterrupt(GpioPinNumber pin);

  // ---- I3C controller and private transfers ---------------------------------

  // The four bytes are I3cPushPullRate, I3cOpenDrainTransferRate,
  // I2cTransferRate and I3cDriveStrength values.
  StatusCode i3cControllerInit(std::uint8_t pushPullRate, std::uint8_t openDrainRate, std::uint8_t i2cOpenDrainRate,
                               std::uint8_t driveStrength);
  StatusCode i3cSetParameters(std::uint8_t pushPullRate, std::uint8_t openDrainRate, std::uint8_t i2cOpenDrainRate,
                              std::uint8_t driveStrength);
  StatusCode i3cInitBus(std::span<const I3cTargetInfo> targets);
  StatusCode i3cResetBus();
  // The adapter's device table; SDK_ERROR_WRONG_RESPONSE (table untouched)
  // when the response holds fewer entries than it announces.
  StatusCode i3cGetDeviceTable(std::vector<I3cTargetInfo>& table);
  StatusCode i3cSetTargetDeviceConfiguration(std::uint8_t address, I3cTargetConfiguration configuration);
  StatusCode i3cSdrWrite(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags);
  StatusCode i3cHdrDdrWrite(std::uint8_t address, std::uint8_t hdrCommand, Bytes data, I3cTransferFlags flags);
  StatusCode i3cLegacyI2cWrite(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags);
  // Reads: `out` gets the response's count of bytes, capped to the bytes it
  // holds, whatever its status (an incomplete read returns what arrived).
  StatusCode i3cSdrRead(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                        I3cTransferFlags flags);
  StatusCode i3cHdrDdrRead(std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length, ByteBuffer& out,
                           I3cTransferFlags flags);
  StatusCode i3cLegacyI2cRead(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                              I3cTransferFlags flags);
  StatusCode i3cTargetResetPattern();
  StatusCode i3cHdrExitPattern();

  // ---- I2C, SPI and I3C target mode ----------------------------------------

  // Init starts an emulation, set-parameters changes a running one.
  // `memorySize` gets the emulated memory size only when the status is 0 and
  // the response carries it; otherwise it is left as it was.
  StatusCode i2cTargetInit(std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                           I2cTargetMemoryLayout memoryLayout, I2cTargetModel model, std::uint32_t& memorySize);
  StatusCode i2cTargetSetParameters(std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                                    I2cTargetMemoryLayout memoryLayout, I2cTargetModel model,
                                    std::uint32_t& memorySize);
  StatusCode i2cTargetSetEepromConfig(std::uint16_t totalSize, std::uint16_t pageSize, std::uint32_t writeCycleUs,
                                      std::uint32_t eraseCycleUs, I2cTargetEepromBusyBehavior busyBehavior,
                                      std::uint8_t erasedValue, std::uint16_t writeProtectStart,
                                      std::uint16_t writeProtectEnd);
  StatusCode i2cTargetErase(I2cTargetEraseScope scope, std::uint16_t address);
  StatusCode i2cTargetSetRegisterRegion(std::uint16_t startAddress, std::uint16_t endAddress,
                                        I2cTargetRegisterAccess access, std::uint8_t width, std::uint8_t flags);
  StatusCode spiTargetInit(SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                           SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model, SpiTargetEngine engine,
                           std::uint32_t& memorySize);
  StatusCode spiTargetSetParameters(SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                    SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                    SpiTargetEngine engine, std::uint32_t& memorySize);
  // All 8 bytes of `jedecId` are sent; jedecIdLength (at most 8) says how
  // many are the id.
  StatusCode spiTargetSetFlashConfig(std::uint8_t addressBytes, std::uint16_t pageSize, std::uint32_t writeCycleUs,
                                     std::uint8_t jedecIdLength, std::span<const std::uint8_t, 8> jedecId,
                                     std::uint8_t flags);
  // PID: exactly 6 bytes, most significant first. These three return
  // SDK_ERROR_WRONG_RESPONSE for a response shorter than its header.
  StatusCode i3cTargetInit(I3cTargetMemoryLayout memoryLayout, Bytes pid, I3cBCR bcr, std::uint8_t dcr,
                           std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
  StatusCode i3cTargetSetParameters(I3cTargetMemoryLayout memoryLayout, Bytes pid, I3cBCR bcr, std::uint8_t dcr,
                                    std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
  StatusCode i3cTargetWriteMemory(std::uint16_t memoryAddress, Bytes data);
  // `out` is emptied once a response arrived, then gets the response's count
  // of bytes, capped to the bytes it holds, whatever its status.
  StatusCode i3cTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out);

  // ---- Bulk channel ----------------------------------------------------------
  //
  // Every bulk call first passes bulkGate; a refusal sends nothing. Writes
  // send the command, then the data over the bulk OUT endpoint (up to
  // 2000 ms; SDK_ERROR_TIMEOUT when it cannot be delivered, with
  // getLastBulkError() telling why), and return the response's status. Reads
  // send the command; the response announces N bytes (more than requested:
  // SDK_ERROR_WRONG_RESPONSE, `out` untouched, nothing read from the bulk
  // channel), then exactly N bytes are read from the bulk IN endpoint into
  // `out` (up to 2000 ms; on failure `out` is emptied and the result is
  // SDK_ERROR_TIMEOUT). A non-zero response status is returned without
  // reading, except FW_I3C_TRANSFER_INCOMPLETE_READ of the I3C reads, which
  // comes back with the bytes announced. The bulk IN read runs on the
  // caller's thread.

  // The adapter's bulk capability report, asked for once per connection (a
  // blocking call the first time). An unanswered query leaves the cache
  // empty and is repeated next time; an answer with an error status is
  // remembered as "bulk disabled" until the next connect.
  const BulkCapabilities& getBulkCapabilities();
  // Whether a bulk command may carry `length` bytes, in this order: bulk
  // interface not open: SDK_ERROR_BULK_UNAVAILABLE (the adapter is not
  // asked); bulk disabled or the command not reported: SDK_ERROR_BULK_UNAVAILABLE;
  // length 0 or above the family's reported maximum: SDK_ERROR_WRONG_REQUEST;
  // else SUCCESS. May block for the capability query.
  StatusCode bulkGate(CommandId command, std::uint64_t length);

  StatusCode i2cWriteBulk(std::uint8_t bus, std::uint8_t address, Bytes subaddress, Bytes data, bool nonStop);
  StatusCode i2cReadBulk(std::uint8_t bus, std::uint8_t address, Bytes subaddress, std::uint16_t length,
                         ByteBuffer& out, bool nonStop);
  StatusCode spiWriteBulk(Bytes data);
  StatusCode spiReadBulk(Bytes commandBytes, ByteBuffer& out, std::uint16_t readLength);
  // At most 1024 bytes to send (carried in the command frame).
  StatusCode spiTransferBulk(Bytes data, ByteBuffer& out, std::uint16_t readLength);
  StatusCode i3cSdrWriteBulk(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags);
  StatusCode i3cHdrDdrWriteBulk(std::uint8_t address, std::uint8_t hdrCommand, Bytes data, I3cTransferFlags flags);
  StatusCode i3cLegacyI2cWriteBulk(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags);
  StatusCode i3cSdrReadBulk(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                            I3cTransferFlags flags);
  StatusCode i3cHdrDdrReadBulk(std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length, ByteBuffer& out,
                               I3cTransferFlags flags);
  StatusCode i3cLegacyI2cReadBulk(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                                  I3cTransferFlags flags);
  StatusCode i2cTargetWriteMemory(std::uint16_t memoryAddress, Bytes data);
  StatusCode i2cTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out);
  StatusCode spiTargetWriteMemory(std::uint16_t memoryAddress, Bytes data);
  StatusCode spiTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out);

  // ---- I3C CCCs -------------------------------------------------------------

  StatusCode i3cCccRSTDAA(I3cTransferFlags flags);
  StatusCode i3cCccENTDAA(std::span<const I3cTargetInfo> targets);
  StatusCode i3cCccSETDASA(std::uint8_t staticAddress, std::uint8_t dynamicAddress, I3cTransferFlags flags);
  StatusCode i3cCccSETAASA(Bytes staticAddresses, I3cTransferFlags flags);
  StatusCode i3cCccSETNEWDA(std::uint8_t oldDynamicAddress, std::uint8_t newDynamicAddress, I3cTransferFlags flags);
  // Events: I3CEvent bits.
  StatusCode i3cCccENECBroadcast(std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccENECDirect(std::uint8_t address, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccDISECBroadcast(std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccDISECDirect(std::uint8_t address, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccENTAS0Broadcast(I3cTransferFlags flags);
  StatusCode i3cCccENTAS1Broadcast(I3cTransferFlags flags);
  StatusCode i3cCccENTAS2Broadcast(I3cTransferFlags flags);
  StatusCode i3cCccENTAS3Broadcast(I3cTransferFlags flags);
  StatusCode i3cCccENTAS0Direct(std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS1Direct(std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS2Direct(std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS3Direct(std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccSETMWLBroadcast(std::uint16_t mwl, I3cTransferFlags flags);
  StatusCode i3cCccSETMWLDirect(std::uint8_t address, std::uint16_t mwl, I3cTransferFlags flags);
  StatusCode i3cCccSETMRLBroadcast(std::uint16_t mrl, std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags);
  StatusCode i3cCccSETMRLDirect(std::uint8_t address, std::uint16_t mrl, std::optional<std::uint8_t> ibiLength,
                                I3cTransferFlags flags);
  StatusCode i3cCccSETXTIMEBroadcast(std::uint8_t subCommand, OptionalBytes data, I3cTransferFlags flags);
  StatusCode i3cCccSETXTIMEDirect(std::uint8_t address, std::uint8_t subCommand, OptionalBytes data,
                                  I3cTransferFlags flags);
  StatusCode i3cCccSETBUSCONBroadcast(std::uint8_t context, OptionalBytes data, I3cTransferFlags flags);
  StatusCode i3cCccRSTACTBroadcast(I3cTargetResetDefByte definingByte, I3cTransferFlags flags);
  // Only for READ with a non-null `out` is the byte read back written.
  StatusCode i3cCccRSTACTDirect(std::uint8_t address, I3cTargetResetDefByte definingByte,
                                I3cTransferDirection direction, std::uint8_t* out, I3cTransferFlags flags);
  StatusCode i3cCccRSTGRPABroadcast(I3cTransferFlags flags);
  StatusCode i3cCccRSTGRPADirect(std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccSETGRPADirect(std::uint8_t address, std::uint8_t groupAddress, I3cTransferFlags flags);

  // GET CCCs. Byte getters copy the response's CCC data count, capped to the
  // bytes it holds, whatever its status. Value getters return
  // shortResponseStatus() when the response is too short for the value.
  StatusCode i3cCccGETPID(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags);
  StatusCode i3cCccGETMXDS(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags);
  StatusCode i3cCccGETXTIME(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags);
  StatusCode i3cCccGETCAPS(std::uint8_t address, ByteBuffer& out, std::optional<std::uint8_t> definingByte,
                           I3cTransferFlags flags);
  StatusCode i3cCccGETSTATUS(std::uint8_t address, ByteBuffer& out, std::optional<std::uint8_t> definingByte,
                             I3cTransferFlags flags);
  StatusCode i3cCccGETBCR(std::uint8_t address, std::uint8_t& bcr, I3cTransferFlags flags);
  StatusCode i3cCccGETDCR(std::uint8_t address, std::uint8_t& dcr, I3cTransferFlags flags);
  StatusCode i3cCccGETMWL(std::uint8_t address, std::uint16_t& mwl, I3cTransferFlags flags);
  // `ibiLength` is set when the target answered with three bytes, else reset.
  StatusCode i3cCccGETMRL(std::uint8_t address, std::uint16_t& mrl, std::optional<std::uint8_t>& ibiLength,
                          I3cTransferFlags flags);

 private:
  // The generic blocking call: runs `encode(encoder, id)` with a freshly drawn
  // id, waits for the response, then returns `decode()` (which reads
  // lastResponse) or the encoder/timeout status. Defined in
  // sdk/velmo_sdk_call.h, included only by the units that issue commands.
  template <typename Encode, typename Decode>
  StatusCode call(Encode&& encode, Decode&& decode);
  // As above, returning the response's status field.
  template <typename Encode>
  StatusCode call(Encode&& encode);
  // A command without results: the encoder `method` with `args`, through call().
  template <typename Method, typename... Args>
  StatusCode command(Method method, const Args&... args);
  // Sends through `send` (returns the encoder status) and waits. SUCCESS means
  // a response is in lastResponse; otherwise the status to hand back.
  template <typename Send>
  StatusCode exchange(Send&& send);
  // One slice of a wait that reads the answer itself: takes the reading
  // unless `holding`, then reads one input report. False when the reading
  // could not be had (the reader thread hands the answer over instead).
  bool readAnswer(bool& holding, std::int32_t sliceMs);
  // connect / connectWithSerialNumber: lets calls through again, opens with
  // `open`, and runs the notification delivery thread while connected.
  template <typename Open>
  bool openWith(Open&& open);
  // The status for a call that ended without an answer.
  static StatusCode unansweredStatus(WaitOutcome outcome, StatusCode sent);
  // Bulk calls (sdk/bulk_results.cpp): the gate for `command` with
  // `length`, then `encode` through call(); reads then collect the announced
  // bytes as described under "Bulk channel". Defined where they are used.
  template <typename Encode>
  StatusCode bulkWrite(const Command& command, std::size_t length, Encode&& encode);
  template <typename Encode>
  StatusCode bulkRead(const Command& command, std::uint16_t length, const BulkReadLayout& layout, ByteBuffer& out,
                      Encode&& encode);
  // Target init results: the status field, and the u32 at `sizeOffset`
  // written to `memorySize` only for status 0 and a frame that holds it.
  StatusCode decodeTargetMemorySize(std::size_t sizeOffset, std::uint32_t& memorySize) const;
  // Runs on the delivery thread for each queued notification frame.
  void deliverNotification(const ByteBuffer& frame);

  // Status field of lastResponse.
  StatusCode responseStatus() const;
  // As responseStatus, but SDK_ERROR_WRONG_RESPONSE for a response shorter
  // than its 6-byte header.
  StatusCode statusOfWholeHeader() const;
  // Counted copy: the count is read when the frame holds the whole count
  // field, else taken as 0; `out` gets at most that many bytes from the data
  // offset. Returns the status field; copies whatever the status.
  StatusCode copyCountedData(const CountedDataLayout& layout, ByteBuffer& out) const;
  // resetDevice / enterBootMode: send without waiting for an answer.
  StatusCode fireAndForget(StatusCode (VelmoAsyncSDK::*encode)(TransactionId));
  // The analog measurements read behind every voltage getter; null pointers
  // are not written.
  StatusCode readAnalogMeasurements(std::uint16_t* shared, std::uint16_t* i3cFirst, std::uint16_t* i3cSecond);

  std::unique_ptr<BlockingApi> blocking_;
  std::unique_ptr<FrameDispatcher> notifications_;
  std::unique_ptr<VelmoAsyncSDK> encoder_;
  BulkCapabilities bulkCapabilities_;
  TransactionId lastTransactionId_ = 0;
  ByteBuffer lastResponse_;

 public:
  // Receives every notification, on the delivery thread. Empty:
  // notifications are dropped. Assign it before connecting.
  NotificationCallback notificationCallback;
  // Asked on the reader thread, for each notification as it arrives, whether
  // anyone wants it: false drops it there (uncounted) instead of queueing it
  // for nobody. Must not block. Empty: every notification is queued.
  // Assign it before connecting.
  std::function<bool()> notificationWanted;
  // Told on the delivery thread when notifications were dropped because the
  // queue was full: how many since the last report, and how many in all.
  // Assign it before connecting.
  std::function<void(std::uint64_t newlyDropped, std::uint64_t totalDropped)> notificationDropCallback;
  // Runs `deliverBatch`, which calls notificationCallback for each of a run
  // of queued notifications, inside whatever scope the callback needs
  // (the Python layer takes the interpreter lock once per run); must call it
  // exactly once. Empty: delivered as they are. On the delivery thread.
  // Assign it before connecting.
  std::function<void(const std::function<void()>& deliverBatch)> notificationBatchScope;
};

}  // namespace velmo
