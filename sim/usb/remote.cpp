// What both ends of a shared virtual device need: the message framing and
// the description file.
#include "sim/usb/remote_description.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/usb/remote.h"

namespace vusb::detail {

namespace {

// Loops until every byte is sent, because send may accept only part of the buffer. MSG_NOSIGNAL
// makes a closed peer give an error result instead of raising SIGPIPE. A call interrupted by a
// signal (EINTR) is retried, and any other error returns false.
bool writeAll(int fd, const uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A result of 0 means the peer closed the connection, and it fails like an error, so a message cut
// short by a disconnect is never reported as complete.
bool readAll(int fd, uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t got = ::recv(fd, data, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Two lowercase digits per byte, high nibble first: the byte 0x3A becomes "3a" and an empty input
// gives an empty string.
std::string toHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

// Accepts only what toHex produces. Odd lengths and any character outside 0-9 and a-f, uppercase
// included, fail, so "3a" gives the byte 58 but "3A" gives nullopt.
std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// UTF-32 to UTF-8 and back, for the strings of the description.
std::string toUtf8(const std::wstring& text) {
  std::string out;
  for (const wchar_t wc : text) {
    const auto cp = static_cast<uint32_t>(wc);
    // Picks the sequence length from the code point's size. For example, U+00E9 (0xE9) falls below
    // 0x800, so it becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Decoding is lenient and never fails. Continuation bytes are not checked, a sequence cut off at
// the end keeps only the bits read so far, and a stray byte from 0x80 to 0xBF passes through as
// its own value.
std::wstring fromUtf8(const std::string& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    uint32_t cp = lead;
    if (lead >= 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    }
    ++i;
    for (std::size_t k = 0; k < extra && i < text.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

// Appends comma-separated decimal fields to numbers. An empty field, as in "1,,2", or trailing
// text, as in "7x", makes it fail. A single trailing comma yields no extra field, and empty text
// succeeds with nothing added, so callers must check the count.
bool parseNumbers(const std::string& text, std::vector<unsigned long>& numbers) {
  std::stringstream stream(text);
  std::string field;
  while (std::getline(stream, field, ',')) {
    if (field.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    numbers.push_back(value);
  }
  return true;
}

}  // namespace

// Writes a frame with a 4-byte little-endian length that counts the type byte plus the payload,
// then the type, then the payload. A 3-byte payload sends 04 00 00 00, the type, and the 3 bytes.
bool sendRemoteMessage(int fd, RemoteMessage type, std::span<const uint8_t> payload) {
  const auto length = static_cast<uint32_t>(payload.size() + 1);
  uint8_t header[5] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                       static_cast<uint8_t>(type)};
  return writeAll(fd, header, sizeof header) && writeAll(fd, payload.data(), payload.size());
}

bool receiveRemoteMessage(int fd, RemoteMessage& type, std::vector<uint8_t>& payload) {
  uint8_t header[5];
  if (!readAll(fd, header, sizeof header)) return false;
  const uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  // A length of 0 cannot hold the type byte. Lengths above kMaxRemoteMessage are refused before
  // the resize allocates, and either case leaves type and payload unchanged.
  if (length == 0 || length > kMaxRemoteMessage) return false;
  type = static_cast<RemoteMessage>(header[4]);
  payload.resize(length - 1);
  return readAll(fd, payload.data(), payload.size());
}

// Writes one key=value line per field. Byte strings are hex-encoded, with wide strings converted
// to UTF-8 first, so no value can contain a newline. Optional strings appear only when set.
std::string RemoteDescription::text() const {
  std::ostringstream out;
  out << "pid=" << pid << '\n'
      << "vendor_id=" << vendorId << '\n'
      << "product_id=" << productId << '\n'
      << "path=" << toHex(path) << '\n'
      << "release=" << releaseNumber << '\n'
      << "interface_number=" << interfaceNumber << '\n'
      << "usage_page=" << usagePage << '\n'
      << "usage=" << usage << '\n'
      << "bus_type=" << busType << '\n'
      << "report_size=" << reportSize << '\n'
      << "libusb_visible=" << (libusbVisible ? 1 : 0) << '\n';
  if (serialNumber) out << "serial=" << toHex(toUtf8(*serialNumber)) << '\n';
  if (manufacturer) out << "manufacturer=" << toHex(toUtf8(*manufacturer)) << '\n';
  if (product) out << "product=" << toHex(toUtf8(*product)) << '\n';
  // Each setting's endpoint lines follow its setting line, because parse attaches each endpoint to
  // the most recent setting.
  for (const auto& setting : settings) {
    // The unsigned{} conversions make the uint8_t fields print as numbers rather than as
    // characters.
    out << "setting=" << unsigned{setting.interfaceNumber} << ',' << unsigned{setting.alternateSetting} << ','
        << unsigned{setting.interfaceClass} << '\n';
    for (const auto& endpoint : setting.endpoints) {
      out << "endpoint=" << unsigned{endpoint.address} << ',' << unsigned{endpoint.attributes} << ','
          << endpoint.maxPacketSize << '\n';
    }
  }
  return out.str();
}

std::optional<RemoteDescription> RemoteDescription::parse(const std::string& text) {
  RemoteDescription description;
  std::istringstream in(text);
  std::string line;
  bool havePath = false;
  // A line without '=' rejects the whole text, and so does a blank line in the middle. Keys may
  // repeat, and a later line overwrites an earlier one, or appends for setting and endpoint lines.
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    std::vector<unsigned long> numbers;
    if (key == "path" || key == "serial" || key == "manufacturer" || key == "product") {
      const auto bytes = fromHex(value);
      if (!bytes) return std::nullopt;
      if (key == "path") {
        description.path = *bytes;
        havePath = !bytes->empty();
      } else if (key == "serial") {
        description.serialNumber = fromUtf8(*bytes);
      } else if (key == "manufacturer") {
        description.manufacturer = fromUtf8(*bytes);
      } else {
        description.product = fromUtf8(*bytes);
      }
      continue;
    }
    // Every key not handled above must carry numbers. An unknown key is skipped only when its
    // value is exactly one number, and a non-numeric or multi-number value still fails the parse.
    if (!parseNumbers(value, numbers) || numbers.empty()) return std::nullopt;
    const unsigned long first = numbers[0];
    if (key == "setting" && numbers.size() == 3) {
      description.settings.push_back(
          {static_cast<uint8_t>(first), static_cast<uint8_t>(numbers[1]), static_cast<uint8_t>(numbers[2]), {}});
    } else if (key == "endpoint" && numbers.size() == 3 && !description.settings.empty()) {
      description.settings.back().endpoints.push_back(
          {static_cast<uint8_t>(first), static_cast<uint8_t>(numbers[1]), static_cast<uint16_t>(numbers[2])});
    } else if (numbers.size() != 1) {
      return std::nullopt;
    } else if (key == "pid") {
      description.pid = static_cast<long>(first);
    } else if (key == "vendor_id") {
      // Values are truncated to the field width without a range check: vendor_id=70000 gives 70000
      // - 65536 = 4464.
      description.vendorId = static_cast<uint16_t>(first);
    } else if (key == "product_id") {
      description.productId = static_cast<uint16_t>(first);
    } else if (key == "release") {
      description.releaseNumber = static_cast<uint16_t>(first);
    } else if (key == "interface_number") {
      description.interfaceNumber = static_cast<int32_t>(first);
    } else if (key == "usage_page") {
      description.usagePage = static_cast<uint16_t>(first);
    } else if (key == "usage") {
      description.usage = static_cast<uint16_t>(first);
    } else if (key == "bus_type") {
      description.busType = static_cast<int32_t>(first);
    } else if (key == "report_size") {
      description.reportSize = static_cast<uint32_t>(first);
    } else if (key == "libusb_visible") {
      description.libusbVisible = first != 0;
    }
    // Other keys are for the Python side (or later versions): skipped.
  }
  // A non-empty path and a positive pid are both required, and havePath reflects only the last
  // path line.
  if (!havePath || description.pid <= 0) return std::nullopt;
  return description;
}

// Reads the whole file before parsing. A file that cannot be opened gives nullopt, the same result
// as text that does not parse.
std::optional<RemoteDescription> RemoteDescription::load(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

}  // namespace vusb::detail
