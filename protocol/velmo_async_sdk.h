// VelmoAsyncSDK: the asynchronous command API. The caller picks a transaction
// id, the object encodes one request frame, hands it to the device link and
// returns a StatusCode at once; answers (and notifications) reach the caller
// raw through the response callback installed with onResponse().
//
// Errors: nothing here throws for a bad argument or a failed transfer. Every
// command returns, in this order of checks:
//   SDK_ERROR_DISCONNECT    when the object is not connected (nothing sent);
//   SDK_ERROR_BULK_UNAVAILABLE for a bulk-path command when the adapter's
//                           bulk interface is not open (nothing sent);
//   SDK_ERROR_WRONG_REQUEST when an argument does not fit the frame (nothing sent);
//   SDK_ERROR_DISCONNECT    when the link could not send the frame (the object
//                           stays connected; a bulk write then sends no data);
//   SDK_ERROR_TIMEOUT       for a bulk write whose data could not be delivered
//                           over the bulk channel within 2000 ms after its
//                           frame was sent (not retried; getLastBulkError()
//                           tells why);
//   SUCCESS                 when the frame (and a bulk write's data) was handed
//                           to the link. SUCCESS says nothing about the
//                           adapter's answer.
//
// Threading: no locks of its own. Commands, connect and disconnect are made from one
// thread at a time. The response callback runs on the link's reader thread;
// it must not block for long, must not call disconnect() and must not destroy
// this object. isConnected() may be asked from any thread.
//
// Every command method below takes the transaction id first, does not block
// beyond the HID writes of its frame, and never calls back by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/byte_buffer.h"
#include "link/response_callback.h"
#include "protocol/enums.h"
#include "protocol/records.h"
#include "protocol/status_code.h"

namespace velmo {

class CommunicationManager;

// Byte data handed to an encoder; copied into the frame before the call returns.
using ByteView = std::span<const std::uint8_t>;
// Optional extra CCC data (SETXTIME, SETBUSCON); nullopt means "none".
using OptionalByteView = std::optional<ByteView>;
// The SPI target's JEDEC id field: always 8 bytes, zero-padded by the caller.
using JedecIdView = std::span<const std::uint8_t, 8>;

class VelmoAsyncSDK {
 public:
  // Creates the communication manager and installs a callback that drops every
  // frame until onResponse() is called. Touches no USB device.
  VelmoAsyncSDK();
  // Closes the connection and joins the reader thread (through the manager).
  ~VelmoAsyncSDK();

  // The manager's reader thread calls back into this object's callback slot,
  // so the object stays where it was built.
  VelmoAsyncSDK(const VelmoAsyncSDK&) = delete;
  VelmoAsyncSDK& operator=(const VelmoAsyncSDK&) = delete;
  VelmoAsyncSDK(VelmoAsyncSDK&&) = delete;
  VelmoAsyncSDK& operator=(VelmoAsyncSDK&&) = delete;

  // ---- Object management ----------------------------------------------------

  // Replaces the response callback. It is called on the reader thread with
  // every complete frame (responses and notifications). Does not block.
  // Call it while disconnected: the reader thread uses the slot unlocked.
  void onResponse(ResponseCallback callback);
  // Opens the adapter at the HID device path. Returns true when connected (the
  // result is also the new connected flag). Blocks while the device opens.
  bool connect(const std::string& path);
  // Opens the first adapter with the given serial number; as connect().
  bool connectWithSerialNumber(const std::string& serial);
  // Closes the device and joins the reader thread; clears the connected flag.
  // Must not be called from the response callback.
  void disconnect();
  // Opens the connected device again (fresh HID handle and reader thread),
  // for a caller that learnt that reading failed. Returns false when not
  // connected or when the device cannot be opened. Blocks like disconnect;
  // must not be called from the response callback.
  bool reopenLink();
  // Replaces the callback told, on the reader thread, that reading from the
  // device started to fail (the next command will try one reopen). It must
  // not block. Call it while disconnected.
  void onReadFailure(std::function<void()> callback);
  // Replaces the observer shown every frame sent and received (an empty
  // function removes it): frames sent on the sending thread, before they go
  // out; frames received on the reader thread, before the response callback.
  // May be called from any thread, connected or not. Does not block.
  void observeFrames(FrameObserver observer);
  // True after a successful connect and before disconnect / enterBootMode.
  bool isConnected() const { return connected_; }

