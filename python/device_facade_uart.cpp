// DeviceFacade: UART methods. The settings are taken as enumeration members.
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

struct UartSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(velmo::UartBaudRate, velmo::UartHwHandshake, velmo::UartParity, velmo::UartDataSize,
                                 velmo::UartStopBit);
};

constexpr UartSetup kUartSetups[] = {
    {"uart_init", &VelmoSDK::uartInit},
    {"uart_set_parameters", &VelmoSDK::uartSetParameters},
};

}  // namespace

void bind_device_facade_uart(DeviceFacadeClass& cls) {
  for (const auto& setup : kUartSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, velmo::UartBaudRate baudrate, velmo::UartHwHandshake handshake,
                velmo::UartParity parity, velmo::UartDataSize dataSize, velmo::UartStopBit stopBit) {
          self.run(setup.name,
                   [&](VelmoSDK& sdk) { return (sdk.*setup.method)(baudrate, handshake, parity, dataSize, stopBit); });
        },
        // noconvert: these take the enumeration members themselves; a bare
        // int is refused rather than silently taken as a member.
        "baudrate"_a.noconvert(), "hardware_handshake"_a.noconvert(), "parity"_a.noconvert(), "data_size"_a.noconvert(),
        "stop_bit"_a.noconvert(), "Configure the UART.");
  }
  defCommand(
      cls, "uart_deinit",
      [](DeviceFacade& self, std::string_view op) { self.run(op, [](VelmoSDK& sdk) { return sdk.uartDeinit(); }); },
      "Release the UART.");
  defCommand(
      cls, "uart_send_message",
      [](DeviceFacade& self, std::string_view op, const nb::bytes& data) {
        const auto payload = copyBytes(data);
        self.run(op, [&](VelmoSDK& sdk) { return sdk.uartSendMessage(payload); });
      },
      "data"_a, "Send bytes on the UART.");
}

}  // namespace rirevovozo
