// Configuration enumerations shared by every layer, with their wire values.
// Each enumeration is declared once through VELMO_DEFINE_ENUM, which also
// records its Python name, Python kind and member table (EnumInfo<T>), so the
// Python registration iterates data instead of repeating the names.
// Encoders write every value as one byte. Errors: none. Threading: constants.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace velmo {

// Each VELMO_DEFINE_ENUM call names one of these three enumerators, which the macro pastes as
// EnumKind::Kind to choose the Python base class. Flag is used only by GpioTriggerType,
// I3cTransferFlags and I3CEvent. Their nonzero values are single bits or unions of bits, such as
// BOTH_EDGES = 3, which is RISING_EDGE 1 plus FALLING_EDGE 2.
enum class EnumKind { Plain, Int, Flag };  // enum.Enum, enum.IntEnum, enum.IntFlag

// One row of an EnumInfo<T>::members table, built by VELMO_ENUM_ENTRY. Rows appear in the order
// the list macro names them, and aliases get rows of their own.
template <typename T>
struct EnumMember {
  // Comes from stringising the enumerator token, so it always spells the C++ enumerator exactly.
  // It views a string literal with static storage, so it never dangles.
  std::string_view name;
  // Holds the typed enumerator T::name rather than a bare number, so two rows with the same number
  // still keep different names.
  T value;
};

// Only declared. Naming EnumInfo for a type that did not pass through VELMO_DEFINE_ENUM uses an
// incomplete type and fails to compile, instead of giving an empty table.
template <typename T>
struct EnumInfo;  // specialised by VELMO_DEFINE_ENUM

// First X callback: X(NAME, 3) becomes NAME = 3, inside the enum body. The trailing comma after
// the last enumerator is legal C++.
#define VELMO_ENUM_ENUMERATOR(name, value) name = value,
// Second X callback: it expands to a braced EnumMember<T>. It names T, which exists only as the
// alias declared inside the EnumInfo specialisation, so this macro works only within
// VELMO_DEFINE_ENUM.
#define VELMO_ENUM_ENTRY(name, value) EnumMember<T>{#name, T::name},

// LIST is expanded twice, once with each callback, so the enumerators and the member table come
// from one source and cannot disagree. Every enumeration is 32 bits underneath. The specialisation
// must expand inside namespace velmo, where EnumInfo is declared. Kind must be Plain, Int or Flag.
// std::array deduces the length of members from the rows: I3cTransferFlags gets four rows even
// though SKIP_EXIT_PATTERN repeats value 1.
#define VELMO_DEFINE_ENUM(Type, PyName, Kind, LIST)                     \
  enum class Type : std::uint32_t { LIST(VELMO_ENUM_ENUMERATOR) };      \
  template <>                                                           \
  struct EnumInfo<Type> {                                               \
    using T = Type;                                                     \
    static constexpr std::string_view cppName = #Type;                  \
    static constexpr std::string_view pythonName = PyName;              \
    static constexpr EnumKind kind = EnumKind::Kind;                    \
    static constexpr auto members = std::array{LIST(VELMO_ENUM_ENTRY)}; \
  };

// The member lists are laid out by hand: clang-format does not settle on one
// layout for these multi-line macros.
// clang-format off
#define VELMO_DEVICE_MODEL(X) X(UNKNOWN, 0) X(HALBERD, 1) X(TREVET, 2)
// Traced: VELMO_DEVICE_MODEL yields enum class DeviceModel { UNKNOWN = 0, HALBERD = 1, TREVET = 2,
// } and EnumInfo<DeviceModel> with cppName "DeviceModel", pythonName "DeviceModel", kind
// EnumKind::Plain and three rows in members. The same holds for every call below: changing a
// number in the list macro changes both the wire value and the published value.
VELMO_DEFINE_ENUM(DeviceModel, "DeviceModel", Plain, VELMO_DEVICE_MODEL)

#define VELMO_I2C_BUS(X) X(A, 0) X(B, 1)
VELMO_DEFINE_ENUM(I2cBus, "I2cBus", Plain, VELMO_I2C_BUS)

