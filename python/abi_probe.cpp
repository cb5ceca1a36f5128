// The "_abi_probe" dictionary: sizes and field positions of the wire records
// and of the native types, plus the named constants. Lets Python-side tooling
// check that it agrees with this build without parsing headers.
#include <cstddef>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "protocol/constants.h"
#include "protocol/frame.h"
#include "protocol/records.h"
#include "protocol/velmo_async_sdk.h"
#include "python/bindings.h"
#include "sdk/bulk_capabilities.h"
#include "sdk/notification.h"
#include "sdk/velmo_sdk.h"

namespace nb = nanobind;

namespace rirevovozo {

namespace {

// Pairs the key suffix under which a size is published with the size itself; the name must be a
// null-terminated string, because it is appended to a std::string.
struct SizeEntry {
  const char* typeName;
  std::size_t size;
};

// Builds a dict from any iterable table whose elements have a name (with data() and size()) and a
// value. An empty table gives an empty dict, and a repeated name keeps the value of its last
// entry.
nb::dict namedValues(const auto& table) {
  nb::dict values;
  for (const auto& constant : table) {
    // The name is passed as pointer plus length, so it does not have to be null-terminated.
    values[nb::str(constant.name.data(), constant.name.size())] = constant.value;
  }
  return values;
}

}  // namespace

// Publishes one dict as the module attribute "_abi_probe". It holds "sizeof_*" integers, the
// nested "offsetof_*" dicts and a "values" dict. Everything is read at compile time from this
// build's headers.
void bind_abi_probe(nb::module_& m) {
  // Wire records first (their sizes are fixed by the protocol), then the
  // in-memory types, whose sizes belong to this build only.
  const SizeEntry sizes[] = {
      {"CommandResponseHeader", sizeof(velmo::CommandResponseHeader)},
      {"I2cTransferParameters", sizeof(velmo::I2cTransferParameters)},
      {"I2cScanBusParameters", sizeof(velmo::I2cScanBusParameters)},
      {"SpiTransferResponseParameters", sizeof(velmo::SpiTransferResponseParameters)},
      {"UsbConfigResponseParameters", sizeof(velmo::UsbConfigResponseParameters)},
      {"GetAnalogMeasurementsParameters", sizeof(velmo::GetAnalogMeasurementsParameters)},
      {"I3cCccTransferParameters", sizeof(velmo::I3cCccTransferParameters)},
      {"I3cTransferResponseParameters", sizeof(velmo::I3cTransferResponseParameters)},
      {"I3cTableHeaderParameters", sizeof(velmo::I3cTableHeaderParameters)},
      {"I3cTargetMemoryParameters", sizeof(velmo::I3cTargetMemoryParameters)},
      {"I2cTargetInitResponseParameters", sizeof(velmo::I2cTargetInitResponseParameters)},
      {"SpiTargetInitResponseParameters", sizeof(velmo::SpiTargetInitResponseParameters)},
      {"I3cTargetInfo", sizeof(velmo::I3cTargetInfo)},
      {"UsbConfig", sizeof(velmo::UsbConfig)},
      {"VelmoSDK", sizeof(velmo::VelmoSDK)},
      {"VelmoAsyncSDK", sizeof(velmo::VelmoAsyncSDK)},
      {"Notification", sizeof(velmo::Notification)},
      {"DeviceInfo", sizeof(velmo::VelmoSDK::DeviceInfo)},
      {"pointer", sizeof(void*)},
      {"std_string", sizeof(std::string)},
      {"std_vector", sizeof(std::vector<std::uint8_t>)},
      {"NotificationCallback", sizeof(velmo::NotificationCallback)},
      {"BulkGroupSupport", sizeof(velmo::BulkGroupSupport)},
      {"BulkCapabilities", sizeof(velmo::BulkCapabilities)},
  };

  nb::dict probe;
  for (const auto& entry : sizes) {
    // Each key is the type name with the "sizeof_" prefix, e.g. "UsbConfig" becomes
    // "sizeof_UsbConfig" with that type's byte size as its value.
    probe[nb::str((std::string("sizeof_") + entry.typeName).c_str())] = entry.size;
  }

  // Byte offsets of each I3cTargetInfo field, keyed by field name, so tooling can check padding
  // and member order, not just the total size.
  nb::dict targetInfoOffsets;
  targetInfoOffsets["staticAddress"] = offsetof(velmo::I3cTargetInfo, staticAddress);
  targetInfoOffsets["dynamicAddress"] = offsetof(velmo::I3cTargetInfo, dynamicAddress);
  targetInfoOffsets["pid"] = offsetof(velmo::I3cTargetInfo, pid);
  targetInfoOffsets["bcr"] = offsetof(velmo::I3cTargetInfo, bcr);
  targetInfoOffsets["dcr"] = offsetof(velmo::I3cTargetInfo, dcr);
  targetInfoOffsets["mwl"] = offsetof(velmo::I3cTargetInfo, mwl);
  targetInfoOffsets["mrl"] = offsetof(velmo::I3cTargetInfo, mrl);
  targetInfoOffsets["maxIbiPayloadLength"] = offsetof(velmo::I3cTargetInfo, maxIbiPayloadLength);
  targetInfoOffsets["configuration"] = offsetof(velmo::I3cTargetInfo, configuration);
  probe["offsetof_I3cTargetInfo"] = targetInfoOffsets;

  // Only two fields of I2cTargetInitResponseParameters get offsets here; its total size is already
  // among the sizes above.
  nb::dict targetInitOffsets;
  targetInitOffsets["busId"] = offsetof(velmo::I2cTargetInitResponseParameters, busId);
  targetInitOffsets["memorySize"] = offsetof(velmo::I2cTargetInitResponseParameters, memorySize);
  probe["offsetof_I2cTargetInitResponseParameters"] = targetInitOffsets;

  nb::dict values = namedValues(velmo::kNamedConstants);
  // The bulk command bits go in a nested dict under their own key. A named constant called
  // "BULK_COMMAND_BIT" would be overwritten by it.
  values["BULK_COMMAND_BIT"] = namedValues(velmo::kBulkCommandBits);
  probe["values"] = values;

  // Assigning the attribute replaces any earlier "_abi_probe" on the module.
  m.attr("_abi_probe") = probe;
}

}  // namespace rirevovozo