  // Reading the answers on the caller's thread (see VelmoDriver): take the
  // reading from the reader thread (false when it cannot be taken now), read
  // one input report, whose frame, once complete, goes to the response
  // callback on this thread (returns as VelmoDriver::readInput), give it
  // back; and, from the response callback on the reader thread, ask the
  // reader to stand aside for a moment after this frame. None blocks except
  // readInput (up to `timeoutMs`).
  bool takeReading();
  int readInput(int timeoutMs);
  void giveBackReading();
  void standAsideAfterThisFrame();

  // Bulk side channel pass-throughs. isBulkTransportAvailable: true when the
  // adapter's vendor bulk interface is open. getLastBulkError: text of the
  // last bulk failure, empty after a success. receivePayload: reads exactly
  // `length` bytes into `destination`, blocking up to `timeoutMs`; true on
  // success. None of them calls back.
  bool isBulkTransportAvailable() const;
  std::string getLastBulkError() const;
  bool receivePayload(std::uint8_t* destination, std::uint64_t length, std::uint32_t timeoutMs);

  // ---- System and configuration (group 4) -----------------------------------

  StatusCode resetDevice(TransactionId id);
  // On a successful send the object disconnects itself: the adapter leaves its
  // normal operation and is not talked to again on this connection.
  StatusCode enterBootMode(TransactionId id);
  StatusCode i3cSetBusVoltage(TransactionId id, std::uint16_t voltageMv);
  // I2C, SPI, UART and GPIO share one supply: setting any of them sets all four.
  StatusCode setI2cSpiUartGpioVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
  StatusCode i2cSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
  StatusCode spiSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
  StatusCode uartSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
  StatusCode gpioSetVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
  StatusCode getUsbString(TransactionId id, std::uint8_t subCommand);
  StatusCode getAnalogMeasurements(TransactionId id);
  StatusCode i3cUseExternalVoltage(TransactionId id, bool useExternal);
  StatusCode useExternalI2cSpiUartGpioVoltage(TransactionId id, bool useExternal);
  StatusCode i2cUseExternalVoltage(TransactionId id, bool useExternal);
  StatusCode spiUseExternalVoltage(TransactionId id, bool useExternal);
  StatusCode uartUseExternalVoltage(TransactionId id, bool useExternal);
  StatusCode gpioUseExternalVoltage(TransactionId id, bool useExternal);
  StatusCode setUsbConfig(TransactionId id, const UsbConfig& config);
  StatusCode getUsbConfig(TransactionId id);
  // Asks which commands the adapter accepts over the bulk channel. Sent over
  // HID; needs no bulk interface.
  StatusCode getBulkCapabilities(TransactionId id);

  // ---- I2C controller (groups 8 and 9) --------------------------------------