#define VELMO_I2C_PULL_UP(X)                                                                                          \
  X(OHM_150, 0)                                                                                                       \
  X(OHM_220, 1) X(OHM_330, 2) X(OHM_470, 3) X(OHM_680, 4) X(KOHM_1_0, 5) X(KOHM_1_5, 6) X(KOHM_2_2, 7) X(KOHM_3_3, 8) \
      X(KOHM_4_0, 9) X(KOHM_4_7, 10) X(KOHM_10_0, 11) X(DISABLE, 12)
VELMO_DEFINE_ENUM(I2cPullUp, "I2cPullUp", Plain, VELMO_I2C_PULL_UP)

#define VELMO_I2C_TARGET_MODEL(X) X(MEMORY, 0) X(EEPROM, 1) X(REGISTER_MAP, 2)
VELMO_DEFINE_ENUM(I2cTargetModel, "I2cTargetModel", Plain, VELMO_I2C_TARGET_MODEL)

#define VELMO_I2C_TARGET_ADDRESS_MODE(X) X(BIT_7, 0) X(BIT_10, 1)
VELMO_DEFINE_ENUM(I2cTargetAddressMode, "I2cTargetAddressMode", Plain, VELMO_I2C_TARGET_ADDRESS_MODE)

#define VELMO_I2C_TARGET_MEMORY_LAYOUT(X) X(BIT_8, 0) X(BIT_16, 1)
VELMO_DEFINE_ENUM(I2cTargetMemoryLayout, "I2cTargetMemoryLayout", Plain, VELMO_I2C_TARGET_MEMORY_LAYOUT)

#define VELMO_I2C_TARGET_EEPROM_BUSY_BEHAVIOR(X) X(NACK, 0) X(CLOCK_STRETCH, 1)
VELMO_DEFINE_ENUM(I2cTargetEepromBusyBehavior, "I2cTargetEepromBusyBehavior", Plain,
                  VELMO_I2C_TARGET_EEPROM_BUSY_BEHAVIOR)

#define VELMO_I2C_TARGET_ERASE_SCOPE(X) X(PAGE, 0) X(CHIP, 1)
VELMO_DEFINE_ENUM(I2cTargetEraseScope, "I2cTargetEraseScope", Plain, VELMO_I2C_TARGET_ERASE_SCOPE)

#define VELMO_I2C_TARGET_REGISTER_ACCESS(X) X(RW, 0) X(RO, 1) X(WO, 2) X(RC, 3) X(W1C, 4) X(RESERVED, 5)
VELMO_DEFINE_ENUM(I2cTargetRegisterAccess, "I2cTargetRegisterAccess", Plain, VELMO_I2C_TARGET_REGISTER_ACCESS)

#define VELMO_UART_BAUD_RATE(X)                                                                                      \
  X(BAUD_600, 0)                                                                                                     \
  X(BAUD_1200, 1) X(BAUD_2400, 2) X(BAUD_4800, 3) X(BAUD_9600, 4) X(BAUD_14400, 5) X(BAUD_19200, 6) X(BAUD_38400, 7) \
      X(BAUD_56000, 8) X(BAUD_57600, 9) X(BAUD_115200, 10)
VELMO_DEFINE_ENUM(UartBaudRate, "UartBaudRate", Plain, VELMO_UART_BAUD_RATE)

#define VELMO_UART_PARITY(X) X(NONE, 0) X(EVEN, 1) X(ODD, 2)
VELMO_DEFINE_ENUM(UartParity, "UartParity", Plain, VELMO_UART_PARITY)

#define VELMO_UART_DATA_SIZE(X) X(BITS_7, 0) X(BITS_8, 1)
VELMO_DEFINE_ENUM(UartDataSize, "UartDataSize", Plain, VELMO_UART_DATA_SIZE)

#define VELMO_UART_STOP_BIT(X) X(ONE, 0) X(TWO, 1)
VELMO_DEFINE_ENUM(UartStopBit, "UartStopBit", Plain, VELMO_UART_STOP_BIT)

#define VELMO_UART_HW_HANDSHAKE(X) X(DISABLED, 0) X(ENABLED, 1)
VELMO_DEFINE_ENUM(UartHwHandshake, "UartHwHandshake", Plain, VELMO_UART_HW_HANDSHAKE)

#define VELMO_SPI_BIT_ORDER(X) X(MSB, 0) X(LSB, 1)
VELMO_DEFINE_ENUM(SpiBitOrder, "SpiBitOrder", Plain, VELMO_SPI_BIT_ORDER)

