// StatusCode: the 16-bit result of every operation below the Python layer.
// Adapter codes (FW_*) are grouped by interface in the high byte; host codes
// (SDK_ERROR_*) are multiples of 0x2000. The list is defined once, here, as
// data; the enum, the name lookup and the Python registration all expand it.
// Errors: none. Threading: constant data only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmo {

// Each X(name, value) row is one status code; the enum and kStatusCodes below both expand this
// list, so a new code needs only one new row here. Values must stay unique: statusName returns the
// first row that matches, so a repeated value would always report the earlier name. Adapter rows
// keep the interface in the high byte, e.g. 0x0203 is the third I2C code, and host rows use only
// the top three bits (0x2000 to 0xC000), so the two ranges never overlap.
#define VELMO_STATUS_CODES(X)                            \
  X(SUCCESS, 0x0000)                                     \
  X(FW_UNSUPPORTED_COMMAND, 0x0001)                      \
  X(FW_INVALID_COMMAND, 0x0002)                          \
  X(FW_FULL_RECEPTION_QUEUE, 0x0003)                     \
  X(FW_INVALID_PARAMETER, 0x0004)                        \
  X(FW_FEATURE_NOT_SUPPORTED_BY_HARDWARE, 0x0005)        \
  X(FW_INTERFACE_NOT_INITIALIZED, 0x0006)                \
  X(FW_INTERFACE_ALREADY_INITIALIZED, 0x0007)            \
  X(FW_BUS_NOT_SUPPORTED, 0x0008)                        \
  X(FW_BUS_TIMEOUT, 0x0009)                              \
  X(FW_RX_FIFO_FULL, 0x000A)                             \
  X(FW_TX_FIFO_EMPTY, 0x000B)                            \
  X(FW_UNHANDLED_ERROR, 0x000C)                          \
  X(FW_INTERFACE_UNAVAILABLE_IN_CDC_MODE, 0x000D)        \
  X(FW_VOLTAGE_OUT_OF_RANGE, 0x0101)                     \
  X(FW_EXTERNAL_VOLTAGE_DETECTED, 0x0102)                \
  X(FW_VOLTAGE_ADJUSTMENT_FAILURE, 0x0103)               \
  X(FW_I3C_PORTS_NOT_POWERED, 0x0104)                    \
  X(FW_BOTH_I3C_PORTS_POWERED, 0x0105)                   \
  X(FW_VOLTAGE_OUT_OF_RANGE_ON_I3C_LV, 0x0106)           \
  X(FW_VOLTAGE_OUT_OF_RANGE_ON_I3C_HV, 0x0107)           \
  X(FW_SETTINGS_SAVE_FAILED, 0x0108)                     \
  X(FW_SHELL_MODE_ACTIVE, 0x0109)                        \
  X(FW_I2C_PULLUP_RESISTOR_SETTING_FAILURE, 0x0201)      \
  X(FW_I2C_ARBITRATION_LOST, 0x0202)                     \
  X(FW_I2C_NACK_ADDRESS, 0x0203)                         \
  X(FW_I2C_NACK_BYTE, 0x0204)                            \
  X(FW_I2C_BIT_ERROR, 0x0205)                            \
  X(FW_I2C_START_STOP_ERROR, 0x0206)                     \
  X(FW_I2C_BUSY, 0x0207)                                 \
  X(FW_I2C_TIMEOUT_CONTINUE_TRANSFER, 0x0208)            \
  X(FW_I2C_TIMEOUT_WAITING_BUS_EVENT, 0x0209)            \
  X(FW_I2C_TIMEOUT_SCL_LOW, 0x020A)                      \
  X(FW_I2C_DMA_REQUEST_FAIL, 0x020B)                     \
  X(FW_I2C_INVALID_PARAMETER, 0x020C)                    \
  X(FW_I2C_NO_TRANSFER_IN_PROGRESS, 0x020D)              \
  X(FW_I2C_UNEXPECTED_STATE, 0x020E)                     \
  X(FW_I2C_BUS_WITH_NO_TARGETS_CONNECTED, 0x020F)        \
  X(FW_I2C_TARGET_STAGING_UNAVAILABLE, 0x0210)           \
  X(FW_I2C_TARGET_SURPASSED_MEMORY_SIZE, 0x0211)         \
  X(FW_I2C_TARGET_PAYLOAD_TRANSFER_FAILED, 0x0212)       \
  X(FW_I2C_TARGET_WRONG_MODEL, 0x0213)                   \
  X(FW_I2C_TARGET_INVALID_CONFIG, 0x0214)                \
  X(FW_I2C_TARGET_REGION_TABLE_FULL, 0x0215)             \
  X(FW_I2C_ROLE_CONFLICT, 0x0216)                        \
  X(FW_SPI_TARGET_STAGING_UNAVAILABLE, 0x0310)           \
  X(FW_SPI_TARGET_SURPASSED_MEMORY_SIZE, 0x0311)         \
  X(FW_SPI_TARGET_PAYLOAD_TRANSFER_FAILED, 0x0312)       \
  X(FW_SPI_TARGET_WRONG_MODEL, 0x0313)                   \
  X(FW_SPI_TARGET_INVALID_CONFIG, 0x0314)                \
  X(FW_SPI_TARGET_REGION_TABLE_FULL, 0x0315)             \
  X(FW_SPI_ROLE_CONFLICT, 0x0316)                        \
  X(FW_UART_IN_VCOM_PORT_MODE, 0x0401)                   \
  X(FW_GPIO_NOT_CONFIGURED, 0x0501)                      \
  X(FW_GPIO_WRONG_CONFIGURATION, 0x0502)                 \
  X(FW_FULL_TARGET_DEVICES_TABLE, 0x0601)                \
  X(FW_NOT_ENOUGH_SPACE_IN_TARGET_DEVICES_TABLE, 0x0602) \
  X(FW_TARGET_DEVICES_TABLE_OVERFLOW, 0x0603)            \
  X(FW_TARGET_ADDRESS_NOT_FOUND_IN_THE_TABLE, 0x0604)    \
  X(FW_REPEATED_TARGET_ADDRESS, 0x0605)                  \
  X(FW_INVALID_TARGET_ADDRESS, 0x0606)                   \
  X(FW_I3C_BUS_INIT_NACK_RSTDAA, 0x0607)                 \
  X(FW_I3C_BUS_INIT_NACK_SETDASA, 0x0608)                \
  X(FW_I3C_BUS_INIT_NACK_SETAASA, 0x0609)                \
  X(FW_I3C_BUS_INIT_NACK_ENTDAA, 0x060A)                 \
  X(FW_I3C_NACK_ADDRESS, 0x060B)                         \
  X(FW_I3C_I2C_NACK_BYTE, 0x060C)                        \
  X(FW_I3C_TRANSFER_ABORTED_BY_CONTROLLER, 0x060D)       \
  X(FW_I3C_TRANSFER_MWL_REACHED, 0x060E)                 \
  X(FW_I3C_TRANSFER_MRL_REACHED, 0x060F)                 \
  X(FW_I3C_TRANSFER_PARITY_ERROR, 0x0610)                \
  X(FW_IBI_REQUEST_ACCEPTED, 0x0611)                     \
  X(FW_IBI_REQUEST_ACCEPTED_WITH_PAYLOAD, 0x0612)        \
  X(FW_IBI_REQUEST_REJECTED, 0x0613)                     \
  X(FW_HJ_REQUEST_ACCEPTED, 0x0614)                      \
  X(FW_HJ_REQUEST_REJECTED, 0x0615)                      \
  X(FW_REGISTER_ADDRESS_OUT_OF_RANGE, 0x0616)            \
  X(FW_SURPASSED_MEMORY_SIZE, 0x0617)                    \
  X(FW_I3C_TRANSFER_CRC_ERROR, 0x0618)                   \
  X(FW_I3C_ENGINE_BUSY, 0x0619)                          \
  X(FW_I3C_TRANSFER_INCOMPLETE_READ, 0x061A)             \
  X(SDK_ERROR_TIMEOUT, 0x2000)                           \
  X(SDK_ERROR_DISCONNECT, 0x4000)                        \
  X(SDK_ERROR_UNEXPECTED_RESPONSE, 0x6000)               \
  X(SDK_ERROR_WRONG_REQUEST, 0x8000)                     \
  X(SDK_ERROR_WRONG_RESPONSE, 0xA000)                    \
  X(SDK_ERROR_BULK_UNAVAILABLE, 0xC000)