  StatusCode i2cDeinit(TransactionId id, std::uint8_t bus);
  StatusCode i2cSetPullUpResistors(TransactionId id, std::uint8_t bus, std::uint8_t pullUp);
  StatusCode i2cControllerInit(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
  StatusCode i2cSetParameters(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
  // Subaddress: at most 4 bytes, most significant first. Data: at most 65535 bytes.
  StatusCode i2cWrite(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress, ByteView data,
                      bool nonStop);
  StatusCode i2cRead(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                     std::uint16_t length, bool nonStop);
  StatusCode i2cScanBus(TransactionId id, std::uint8_t bus, bool include10Bit);

  // ---- SPI controller (groups 12 and 13) ------------------------------------

  StatusCode spiDeinit(TransactionId id);
  StatusCode spiControllerInit(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                               SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                               std::uint32_t frequencyHz);
  StatusCode spiSetParameters(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                              SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                              std::uint32_t frequencyHz);
  // Data and transfer length: at most 1024 each.
  StatusCode spiTransfer(TransactionId id, ByteView data, std::uint16_t transferLength);

  // ---- UART (group 16) and GPIO (group 20) ----------------------------------

  StatusCode uartDeinit(TransactionId id);
  StatusCode uartInit(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                      UartDataSize dataSize, UartStopBit stopBit);
  StatusCode uartSetParameters(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                               UartDataSize dataSize, UartStopBit stopBit);
  // Data: at most 65535 bytes.
  StatusCode uartSendMessage(TransactionId id, ByteView data);
  // The level is sent only for DIGITAL_OUTPUT and ignored for inputs.
  StatusCode gpioConfigurePin(TransactionId id, GpioPinNumber pin, GpioFunctionality functionality,
                              GpioLogicLevel initialLevel);
  StatusCode gpioDigitalWrite(TransactionId id, GpioPinNumber pin, GpioLogicLevel level);
  StatusCode gpioDigitalRead(TransactionId id, GpioPinNumber pin);
  StatusCode gpioConfigureInterrupt(TransactionId id, GpioPinNumber pin, GpioTriggerType trigger);
  StatusCode gpioDisableInterrupt(TransactionId id, GpioPinNumber pin);

  // ---- I3C controller and private transfers (group 25) ----------------------

  // The four bytes are I3cPushPullRate, I3cOpenDrainTransferRate,
  // I2cTransferRate and I3cDriveStrength values.
  StatusCode i3cControllerInit(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                               std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength);
  StatusCode i3cSetParameters(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                              std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength);
  // At most 255 targets.
  StatusCode i3cInitBus(TransactionId id, std::span<const I3cTargetInfo> targets);
  StatusCode i3cResetBus(TransactionId id);
  StatusCode i3cGetDeviceTable(TransactionId id);
  StatusCode i3cSetTargetDeviceConfiguration(TransactionId id, std::uint8_t address,
                                             I3cTargetConfiguration configuration);
  // SDR and legacy I2C: subaddress at most 4 bytes, copied as given. Writes:
  // data at most 65535 bytes. Flags may be combined I3cTransferFlags bits.
  StatusCode i3cSdrWrite(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                         I3cTransferFlags flags);
  StatusCode i3cSdrRead(TransactionId id, std::uint8_t address, ByteView subaddress, std::uint16_t length,
                        I3cTransferFlags flags);
  StatusCode i3cHdrDdrWrite(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, ByteView data,
                            I3cTransferFlags flags);
  StatusCode i3cHdrDdrRead(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length,
                           I3cTransferFlags flags);
  StatusCode i3cLegacyI2cWrite(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                               I3cTransferFlags flags);
  StatusCode i3cLegacyI2cRead(TransactionId id, std::uint8_t address, ByteView subaddress, std::uint16_t length,
                              I3cTransferFlags flags);
  StatusCode i3cTargetResetPattern(TransactionId id);
  StatusCode i3cHdrExitPattern(TransactionId id);

  // ---- Bulk-path transfers --------------------------------------------------
  //
  // The frame goes over HID with the lengths; writes then push their data over
  // the bulk OUT endpoint (2000 ms), blocking until it is delivered. Reads
  // return once the frame is sent: the answer announces how many bytes follow
  // on the bulk IN endpoint, which the caller collects with receivePayload().
  // Checks, in order: connected, bulk interface open, argument limits.
  // Sizes (data for writes, requested length for reads) must be 1..32768 for
  // I2C and SPI, 1..32767 for I3C SDR and legacy I2C, and 1..1024 and even
  // for I3C HDR-DDR; subaddresses at most 4 bytes.

  StatusCode spiWriteBulk(TransactionId id, ByteView data);
  // At most 65535 command bytes, sent in the frame before the read.
  StatusCode spiReadBulk(TransactionId id, ByteView commandBytes, std::uint16_t readLength);
  // At most 1024 bytes to send, carried in the frame; the bytes clocked in
  // (transferLength) come back over bulk.
  StatusCode spiTransferBulk(TransactionId id, ByteView data, std::uint16_t transferLength);
  StatusCode i2cWriteBulk(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress, ByteView data,
                          bool nonStop);
  StatusCode i2cReadBulk(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                         std::uint16_t length, bool nonStop);
  StatusCode i3cSdrWriteBulk(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                             I3cTransferFlags flags);
  StatusCode i3cSdrReadBulk(TransactionId id, std::uint8_t address, ByteView subaddress, std::uint16_t length,
                            I3cTransferFlags flags);
  StatusCode i3cHdrDdrWriteBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, ByteView data,
                                I3cTransferFlags flags);
  StatusCode i3cHdrDdrReadBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length,
                               I3cTransferFlags flags);
  StatusCode i3cLegacyI2cWriteBulk(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                                   I3cTransferFlags flags);
  StatusCode i3cLegacyI2cReadBulk(TransactionId id, std::uint8_t address, ByteView subaddress, std::uint16_t length,
                                  I3cTransferFlags flags);