#define VELMO_SPI_MODE(X) X(MODE_0, 0) X(MODE_1, 1) X(MODE_2, 2) X(MODE_3, 3)
VELMO_DEFINE_ENUM(SpiMode, "SpiMode", Plain, VELMO_SPI_MODE)

#define VELMO_SPI_DATA_WIDTH(X) X(BITS_8, 0) X(BITS_16, 1)
VELMO_DEFINE_ENUM(SpiDataWidth, "SpiDataWidth", Plain, VELMO_SPI_DATA_WIDTH)

#define VELMO_SPI_CHIP_SELECT(X) X(CS_0, 0) X(CS_1, 1) X(CS_2, 2) X(CS_3, 3)
VELMO_DEFINE_ENUM(SpiChipSelect, "SpiChipSelect", Plain, VELMO_SPI_CHIP_SELECT)

#define VELMO_SPI_CHIP_SELECT_POLARITY(X) X(ACTIVE_LOW, 0) X(ACTIVE_HIGH, 1)
VELMO_DEFINE_ENUM(SpiChipSelectPolarity, "SpiChipSelectPolarity", Plain, VELMO_SPI_CHIP_SELECT_POLARITY)

#define VELMO_SPI_TARGET_MODEL(X) X(MEMORY, 0) X(FLASH, 1) X(REGISTER_MAP, 2)
VELMO_DEFINE_ENUM(SpiTargetModel, "SpiTargetModel", Plain, VELMO_SPI_TARGET_MODEL)

#define VELMO_SPI_TARGET_ENGINE(X) X(DMA, 0) X(ISR, 1)
VELMO_DEFINE_ENUM(SpiTargetEngine, "SpiTargetEngine", Plain, VELMO_SPI_TARGET_ENGINE)

#define VELMO_GPIO_PIN_NUMBER(X) X(PIN_1, 0) X(PIN_2, 1) X(PIN_3, 2) X(PIN_4, 3) X(PIN_5, 4) X(PIN_6, 5)
VELMO_DEFINE_ENUM(GpioPinNumber, "GpioPinNumber", Int, VELMO_GPIO_PIN_NUMBER)

#define VELMO_GPIO_FUNCTIONALITY(X) X(DIGITAL_INPUT, 0) X(DIGITAL_OUTPUT, 1)
VELMO_DEFINE_ENUM(GpioFunctionality, "GpioFunctionality", Int, VELMO_GPIO_FUNCTIONALITY)

#define VELMO_GPIO_LOGIC_LEVEL(X) X(LOW, 0) X(HIGH, 1)
VELMO_DEFINE_ENUM(GpioLogicLevel, "GpioLogicLevel", Int, VELMO_GPIO_LOGIC_LEVEL)

#define VELMO_GPIO_TRIGGER_TYPE(X) X(RISING_EDGE, 1) X(FALLING_EDGE, 2) X(BOTH_EDGES, 3)
VELMO_DEFINE_ENUM(GpioTriggerType, "GpioTriggerType", Flag, VELMO_GPIO_TRIGGER_TYPE)

#define VELMO_I3C_PUSH_PULL_RATE(X)                                                                                \
  X(PUSH_PULL_2_5_MHZ_DC_10, 0)                                                                                    \
  X(PUSH_PULL_2_5_MHZ_DC_15, 1) X(PUSH_PULL_2_5_MHZ_DC_20, 2) X(PUSH_PULL_2_5_MHZ_DC_25, 3)                        \
      X(PUSH_PULL_3_125_MHZ_DC_12_5, 4) X(PUSH_PULL_3_125_MHZ_DC_18_75, 5) X(PUSH_PULL_3_125_MHZ_DC_25, 6)         \
          X(PUSH_PULL_3_125_MHZ_DC_31_25, 7) X(PUSH_PULL_5_MHZ_DC_20, 8) X(PUSH_PULL_5_MHZ_DC_30, 9)               \
              X(PUSH_PULL_5_MHZ_DC_40, 10) X(PUSH_PULL_5_MHZ_DC_50, 11) X(PUSH_PULL_6_25_MHZ_DC_25, 12)            \
                  X(PUSH_PULL_6_25_MHZ_DC_37_5, 13) X(PUSH_PULL_6_25_MHZ_DC_50, 14) X(PUSH_PULL_7_5_MHZ_DC_30, 15) \
                      X(PUSH_PULL_7_5_MHZ_DC_45, 16) X(PUSH_PULL_10_MHZ_DC_40, 17) X(PUSH_PULL_12_5_MHZ_DC_50, 18) \
                          X(PUSH_PULL_1_MHZ_DC_40, 19) X(PUSH_PULL_400_KHZ_DC_46, 20) X(PUSH_PULL_100_KHZ_DC_34, 21)
