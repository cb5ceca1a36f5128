// Packet reassembly fed arbitrary report sequences: each report is cut from
// the input at a length the input chooses (so short, empty and over-long
// reports all occur), for both report sizes. Whatever comes out must be a
// frame no longer than the protocol allows.
#include <cstdint>
#include <cstdlib>

#include "link/usb_transfer_protocol.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput input(data, size);
  const velmo::UsbTransferProtocol protocol(input.byte() & 1 ? 1024 : 64);
  velmo::InboundFrame frame;
  while (!input.empty()) {
    const std::size_t length = input.u16() % (protocol.getEndpointSize() + 8);
    const auto report = input.take(length);
    if (protocol.receiveUsbInTransferPackets(frame, report)) {
      if (frame.bytes.size() > velmo::UsbTransferProtocol::kMaxFrameLength) std::abort();
      frame.bytes.clear();
    }
  }
  return 0;
}
