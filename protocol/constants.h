// Named constants: notification kinds, USB modes, bus and pin numbers, size
// limits and bulk command bits. kNamedConstants is the published table, in
// the order the Python ABI probe lists it.
// Errors: none. Threading: constants.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"
#include "protocol/command_codes.h"

namespace velmo {

// Notification kinds. classifyNotification in frame.h maps the command identifier of an id-0 frame
// to one of these through kNotificationRoutes. It returns NOTIF_UNKNOWN for any identifier that
// table lacks.
enum class NotificationType : std::uint32_t {
  NOTIF_I3C_HJ = 0,
  NOTIF_I3C_IBI = 1,
  NOTIF_GPIO = 2,
  NOTIF_UART = 3,
  NOTIF_I3C_CONNECTOR_EVENT = 4,
  // No route in kNotificationRoutes carries NOTIF_UNKNOWN, so no command identifier maps to it
  // directly; it is only the fallback result.
  NOTIF_UNKNOWN = 5,
  NOTIF_I2C_TARGET_BUS_EVENT = 6,
  NOTIF_SPI_TARGET_BUS_EVENT = 7,
  NOTIF_I3C_TARGET_BUS_EVENT = 8,
};

// describeFrame names an adapter frame that carries this transaction id by its notification kind,
// rather than by its command and status.
inline constexpr TransactionId NOTIFICATION_ID = 0;

inline constexpr std::uint32_t USB_WEBUSB_DISABLED = 0;
inline constexpr std::uint32_t USB_WEBUSB_ENABLED = 1;
// 255 lies outside the 0 and 1 on/off values and still fits the one-byte fields of
// UsbConfigResponseParameters.
inline constexpr std::uint32_t USB_WEBUSB_NO_CHANGE = 255;
inline constexpr std::uint32_t USB_CDC_DISABLED = 0;
inline constexpr std::uint32_t USB_CDC_ENABLED = 1;
inline constexpr std::uint32_t USB_CDC_NO_CHANGE = 255;
// The CDC mode numbers reuse 0 and 1 but belong to a separate field, cdcMode in
// UsbConfigResponseParameters, not to the enabled flags above.
inline constexpr std::uint32_t USB_CDC_UART_PASSTHROUGH = 0;
inline constexpr std::uint32_t USB_CDC_TERMINAL = 1;
inline constexpr std::uint32_t USB_CDC_ORVEN_COMPAT = 2;
inline constexpr std::uint32_t USB_CDC_RS485 = 3;
inline constexpr std::uint32_t USB_CDC_CANFD = 4;

// These sizes are std::size_t, but kNamedConstants stores them as std::uint32_t. The brace
// initialisation compiles only because each is a constant expression whose value fits.
inline constexpr std::size_t I3C_TARGET_MEMORY_SIZE = 1024;
inline constexpr std::size_t MAX_I2C_TRANSFER_LENGTH = 1024;
inline constexpr std::size_t I2C_BULK_MAX_PAYLOAD = 32768;
inline constexpr std::size_t SPI_BULK_MAX_PAYLOAD = 32768;
inline constexpr std::size_t I3C_BULK_MAX_PAYLOAD = 32767;

// bulkCommandBit computes each bulk command value at compile time from the command's code in
// command_codes.h. Changing a code there changes the matching constant with it.
inline constexpr std::uint32_t CMD_I2C_CONTROLLER_WRITE_BULK = bulkCommandBit(cmd::I2C_WRITE_BULK.code);
inline constexpr std::uint32_t CMD_I2C_CONTROLLER_READ_BULK = bulkCommandBit(cmd::I2C_READ_BULK.code);
inline constexpr std::uint32_t CMD_SPI_CONTROLLER_WRITE_BULK = bulkCommandBit(cmd::SPI_WRITE_BULK.code);
inline constexpr std::uint32_t CMD_SPI_CONTROLLER_READ_BULK = bulkCommandBit(cmd::SPI_READ_BULK.code);

// One published name and value. The 32-bit value field means every constant in either table must
// fit in std::uint32_t.
struct NamedConstant {
  std::string_view name;
  std::uint32_t value;
};

// Published constants, in probe order ("BULK_COMMAND_BIT" follows them).
inline constexpr std::array kNamedConstants = {
    NamedConstant{"NOTIF_I3C_HJ", 0},
    NamedConstant{"NOTIF_I3C_IBI", 1},
    NamedConstant{"NOTIF_GPIO", 2},
    NamedConstant{"NOTIF_UART", 3},
    NamedConstant{"NOTIF_I3C_CONNECTOR_EVENT", 4},
    NamedConstant{"NOTIF_UNKNOWN", 5},
    NamedConstant{"NOTIF_I3C_TARGET_BUS_EVENT", 8},
    NamedConstant{"NOTIFICATION_ID", NOTIFICATION_ID},
    NamedConstant{"USB_WEBUSB_DISABLED", USB_WEBUSB_DISABLED},
    NamedConstant{"USB_WEBUSB_ENABLED", USB_WEBUSB_ENABLED},
    NamedConstant{"USB_WEBUSB_NO_CHANGE", USB_WEBUSB_NO_CHANGE},
    NamedConstant{"USB_CDC_DISABLED", USB_CDC_DISABLED},
    NamedConstant{"USB_CDC_ENABLED", USB_CDC_ENABLED},
    NamedConstant{"USB_CDC_NO_CHANGE", USB_CDC_NO_CHANGE},
    NamedConstant{"USB_CDC_UART_PASSTHROUGH", USB_CDC_UART_PASSTHROUGH},
    NamedConstant{"USB_CDC_TERMINAL", USB_CDC_TERMINAL},
    NamedConstant{"USB_CDC_ORVEN_COMPAT", USB_CDC_ORVEN_COMPAT},
    NamedConstant{"USB_CDC_RS485", USB_CDC_RS485},
    NamedConstant{"USB_CDC_CANFD", USB_CDC_CANFD},
    NamedConstant{"I2C_BUS_A", 0},
    NamedConstant{"I2C_BUS_B", 1},
    NamedConstant{"GPIO_1", 0},
    NamedConstant{"GPIO_2", 1},
    NamedConstant{"GPIO_3", 2},
    NamedConstant{"GPIO_4", 3},
    NamedConstant{"GPIO_5", 4},
    NamedConstant{"GPIO_6", 5},
    NamedConstant{"GPIO_LOW", 0},
    NamedConstant{"GPIO_HIGH", 1},
    NamedConstant{"GPIO_DIGITAL_INPUT", 0},
    NamedConstant{"GPIO_DIGITAL_OUTPUT", 1},
    NamedConstant{"GPIO_TRIGGER_RISING_EDGE", 1},
    NamedConstant{"GPIO_TRIGGER_FALLING_EDGE", 2},
    NamedConstant{"GPIO_TRIGGER_BOTH_EDGES", 3},
    NamedConstant{"I3C_TARGET_MEMORY_SIZE", I3C_TARGET_MEMORY_SIZE},
    NamedConstant{"MAX_I2C_TRANSFER_LENGTH", MAX_I2C_TRANSFER_LENGTH},
    NamedConstant{"I2C_BULK_MAX_PAYLOAD", I2C_BULK_MAX_PAYLOAD},
    NamedConstant{"SPI_BULK_MAX_PAYLOAD", SPI_BULK_MAX_PAYLOAD},
    NamedConstant{"I3C_BULK_MAX_PAYLOAD", I3C_BULK_MAX_PAYLOAD},
};

// The bulk command constants sit in their own table, not in kNamedConstants. Both arrays take
// their element type and size from their initialisers by class template argument deduction.
inline constexpr std::array kBulkCommandBits = {
    NamedConstant{"CMD_I2C_CONTROLLER_WRITE_BULK", CMD_I2C_CONTROLLER_WRITE_BULK},
    NamedConstant{"CMD_I2C_CONTROLLER_READ_BULK", CMD_I2C_CONTROLLER_READ_BULK},
    NamedConstant{"CMD_SPI_CONTROLLER_WRITE_BULK", CMD_SPI_CONTROLLER_WRITE_BULK},
    NamedConstant{"CMD_SPI_CONTROLLER_READ_BULK", CMD_SPI_CONTROLLER_READ_BULK},
};

}  // namespace velmo