VELMO_DEFINE_ENUM(I3cPushPullRate, "I3cPushPullRate", Plain, VELMO_I3C_PUSH_PULL_RATE)

#define VELMO_I3C_OPEN_DRAIN_TRANSFER_RATE(X) \
  X(OPEN_DRAIN_100_KHZ, 0)                    \
  X(OPEN_DRAIN_400_KHZ, 1) X(OPEN_DRAIN_1_MHZ, 2) X(OPEN_DRAIN_2_MHZ, 3) X(OPEN_DRAIN_4_17_MHZ, 4)
VELMO_DEFINE_ENUM(I3cOpenDrainTransferRate, "I3cOpenDrainRate", Plain, VELMO_I3C_OPEN_DRAIN_TRANSFER_RATE)

#define VELMO_I2C_TRANSFER_RATE(X) \
  X(STANDARD_MODE, 0) X(FAST_MODE, 1) X(FAST_MODE_PLUS, 2) X(HIGH_SPEED_MODE, 3) X(ULTRA_FAST_MODE, 4)
VELMO_DEFINE_ENUM(I2cTransferRate, "I2cOpenDrainRate", Plain, VELMO_I2C_TRANSFER_RATE)

#define VELMO_I3C_DRIVE_STRENGTH(X) X(STANDARD, 0) X(FAST, 1)
VELMO_DEFINE_ENUM(I3cDriveStrength, "I3cDriveStrength", Plain, VELMO_I3C_DRIVE_STRENGTH)

// SKIP_EXIT_PATTERN shares NONSTOP's value; in Python it is an alias.
#define VELMO_I3C_TRANSFER_FLAGS(X) X(NONE, 0) X(NONSTOP, 1) X(SKIP_EXIT_PATTERN, 1) X(START_WITH_7E, 2)
VELMO_DEFINE_ENUM(I3cTransferFlags, "I3cTransferFlags", Flag, VELMO_I3C_TRANSFER_FLAGS)

#define VELMO_I3C_TRANSFER_DIRECTION(X) X(WRITE, 0) X(READ, 1)
VELMO_DEFINE_ENUM(I3cTransferDirection, "I3cTransferDirection", Plain, VELMO_I3C_TRANSFER_DIRECTION)

#define VELMO_I3C_TARGET_RESET_DEF_BYTE(X)                                                                  \
  X(NO_RESET, 0)                                                                                            \
  X(RESET_I3C_PERIPHERAL, 1) X(RESET_WHOLE_TARGET, 2) X(RESET_DEBUG_NETWORK, 3) X(VIRTUAL_TARGET_DETECT, 4) \
      X(RETURN_TIME_RESET_PERIPHERAL, 129) X(RETURN_TIME_RESET_WHOLE_TARGET, 130)                           \
          X(RETURN_TIME_DEBUG_NETWORK_RESET, 131) X(RETURN_VIRTUAL_TARGET_INDICATION, 132)
VELMO_DEFINE_ENUM(I3cTargetResetDefByte, "I3cTargetResetDefByte", Plain, VELMO_I3C_TARGET_RESET_DEF_BYTE)

#define VELMO_I3C_EVENT(X) X(IBI, 1) X(CR, 2) X(HJ, 8)
VELMO_DEFINE_ENUM(I3CEvent, "I3cEvent", Flag, VELMO_I3C_EVENT)

#define VELMO_I3C_TARGET_MEMORY_LAYOUT(X) \
  X(MEMORY_1_BYTE_X_1024_REGS, 0) X(MEMORY_2_BYTES_X_512_REGS, 1) X(MEMORY_4_BYTES_X_256_REGS, 2)
