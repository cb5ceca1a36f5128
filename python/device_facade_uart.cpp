// DeviceFacade: UART methods. The settings are taken as enumeration members.
#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoSDK;

void bind_device_facade_uart(DeviceFacadeClass& cls) {
  // noconvert: these take the enumeration members themselves; a bare int is
  // refused rather than silently taken as a member.
  defSync<&VelmoSDK::uartInit>(cls, "uart_init", "baudrate"_a.noconvert(), "hardware_handshake"_a.noconvert(),
                               "parity"_a.noconvert(), "data_size"_a.noconvert(), "stop_bit"_a.noconvert(),
                               "Configure the UART.");
  defSync<&VelmoSDK::uartSetParameters>(cls, "uart_set_parameters", "baudrate"_a.noconvert(),
                                        "hardware_handshake"_a.noconvert(), "parity"_a.noconvert(),
                                        "data_size"_a.noconvert(), "stop_bit"_a.noconvert(), "Configure the UART.");
  defSync<&VelmoSDK::uartDeinit>(cls, "uart_deinit", "Release the UART.");
  defSync<&VelmoSDK::uartSendMessage>(cls, "uart_send_message", "data"_a, "Send bytes on the UART.");
}

}  // namespace rirevovozo
