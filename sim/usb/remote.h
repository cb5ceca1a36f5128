// Virtual devices shared between processes ("plugged in" adapters).
//
// A background process owns a virtual device and serves it on a Unix stream
// socket in the runtime directory (the server); any other process with the
// virtual USB layer underneath finds it there and shows it to its host as a
// local device whose device side lives in that background process (the
// client). Output reports and bulk transfers go over the socket, input
// reports come back over it, and an unplug on the server side unplugs the
// device in every client. A device is opened by one client at a time, as a
// real adapter's HID interface is claimed by one process at a time.
//
// The runtime directory is named by RIREVOVOZO_VIRTUAL_RUNTIME_DIR; clients
// look for devices only when it is set and not empty, so test programs that
// preload the layer keep a bus of their own. Each served device has there
// "<serial>.sock" (the socket) and "<serial>.desc" (its description, written
// last, so its presence means the socket is ready).
//
// Errors: clients skip what they cannot reach (a stale description, a dead
// server); the server refuses peers of another user.
// Threading: every function is thread-safe; each session has a reader
// thread of its own on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/usb/virtual_usb.h"

namespace vusb::detail {

// What travels over the socket: a 4-byte little-endian length (of type and
// payload), a type byte, the payload.
enum class RemoteMessage : uint8_t {
  // client to server
  Open = 0x01,       // take the device (reply OpenReply)
  Close = 0x02,      // give it back
  OutReport = 0x03,  // payload: the output report (without the report id)
  Bulk = 0x04,       // payload: u32 sequence, u8 endpoint, u32 length, u32 timeout ms, OUT data
  // server to client
  OpenReply = 0x81,  // payload: u8 1 granted, 0 busy
  InReport = 0x83,   // payload: the input report
  BulkReply = 0x84,  // payload: u32 sequence, i32 result, u32 transferred, IN data
  Gone = 0x85,       // the device was unplugged
};

// Largest message accepted from a peer: a bulk transfer of up to 16 MiB.
inline constexpr std::size_t kMaxRemoteMessage = (std::size_t{16} << 20) + 64;

// Sends one whole message; false when the peer is gone. Never raises SIGPIPE.
bool sendRemoteMessage(int fd, RemoteMessage type, std::span<const uint8_t> payload);
// Receives one whole message; false at end of stream, on an error or when
// the peer announces more than kMaxRemoteMessage.
bool receiveRemoteMessage(int fd, RemoteMessage& type, std::vector<uint8_t>& payload);

// The device side, seen from a client's host: installed in a Device, the
// hidapi and libusb stand-ins hand it what must reach the server. Called
// without the registry mutex.
class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  // The first HID handle opens / the last one closes. open() blocks for the
  // server's answer and returns whether the device was granted.
  virtual bool open() = 0;
  virtual void close() = 0;
  // One bulk transfer done by the server's own host; blocks up to about the
  // timeout. Returns a libusb result and the bytes moved.
  virtual int bulkTransfer(uint8_t endpoint, unsigned char* data, int length, int* transferred,
                           unsigned int timeout) = 0;
};

// Brings the registry up to date with the devices served in the runtime
// directory: new ones are plugged in, ones whose server went away are
// already unplugged by their session. Nothing without a runtime directory.
// Called by the stand-ins before they enumerate or open.
void syncRemoteDevices();

// A bulk transfer on a device of this process's registry, as
// libusb_bulk_transfer does it (the server serves its clients' transfers
// with it).
int bulkTransferOnDevice(vusb_device_id device, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                         unsigned int timeout);

}  // namespace vusb::detail
