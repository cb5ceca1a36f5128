// The device, configuration, HID, report and string descriptors of a plugged
// device, and the standard requests that read them.
#include "sim/umockdev/usb_descriptors.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "sim/umockdev/backend.h"

namespace vusb::umockdev {

namespace {

using velmo::wire::putU16;

// Standard USB and HID codes: descriptor types, request numbers, bit 7 as the IN direction of
// endpoint addresses and bmRequestType, the recipient bits, and the 8-byte setup packet at the
// head of a control buffer.
constexpr uint8_t kDescriptorDevice = 0x01;
constexpr uint8_t kDescriptorConfig = 0x02;
constexpr uint8_t kDescriptorString = 0x03;
constexpr uint8_t kDescriptorInterface = 0x04;
constexpr uint8_t kDescriptorEndpoint = 0x05;
constexpr uint8_t kDescriptorHid = 0x21;
constexpr uint8_t kDescriptorReport = 0x22;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kTransferInterrupt = 0x03;
constexpr std::size_t kSetupSize = 8;
constexpr uint16_t kLanguageEnUs = 0x0409;

// A string descriptor: UTF-16LE of the wide (UTF-32) text, at most 126 units.
std::vector<uint8_t> stringDescriptor(const std::wstring& text) {
  // Code points above the Basic Multilingual Plane become a surrogate pair. For example, 0x1F600
  // minus 0x10000 is 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
  std::vector<uint16_t> units;
  for (const wchar_t ch : text) {
    const auto code = static_cast<uint32_t>(ch);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  // bLength is one byte, so 126 units (2 + 252 = 254 bytes) is the largest text that fits. Longer
  // text is cut.
  constexpr std::size_t kMaxUnits = 126;
  if (units.size() > kMaxUnits) units.resize(kMaxUnits);
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * units.size()), kDescriptorString};
  for (const uint16_t unit : units) putU16(out, unit);
  return out;
}

}  // namespace

// Builds every descriptor of one plug from the Device's fields. The result holds its own copies,
// so answerControl needs nothing from the registry. plugged and described call it with the
// registry mutex held.
PlugPtr Backend::describe(const DevicePtr& device, int port, int devnum) {
  auto plug = std::make_shared<Plug>();
  plug->device = device;
  plug->port = port;
  plug->devnum = devnum;
  const Device& d = *device;
  plug->reportSize = d.reportSize;
  plug->hidInterface = static_cast<uint8_t>(d.interfaceNumber);

  // The HID endpoints take the lowest numbers the described interfaces leave free.
  std::set<uint8_t> usedAddresses;
  for (const auto& setting : d.settings) {
    for (const auto& endpoint : setting.endpoints) usedAddresses.insert(endpoint.address);
  }
  // Picks the lowest IN and OUT numbers from 1 to 15 that no setting uses. For example, if the
  // settings take 0x81 and 0x02, then hidIn is 0x82 and hidOut is 0x01. If every number is taken,
  // the field stays 0.
  for (uint8_t n = 1; n < 16; ++n) {
    if (plug->hidIn == 0 && usedAddresses.count(static_cast<uint8_t>(kDirectionIn | n)) == 0) {
      plug->hidIn = static_cast<uint8_t>(kDirectionIn | n);
    }
    if (plug->hidOut == 0 && usedAddresses.count(n) == 0) plug->hidOut = n;
  }

  // Present strings get indices 1, 2, 3 in order, and an absent one gets 0 (no string). For
  // example, with no manufacturer, the product is 1 and the serial number is 2.
  uint8_t stringIndex = 0;
  auto addString = [&](const std::optional<std::wstring>& text) -> uint8_t {
    if (!text) return 0;
    plug->strings[++stringIndex] = stringDescriptor(*text);
    return stringIndex;
  };
  const uint8_t iManufacturer = addString(d.manufacturer);
  const uint8_t iProduct = addString(d.product);
  const uint8_t iSerial = addString(d.serialNumber);

  auto& dev = plug->deviceDescriptor;
  // The 18-byte device descriptor, ending with bNumConfigurations 1.
  dev = {18, kDescriptorDevice};
  putU16(dev, 0x0200);               // bcdUSB
  dev.insert(dev.end(), {0, 0, 0});  // class, subclass, protocol: per interface
  dev.push_back(64);                 // bMaxPacketSize0
  putU16(dev, d.vendorId);
  putU16(dev, d.productId);
  putU16(dev, d.releaseNumber);
  dev.insert(dev.end(), {iManufacturer, iProduct, iSerial, 1});

  // A vendor-defined report of reportSize bytes in each direction.
  auto& report = plug->reportDescriptor;
  // The HID items in order: usage page, usage, application collection, logical range 0..255, 8-bit
  // fields, then a report count of reportSize for the input item and again for the output item,
  // and the end of the collection.
  report = {0x06};
  putU16(report, d.usagePage);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96});
  putU16(report, d.reportSize);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0x81, 0x02, 0x96});
  putU16(report, d.reportSize);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0x91, 0x02, 0xC0});

  // HID 1.11, country 0, and one class descriptor of type report, whose length is appended next.
  plug->hidDescriptor = {9, kDescriptorHid, 0x11, 0x01, 0x00, 0x01, kDescriptorReport};
  putU16(plug->hidDescriptor, static_cast<uint16_t>(report.size()));

  std::vector<uint8_t> body;
  plug->interfaces.insert(plug->hidInterface);
  // The HID interface: alternate setting 0, two endpoints, class 3.
  body.insert(body.end(), {9, kDescriptorInterface, plug->hidInterface, 0, 2, 0x03, 0, 0, 0});
  body.insert(body.end(), plug->hidDescriptor.begin(), plug->hidDescriptor.end());
  for (const uint8_t address : {plug->hidIn, plug->hidOut}) {
    body.insert(body.end(), {7, kDescriptorEndpoint, address, kTransferInterrupt});
    putU16(body, d.reportSize);
    body.push_back(1);  // bInterval
  }
  // Each described setting gets its own interface descriptor. Because interfaces is a set, two
  // alternate settings of interface 1 count once in bNumInterfaces.
  for (const auto& setting : d.settings) {
    plug->interfaces.insert(setting.interfaceNumber);
    body.insert(body.end(), {9, kDescriptorInterface, setting.interfaceNumber, setting.alternateSetting,
                             static_cast<uint8_t>(setting.endpoints.size()), setting.interfaceClass, 0, 0, 0});
    for (const auto& endpoint : setting.endpoints) {
      body.insert(body.end(), {7, kDescriptorEndpoint, endpoint.address, endpoint.attributes});
      putU16(body, endpoint.maxPacketSize);
      body.push_back(0);
      // Transfer type 2 in the low attribute bits marks bulk, and the address is filed by its
      // direction bit.
      if ((endpoint.attributes & 0x03) == 0x02) {
        (endpoint.address & kDirectionIn ? plug->bulkIn : plug->bulkOut).insert(endpoint.address);
      }
    }
  }
  // wTotalLength covers this 9-byte header and the body. bmAttributes is 0x80, and bMaxPower 50
  // means 100 mA in units of 2 mA.
  auto& config = plug->configDescriptor;
  config = {9, kDescriptorConfig};
  putU16(config, static_cast<uint16_t>(9 + body.size()));
  config.insert(config.end(), {static_cast<uint8_t>(plug->interfaces.size()), kConfigurationValue, 0, 0x80, 50});
  config.insert(config.end(), body.begin(), body.end());
  return plug;
}

