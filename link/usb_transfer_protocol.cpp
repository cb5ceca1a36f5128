#include "link/usb_transfer_protocol.h"

#include <algorithm>

#include "common/byte_order.h"

namespace velmo {
namespace {

constexpr std::uint16_t kFirstFlag = 0x0001;
constexpr std::uint16_t kLastFlag = 0x0002;
constexpr unsigned kLengthShift = 2;

std::uint16_t packetHeader(bool first, bool last, std::uint64_t length) {
  auto header = static_cast<std::uint16_t>(length << kLengthShift);
  if (first) header |= kFirstFlag;
  if (last) header |= kLastFlag;
  return header;
}

}  // namespace

UsbTransferProtocol::UsbTransferProtocol(std::uint64_t endpointSize)
    : endpointSize_(endpointSize), packetPayloadLength_(endpointSize > kHeaderSize ? endpointSize - kHeaderSize : 0) {}

void UsbTransferProtocol::createUsbOutTransferPackets(std::vector<ByteBuffer>& packets,
                                                      std::span<const std::uint8_t> frame) const {
  fillPackets(packets, packets.size(), frame);
}

std::size_t UsbTransferProtocol::writeUsbOutTransferPackets(std::vector<ByteBuffer>& packets,
                                                            std::span<const std::uint8_t> frame) const {
  return fillPackets(packets, 0, frame);
}

std::size_t UsbTransferProtocol::fillPackets(std::vector<ByteBuffer>& packets, std::size_t first,
                                             std::span<const std::uint8_t> frame) const {
  // The ten-bit length field caps what one packet can describe, whatever the
  // endpoint size; both supported endpoint sizes stay below that cap.
  const std::uint64_t perPacket = std::min(packetPayloadLength_, kMaxLengthField);
  if (frame.empty() || perPacket == 0) return 0;

  const std::uint64_t count = (frame.size() + perPacket - 1) / perPacket;
  if (packets.size() < first + count) packets.resize(first + count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t begin = i * perPacket;
    const std::uint64_t length = std::min<std::uint64_t>(perPacket, frame.size() - begin);
    ByteBuffer& packet = packets[first + i];
    packet.clear();
    wire::putU16(packet, packetHeader(i == 0, i + 1 == count, length));
    wire::putBytes(packet, frame.subspan(begin, length));
  }
  return count;
}

bool UsbTransferProtocol::receiveUsbInTransferPackets(InboundFrame& frame, std::span<const std::uint8_t> packet) const {
  const auto drop = [&frame] {
    frame.bytes.clear();
    frame.open = false;
    return false;
  };
  if (packet.size() < kHeaderSize) return drop();
  const std::uint16_t header = wire::getU16(packet, 0);
  const bool first = (header & kFirstFlag) != 0;
  const bool last = (header & kLastFlag) != 0;
  const std::size_t length = (header >> kLengthShift) & kMaxLengthField;

  if (first) {
    frame.bytes.clear();
    frame.open = true;
  } else if (!frame.open) {
    // Its first packet was lost (or it trails a frame already complete):
    // appending would deliver a corrupt or repeated frame.
    return drop();
  }
  // A length beyond the bytes that arrived means the packet is corrupt;
  // whatever was joined so far cannot be trusted either.
  if (length > packet.size() - kHeaderSize) return drop();
  if (frame.bytes.size() + length > kMaxFrameLength) return drop();
  const auto payload = packet.subspan(kHeaderSize, length);
  frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
  if (last) frame.open = false;
  return last;
}

}  // namespace velmo