VELMO_DEFINE_ENUM(I3cTargetMemoryLayout, "I3cTargetMemoryLayout", Plain, VELMO_I3C_TARGET_MEMORY_LAYOUT)

#define VELMO_I3C_TARGET_DCR(X) X(SECONDARY_CONTROLLER, 196) X(MEMORY, 197) X(MICROCONTROLLER, 198)
VELMO_DEFINE_ENUM(I3cTargetDcr, "I3cTargetDcr", Int, VELMO_I3C_TARGET_DCR)

#define VELMO_I3C_TARGET_BUS_EVENT_KIND(X) \
  X(WRITE_TRANSFER, 0) X(READ_TRANSFER, 1) X(CCC_TRANSFER, 2) X(DYN_ADDR_CHANGE, 3)
VELMO_DEFINE_ENUM(I3cTargetBusEventKind, "I3cTargetBusEventKind", Int, VELMO_I3C_TARGET_BUS_EVENT_KIND)

#define VELMO_I3C_CONNECTOR_PORT(X) X(LV, 0) X(HV, 1)
VELMO_DEFINE_ENUM(I3cConnectorPort, "I3cConnectorPort", Int, VELMO_I3C_CONNECTOR_PORT)

#define VELMO_I3C_CONNECTOR_EVENT(X) X(PLUGGED, 0) X(UNPLUGGED, 1)
VELMO_DEFINE_ENUM(I3cConnectorEvent, "I3cConnectorEvent", Int, VELMO_I3C_CONNECTOR_EVENT)

#define VELMO_I3C_CONNECTOR_TYPE(X) \
  X(UNIDENTIFIED, 0) X(HARNESS, 1) X(QWIIC_ADAPTER, 2) X(SENSEPEEK, 3) X(NONE, 4) X(ERROR, 5)
VELMO_DEFINE_ENUM(I3cConnectorType, "I3cConnectorType", Int, VELMO_I3C_CONNECTOR_TYPE)
// clang-format on

// Not published to Python; used only inside the I3C transfer byte.
enum class I3cTransferMode : std::uint32_t { SDR = 0, HDR_DDR = 1, LEGACY_I2C = 2 };
// Sets bit 4 of the CCC byte: i3cCccByte adds the value times 16, so WITH_DEFINING_BYTE adds 0x10
// and WITHOUT_DEFINING_BYTE adds nothing. Like I3cTransferMode, it is not a member of
// RegisteredEnums and has no EnumInfo.
enum class I3cCccType : std::uint32_t { WITHOUT_DEFINING_BYTE = 0, WITH_DEFINING_BYTE = 1 };
// A CCC code as carried in the CCC frame.
using CCC = std::uint8_t;

// The enumerations in Python registration order (StatusCode is registered after them).
using RegisteredEnums =
    std::tuple<DeviceModel, I2cBus, I2cPullUp, I2cTargetModel, I2cTargetAddressMode, I2cTargetMemoryLayout,
               I2cTargetEepromBusyBehavior, I2cTargetEraseScope, I2cTargetRegisterAccess, UartBaudRate, UartParity,
               UartDataSize, UartStopBit, UartHwHandshake, SpiBitOrder, SpiMode, SpiDataWidth, SpiChipSelect,
               SpiChipSelectPolarity, SpiTargetModel, SpiTargetEngine, GpioPinNumber, GpioFunctionality, GpioLogicLevel,
               GpioTriggerType, I3cPushPullRate, I3cOpenDrainTransferRate, I2cTransferRate, I3cDriveStrength,
               I3cTransferFlags, I3cTransferDirection, I3cTargetResetDefByte, I3CEvent, I3cTargetMemoryLayout,
               I3cTargetDcr, I3cTargetBusEventKind, I3cConnectorPort, I3cConnectorEvent, I3cConnectorType>;

// Keeps only the low 8 bits of the underlying value. Every enumerator listed in this file is at
// most 198, so each passes through whole; for example, RETURN_TIME_RESET_PERIPHERAL 129 becomes
// 0x81. The template accepts any type with a static_cast to std::uint8_t, and an integer above 255
// loses its high bits. The RSTACT builders use it to fill the defining byte.
template <typename T>
constexpr std::uint8_t wireByte(T value) {
  return static_cast<std::uint8_t>(value);
}

}  // namespace velmo