  // ---- Target mode (groups 10, 14 and 26) -----------------------------------
  //
  // Init starts an emulation, set-parameters changes a running one; both
  // send the same payload and check no value. I2C and SPI target memory moves
  // over the bulk channel like the bulk transfers above (1..32768 bytes);
  // I3C target memory travels inside the frames.

  StatusCode i2cTargetInit(TransactionId id, std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                           I2cTargetMemoryLayout memoryLayout, I2cTargetModel model);
  StatusCode i2cTargetSetParameters(TransactionId id, std::uint8_t bus, std::uint16_t address,
                                    I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout,
                                    I2cTargetModel model);
  StatusCode i2cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data);
  StatusCode i2cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);
  StatusCode i2cTargetSetEepromConfig(TransactionId id, std::uint16_t totalSize, std::uint16_t pageSize,
                                      std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs,
                                      I2cTargetEepromBusyBehavior busyBehavior, std::uint8_t erasedValue,
                                      std::uint16_t writeProtectStart, std::uint16_t writeProtectEnd);
  StatusCode i2cTargetErase(TransactionId id, I2cTargetEraseScope scope, std::uint16_t address);
  StatusCode i2cTargetSetRegisterRegion(TransactionId id, std::uint16_t startAddress, std::uint16_t endAddress,
                                        I2cTargetRegisterAccess access, std::uint8_t width, std::uint8_t flags);

  StatusCode spiTargetInit(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                           SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model, SpiTargetEngine engine);
  StatusCode spiTargetSetParameters(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                    SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                    SpiTargetEngine engine);
  StatusCode spiTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data);
  StatusCode spiTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);
  // All 8 JEDEC bytes are sent; jedecIdLength (at most 8) says how many are the id.
  StatusCode spiTargetSetFlashConfig(TransactionId id, std::uint8_t addressBytes, std::uint16_t pageSize,
                                     std::uint32_t writeCycleUs, std::uint8_t jedecIdLength, JedecIdView jedecId,
                                     std::uint8_t flags);

  // PID: exactly 6 bytes, most significant first; sent split into its fields.
  // Static address at most 0x7F; MWL and MRL at most 1024.
  StatusCode i3cTargetInit(TransactionId id, I3cTargetMemoryLayout memoryLayout, ByteView pid, I3cBCR bcr,
                           std::uint8_t dcr, std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
  StatusCode i3cTargetSetParameters(TransactionId id, I3cTargetMemoryLayout memoryLayout, ByteView pid, I3cBCR bcr,
                                    std::uint8_t dcr, std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
  // Memory address below 1024; at most 1024 bytes.
  StatusCode i3cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data);
  StatusCode i3cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);

  // ---- I3C CCCs (group 25, code 9) ------------------------------------------

  // Generic CCC. Data must be empty for reads and at most 255 bytes. The
  // payload length is sent as given (not compared with the data size). Only
  // bit 0 (NONSTOP) of the flags is carried.
  StatusCode i3cCccTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                            I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type, std::uint8_t payloadLength,
                            CCC ccc, std::uint8_t definingByte, ByteView data);

  StatusCode i3cCccRSTDAA(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccSETDASA(TransactionId id, std::uint8_t staticAddress, std::uint8_t dynamicAddress,
                           I3cTransferFlags flags);
  // At most 255 addresses, sent unshifted.
  StatusCode i3cCccSETAASA(TransactionId id, ByteView staticAddresses, I3cTransferFlags flags);
  StatusCode i3cCccSETNEWDA(TransactionId id, std::uint8_t oldDynamicAddress, std::uint8_t newDynamicAddress,
                            I3cTransferFlags flags);
  // Events: I3CEvent bits.
  StatusCode i3cCccENECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccENECDirect(TransactionId id, std::uint8_t address, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccDISECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccDISECDirect(TransactionId id, std::uint8_t address, std::uint8_t events, I3cTransferFlags flags);
  StatusCode i3cCccENTAS0Broadcast(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccENTAS1Broadcast(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccENTAS2Broadcast(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccENTAS3Broadcast(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccENTAS0Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS1Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS2Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccENTAS3Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccSETMWLBroadcast(TransactionId id, std::uint16_t mwl, I3cTransferFlags flags);
  StatusCode i3cCccSETMWLDirect(TransactionId id, std::uint8_t address, std::uint16_t mwl, I3cTransferFlags flags);
  StatusCode i3cCccSETMRLBroadcast(TransactionId id, std::uint16_t mrl, std::optional<std::uint8_t> ibiLength,
                                   I3cTransferFlags flags);
  StatusCode i3cCccSETMRLDirect(TransactionId id, std::uint8_t address, std::uint16_t mrl,
                                std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags);
  StatusCode i3cCccGETMWL(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETMRL(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETPID(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETBCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETDCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETSTATUS(TransactionId id, std::uint8_t address, std::optional<std::uint8_t> definingByte,
                             I3cTransferFlags flags);
  StatusCode i3cCccGETMXDS(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccGETCAPS(TransactionId id, std::uint8_t address, std::optional<std::uint8_t> definingByte,
                           I3cTransferFlags flags);
  StatusCode i3cCccGETXTIME(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  // Sub-command / context byte first, then the optional bytes; 255 bytes at most in total.
  StatusCode i3cCccSETXTIMEBroadcast(TransactionId id, std::uint8_t subCommand, OptionalByteView data,
                                     I3cTransferFlags flags);
  StatusCode i3cCccSETXTIMEDirect(TransactionId id, std::uint8_t address, std::uint8_t subCommand,
                                  OptionalByteView data, I3cTransferFlags flags);
  StatusCode i3cCccSETBUSCONBroadcast(TransactionId id, std::uint8_t context, OptionalByteView data,
                                      I3cTransferFlags flags);
  StatusCode i3cCccRSTACTBroadcast(TransactionId id, I3cTargetResetDefByte definingByte, I3cTransferFlags flags);
  // READ asks the target for one byte back; WRITE sends none.
  StatusCode i3cCccRSTACTDirect(TransactionId id, std::uint8_t address, I3cTargetResetDefByte definingByte,
                                I3cTransferDirection direction, I3cTransferFlags flags);
  StatusCode i3cCccRSTGRPABroadcast(TransactionId id, I3cTransferFlags flags);
  StatusCode i3cCccRSTGRPADirect(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
  StatusCode i3cCccSETGRPADirect(TransactionId id, std::uint8_t address, std::uint8_t groupAddress,
                                 I3cTransferFlags flags);
  // At most 15 targets (one 16-byte entry each in a one-byte payload length).
  StatusCode i3cCccENTDAA(TransactionId id, std::span<const I3cTargetInfo> targets);

 private:
  // The steps every command shares: connected check, then the builder (which
  // yields nullopt when an argument does not fit), then the send.
  template <typename Build>
  StatusCode submit(Build&& build) {
    if (!connected_) return StatusCode::SDK_ERROR_DISCONNECT;
    return sendFrame(std::forward<Build>(build)());
  }
  // nullopt: SDK_ERROR_WRONG_REQUEST; failed send: SDK_ERROR_DISCONNECT.
  StatusCode sendFrame(const std::optional<ByteBuffer>& frame);
  // The bulk-path steps: connected, then bulk interface open, then the
  // builder, the send, and the payload (if any) over the bulk channel.
  template <typename Build>
  StatusCode submitBulk(Build&& build, ByteView payload = {}) {
    if (!connected_) return StatusCode::SDK_ERROR_DISCONNECT;
    if (!isBulkTransportAvailable()) return StatusCode::SDK_ERROR_BULK_UNAVAILABLE;
    return sendBulkFrame(std::forward<Build>(build)(), payload);
  }
  // As sendFrame, then the payload: failed delivery is SDK_ERROR_TIMEOUT.
  StatusCode sendBulkFrame(const std::optional<ByteBuffer>& frame, ByteView payload);

  std::unique_ptr<CommunicationManager> manager_;
  std::atomic<bool> connected_{false};
};

}  // namespace velmo