// The 16-bit underlying type lets a code be cast to and from its wire value directly; the largest
// row, 0xC000, fits.
enum class StatusCode : std::uint16_t {
// Turns each row into "name = value,"; the trailing comma after the last row is allowed in an
// enum, and the macro is undefined right after use so its name does not leak to includers.
#define VELMO_STATUS_ENUMERATOR(name, value) name = value,
  VELMO_STATUS_CODES(VELMO_STATUS_ENUMERATOR)
#undef VELMO_STATUS_ENUMERATOR
};

// One lookup row: name is built from the row's identifier by the # operator, so it views a string
// literal with static storage and never dangles.
struct StatusCodeEntry {
  std::string_view name;
  StatusCode code;
};

// Every member in declaration order (for registration and lookups).
inline constexpr std::array kStatusCodes = {
#define VELMO_STATUS_ENTRY(name, value) StatusCodeEntry{#name, StatusCode::name},
    VELMO_STATUS_CODES(VELMO_STATUS_ENTRY)
#undef VELMO_STATUS_ENTRY
};

// Returns the member name, or an empty view for a value that is no member.
constexpr std::string_view statusName(std::uint16_t value) {
  // Linear scan in declaration order; being constexpr, it also works in constant expressions.
  for (const auto& entry : kStatusCodes) {
    // Compares raw 16-bit values, so a reply field can be looked up without first casting it to
    // StatusCode, which would accept values outside the list unchecked. Example: 0x0203 returns
    // FW_I2C_NACK_ADDRESS.
    if (static_cast<std::uint16_t>(entry.code) == value) return entry.name;
  }
  // Reached for any value with no row, e.g. 0x0100, which lies in the supply group's high byte but
  // has no entry; callers test empty() to tell this case apart.
  return {};
}

// Inverse of the raw comparison in statusName: gives the value that goes on the wire, with no
// check needed because every enumerator fits in 16 bits.
constexpr std::uint16_t toWire(StatusCode code) { return static_cast<std::uint16_t>(code); }

}  // namespace velmo