// Answers a control URB in place: the setup packet is read from the first 8 buffer bytes, and the
// data stage is written after them.
void answerControl(const Plug& plug, Urb& urb) {
  uint8_t* buffer = urb.bytes();
  // A buffer too short for a setup packet stalls the request.
  if (buffer == nullptr || urb.length < kSetupSize) {
    urb.header()->status = -EPIPE;
    urb.header()->actual_length = 0;
    return;
  }
  const uint8_t requestType = buffer[0];
  const uint8_t request = buffer[1];
  const unsigned value = static_cast<unsigned>(buffer[2] | (buffer[3] << 8));
  const unsigned index = static_cast<unsigned>(buffer[4] | (buffer[5] << 8));
  // Limited by the buffer room after the setup packet. For example, wLength 255 with a length of
  // 8+18 gives 18.
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(buffer[6] | (buffer[7] << 8)), urb.length - kSetupSize);
  // OUT requests are acknowledged as if all their data was taken, and nothing is changed.
  if ((requestType & kDirectionIn) == 0) {
    urb.header()->status = 0;
    urb.header()->actual_length = static_cast<int>(wanted);
    return;
  }
  const std::vector<uint8_t>* answer = nullptr;
  std::vector<uint8_t> scratch;
  const uint8_t type = static_cast<uint8_t>(value >> 8);
  const uint8_t descriptorIndex = static_cast<uint8_t>(value & 0xFF);
  const bool toInterface = (requestType & kRecipientMask) == kRecipientInterface;
  if (request == kRequestGetDescriptor && !toInterface) {
    if (type == kDescriptorDevice) {
      answer = &plug.deviceDescriptor;
    } else if (type == kDescriptorConfig && descriptorIndex == 0) {
      answer = &plug.configDescriptor;
    } else if (type == kDescriptorString && descriptorIndex == 0) {
      scratch = {4, kDescriptorString};
      putU16(scratch, kLanguageEnUs);
      answer = &scratch;
    } else if (type == kDescriptorString) {
      const auto it = plug.strings.find(descriptorIndex);
      if (it != plug.strings.end()) answer = &it->second;
    }
  } else if (request == kRequestGetDescriptor && toInterface && index == plug.hidInterface) {
    if (type == kDescriptorReport) answer = &plug.reportDescriptor;
    if (type == kDescriptorHid) answer = &plug.hidDescriptor;
  } else if (request == kRequestGetStatus) {
    scratch = {0, 0};
    answer = &scratch;
  } else if (request == kRequestGetConfiguration) {
    scratch = {kConfigurationValue};
    answer = &scratch;
  }
  // Any request not handled above stalls.
  if (answer == nullptr) {
    urb.header()->status = -EPIPE;
    urb.header()->actual_length = 0;
    return;
  }
  // An answer shorter than wLength shows up as a smaller actual_length.
  const std::size_t count = std::min(wanted, answer->size());
  std::memcpy(buffer + kSetupSize, answer->data(), count);
  urb.header()->status = 0;
  urb.header()->actual_length = static_cast<int>(count);
}

}  // namespace vusb::umockdev
