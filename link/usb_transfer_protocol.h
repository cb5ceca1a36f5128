// Cuts outgoing frames into HID transfer packets and joins incoming packets
// back into frames. A packet is a 16-bit little-endian header (bit 0 first,
// bit 1 last, bits 2-11 payload length, bits 12-15 reserved) followed by the
// payload; the frame itself is opaque here.
// Errors: nothing is reported; short or malformed input packets are dropped
// together with the partial frame they belong to, and so are continuation
// packets that belong to no frame (their first packet was lost) and frames
// that would grow past kMaxFrameLength.
// Threading: the object is immutable after construction and may be shared;
// the InboundFrame is the caller's and must not be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_buffer.h"

namespace velmo {

// The frame being joined from input packets; owned by the caller, fed to
// UsbTransferProtocol::receiveUsbInTransferPackets one packet at a time.
struct InboundFrame {
  // The frame so far; once a packet completed it, the whole frame (the
  // caller empties it after taking the frame).
  ByteBuffer bytes;
  // A first packet arrived and the last one has not yet: continuation
  // packets are only taken while this is set.
  bool open = false;
};

class UsbTransferProtocol {
 public:
  // Bytes the packet header occupies in front of every payload.
  static constexpr std::uint64_t kHeaderSize = 2;
  // The length field is ten bits wide.
  static constexpr std::uint64_t kMaxLengthField = 0x3FF;
  // No adapter answer is longer: the largest result block (10 bytes) followed
  // by the most data a 16-bit count can announce. A longer frame is corrupt
  // and is dropped instead of growing the buffer without end.
  static constexpr std::size_t kMaxFrameLength = 10 + 0xFFFF;

  explicit UsbTransferProtocol(std::uint64_t endpointSize);

  // Bytes in one HID report as the adapter's endpoint sees it. Non-blocking.
  std::uint64_t getEndpointSize() const { return endpointSize_; }
  // Most frame bytes one packet carries: endpoint size minus the header.
  std::uint64_t getPacketPayloadLength() const { return packetPayloadLength_; }

  // Appends the packets of `frame` to `packets` in sending order; each packet
  // is header plus payload, without fill. An empty frame appends nothing.
  // Non-blocking; does not empty `packets` first.
  void createUsbOutTransferPackets(std::vector<ByteBuffer>& packets, std::span<const std::uint8_t> frame) const;
  // The same packets written over packets[0..n) (the vector grows when it
  // holds fewer), reusing the buffers already there; returns n. Elements past
  // n are left as they are. The steady sending path allocates nothing this
  // way. Non-blocking.
  std::size_t writeUsbOutTransferPackets(std::vector<ByteBuffer>& packets, std::span<const std::uint8_t> frame) const;

  // Feeds one received packet (as many bytes as the read returned) into the
  // caller's frame. Returns true when `frame.bytes` now holds one complete
  // frame. A first-flagged packet starts a new frame (dropping any partial
  // one); a continuation packet outside a frame is dropped. Non-blocking;
  // allocates only while the buffer grows to a size it has not held before.
  bool receiveUsbInTransferPackets(InboundFrame& frame, std::span<const std::uint8_t> packet) const;

 private:
  // Writes the packets of `frame` over packets[first..first+n), growing the
  // vector as needed; returns n.
  std::size_t fillPackets(std::vector<ByteBuffer>& packets, std::size_t first,
                          std::span<const std::uint8_t> frame) const;

  std::uint64_t endpointSize_;
  std::uint64_t packetPayloadLength_;
};

}  // namespace velmo
