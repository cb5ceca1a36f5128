// Listing the host's HID devices: HidDeviceInfo records and enumerate_devices.
// Unlike connecting, this reports every matching HID interface, adapters or not.
#include <cstdint>
#include <string>
#include <vector>

#include <hidapi.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "link/velmo_driver.h"
#include "python/bindings.h"
#include "python/gil.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

// One HID interface as hidapi reports it, copied into plain memory so it can
// be built while the interpreter lock is released.
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::uint16_t release_number = 0;
  std::string manufacturer;
  std::string product_name;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::int32_t interface_number = -1;
  std::int32_t bus_type = 0;
};

// Encodes each 32-bit code value by its size alone, without validating
// surrogates or values above U+10FFFF, so no device string is ever dropped.
// An encoded surrogate makes the attribute fail to decode in Python instead.
std::string wideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    const auto v = static_cast<std::uint32_t>(*text);
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (v >> 6)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (v >> 18)));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

// Blocks while hidapi walks the USB devices; call without the interpreter lock.
std::vector<HidDeviceInfo> enumerateHidDevices(std::uint16_t vendorId, std::uint16_t productId) {
  std::vector<HidDeviceInfo> records;
  hid_device_info* list = hid_enumerate(vendorId, productId);
  for (const hid_device_info* device = list; device != nullptr; device = device->next) {
    HidDeviceInfo record;
    record.path = device->path != nullptr ? device->path : "";
    record.vendor_id = device->vendor_id;
    record.product_id = device->product_id;
    record.serial_number = wideToUtf8(device->serial_number);
    record.release_number = device->release_number;
    record.manufacturer = wideToUtf8(device->manufacturer_string);
    record.product_name = wideToUtf8(device->product_string);
    record.usage_page = device->usage_page;
    record.usage = device->usage;
    record.interface_number = device->interface_number;
    record.bus_type = static_cast<std::int32_t>(device->bus_type);
    records.push_back(std::move(record));
  }
  if (list != nullptr) hid_free_enumeration(list);
  return records;
}

}  // namespace

void bind_discovery(nb::module_& m) {
  nb::class_<HidDeviceInfo>(m, "HidDeviceInfo", "One HID interface found on the host.")
      .def(nb::init<>())
      .def_ro("path", &HidDeviceInfo::path)
      .def_ro("vendor_id", &HidDeviceInfo::vendor_id)
      .def_ro("product_id", &HidDeviceInfo::product_id)
      .def_ro("serial_number", &HidDeviceInfo::serial_number)
      .def_ro("release_number", &HidDeviceInfo::release_number)
      .def_ro("manufacturer", &HidDeviceInfo::manufacturer)
      .def_ro("product_name", &HidDeviceInfo::product_name)
      .def_ro("usage_page", &HidDeviceInfo::usage_page)
      .def_ro("usage", &HidDeviceInfo::usage)
      .def_ro("interface_number", &HidDeviceInfo::interface_number)
      .def_ro("bus_type", &HidDeviceInfo::bus_type)
      .def("__repr__", [](nb::handle self) {
        return nb::str("HidDeviceInfo(path={!r}, vendor_id=0x{:04x}, product_id=0x{:04x}, interface_number={})")
            .format(self.attr("path"), self.attr("vendor_id"), self.attr("product_id"), self.attr("interface_number"));
      });

  m.def(
      "enumerate_devices",
      [](std::uint16_t vid, std::uint16_t pid) { return withoutGil([&] { return enumerateHidDevices(vid, pid); }); },
      "vid"_a, "pid"_a,
      "List the host's HID interfaces with this vendor and product id (0 matches any); "
      "blocks while the USB devices are read, with the interpreter lock released.");

  // The driver's table of supported models, for rirevovozo.device's VENDOR_ID
  // and PRODUCT_IDS: Python learns the ids from here rather than repeating them.
  nb::list models;
  for (const auto& model : velmo::VelmoDriver::darvekDeviceList) {
    models.append(nb::make_tuple(model.vendorId, model.productId, model.endpointSize));
  }
  m.attr("_darvek_device_list") = nb::tuple(models);
}

}  // namespace rirevovozo
