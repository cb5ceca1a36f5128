// DeviceInfo, I2cScanResult and the module-level decoders of raw payloads.
#include "python/values.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/byte_order.h"
#include "protocol/status_code.h"
#include "python/bindings.h"
#include "python/decoded_text.h"
#include "python/status_errors.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

// With "replace", invalid UTF-8 becomes U+FFFD instead of failing, so a null result only comes
// from a Python-level failure such as memory exhaustion, which is raised as the pending
// python_error.
nb::str decoded_text(std::string_view raw) {
  PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  // steal adopts the new reference without adding one, so the string is released exactly once.
  return nb::steal<nb::str>(text);
}

// The substring tests run in order, so a name containing both words is HALBERD; e.g.
// "xTrevet-Halberd" lowers to "xtrevet-halberd" and gives HALBERD.
velmo::DeviceModel classifyModel(std::string_view productName) {
  std::string lowered(productName);
  // Byte-wise ASCII lower-casing: multi-byte UTF-8 sequences stay untouched.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (lowered.find("halberd") != std::string::npos) return velmo::DeviceModel::HALBERD;
  if (lowered.find("trevet") != std::string::npos) return velmo::DeviceModel::TREVET;
  return velmo::DeviceModel::UNKNOWN;
}

DeviceInfo makeDeviceInfo(std::string manufacturer, std::string productName, std::string serialNumber,
                          std::string hwVersion, std::string fwVersion) {
  DeviceInfo info;
  // Must run before productName is moved below, or the model would be classified from a moved-from
  // string.
  info.model = classifyModel(productName);
  info.manufacturer = std::move(manufacturer);
  info.product_name = std::move(productName);
  info.serial_number = std::move(serialNumber);
  info.hw_version = std::move(hwVersion);
  info.fw_version = std::move(fwVersion);
  return info;
}

namespace {

constexpr std::string_view kScanOperation = "i2c_scan_bus";
constexpr std::string_view kSpiTransferOperation = "spi_transfer";

// Duplicate addresses collapse into one element, and the adapter's order is not kept.
template <typename Value>
nb::frozenset toFrozenSet(const std::vector<Value>& values) {
  nb::set set;
  for (Value value : values) set.add(nb::int_(value));
  return nb::frozenset(set);
}

// A view into the Python bytes object's own buffer, valid only while `payload` is alive; each
// caller uses it within the same call.
std::span<const std::uint8_t> bytesView(const nb::bytes& payload) {
  return {reinterpret_cast<const std::uint8_t*>(payload.c_str()), payload.size()};
}

// A short or inconsistent payload raises the wrong-response status naming "i2c_scan_bus", so the
// Python class comes from status_error_class_name.
I2cScanResult decodeI2cScan(const nb::bytes& payload) {
  auto result = splitScanPayload(bytesView(payload));
  if (!result) raise_for_status(velmo::StatusCode::SDK_ERROR_WRONG_RESPONSE, kScanOperation);
  return std::move(*result);
}

nb::bytes decodeSpiTransfer(const nb::bytes& payload) {
  const auto data = spiTransferData(bytesView(payload));
  if (!data) raise_for_status(velmo::StatusCode::SDK_ERROR_WRONG_RESPONSE, kSpiTransferOperation);
  // Copies only the counted bytes; e.g. payload 03 00 AA BB CC DD has count 3 and gives AA BB CC.
  return nb::bytes(data->data(), data->size());
}

// The identity strings are shown as decoded_text; the bytes themselves stay
// available as the *_bytes attributes.

template <std::string DeviceInfo::*Field>
void defIdentityString(nb::class_<DeviceInfo>& cls, const char* name, const char* bytesName) {
  // Each identity field gets a decoded text property and a raw bytes property, both read-only and
  // built on each access.
  cls.def_prop_ro(
      name, [](const DeviceInfo& info) { return decoded_text(info.*Field); },
      "The adapter's string as text; bytes that are not UTF-8 read as U+FFFD.");
  cls.def_prop_ro(
      bytesName, [](const DeviceInfo& info) { return nb::bytes((info.*Field).data(), (info.*Field).size()); },
      "The adapter's string exactly as it sent it.");
}

}  // namespace

void bind_values(nb::module_& m) {
  nb::class_<DeviceInfo> deviceInfo(m, "DeviceInfo", "Identity strings of an adapter and the model derived from them.");
  defIdentityString<&DeviceInfo::manufacturer>(deviceInfo, "manufacturer", "manufacturer_bytes");
  defIdentityString<&DeviceInfo::product_name>(deviceInfo, "product_name", "product_name_bytes");
  deviceInfo.def_ro("model", &DeviceInfo::model);
  defIdentityString<&DeviceInfo::serial_number>(deviceInfo, "serial_number", "serial_number_bytes");
  defIdentityString<&DeviceInfo::hw_version>(deviceInfo, "hw_version", "hw_version_bytes");
  defIdentityString<&DeviceInfo::fw_version>(deviceInfo, "fw_version", "fw_version_bytes");
  // Takes nb::handle so the Python-visible attributes, including the decoded text, are what gets
  // formatted.
  deviceInfo.def("__repr__", [](nb::handle self) {
    // Built from the Python attributes so the text matches what users read.
    return nb::str("DeviceInfo(model={}, product_name={!r}, serial_number={!r})")
        .format(self.attr("model"), self.attr("product_name"), self.attr("serial_number"));
  });

  // The frozensets are rebuilt on every property access from the stored vectors.
  nb::class_<I2cScanResult>(m, "I2cScanResult", "Addresses that answered an I2C bus scan.")
      .def(nb::init<>())
      .def_prop_ro(
          "addresses_7bit", [](const I2cScanResult& r) { return toFrozenSet(r.addresses7bit); },
          nb::sig("def addresses_7bit(self) -> frozenset[int]"))
      .def_prop_ro(
          "addresses_10bit", [](const I2cScanResult& r) { return toFrozenSet(r.addresses10bit); },
          nb::sig("def addresses_10bit(self) -> frozenset[int]"));

  // Exposes the same model rule used for adapter answers, so Python code can build a DeviceInfo
  // without a device.
  m.def("make_device_info", &makeDeviceInfo, "manufacturer"_a, "product_name"_a, "serial_number"_a, "hw_version"_a,
        "fw_version"_a, "Build a DeviceInfo; the model is derived from product_name.");
  m.def("decode_i2c_scan", &decodeI2cScan, "payload"_a, "Decode an I2C scan response given without its 6-byte header.");
  m.def("decode_spi_transfer", &decodeSpiTransfer, "payload"_a,
        "Return the received bytes of an SPI transfer response given without its 6-byte header.");
}

}  // namespace rirevovozo
