// The usbdevfs ioctls on a device's node, as the kernel plays them:
// capabilities, claiming, URBs (submitted, completed, reaped, discarded) and
// the open files of the node that hold them.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/umockdev/backend.h"
#include "sim/umockdev/usb_descriptors.h"

namespace vusb::umockdev {

namespace {

// libusb's view of a failed transfer, as the kernel reports it in the URB.
int urbStatusFor(int libusbError) {
  // Turns a libusb error scripted by the test into the negative errno the URB completes with. The
  // mapping reverses in libusbResultFor, so LIBUSB_ERROR_PIPE becomes -EPIPE and is recorded again
  // as LIBUSB_ERROR_PIPE. Any error not listed falls to -EPROTO and comes back as LIBUSB_ERROR_IO;
  // for example, a scripted LIBUSB_ERROR_TIMEOUT is recorded as LIBUSB_ERROR_IO.
  switch (libusbError) {
    case LIBUSB_ERROR_PIPE:
      return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
      return -ENODEV;
    case LIBUSB_ERROR_OVERFLOW:
      return -EOVERFLOW;
    default:
      return -EPROTO;  // libusb: LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO
  }
}

// Maps a URB's final status to the libusb result kept in the bulk transfer record. -EREMOTEIO
// counts as success, and -ENOENT, the status discard() writes, counts as a timeout.
int libusbResultFor(int urbStatus) {
  switch (urbStatus) {
    case 0:
    case -EREMOTEIO:
      return LIBUSB_SUCCESS;
    case -ENOENT:
      return LIBUSB_ERROR_TIMEOUT;  // discarded by libusb, in these tests on a timeout
    case -EPIPE:
      return LIBUSB_ERROR_PIPE;
    case -ENODEV:
    case -ESHUTDOWN:
      return LIBUSB_ERROR_NO_DEVICE;
    case -EOVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      return LIBUSB_ERROR_IO;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The usbdevfs ioctls

Client& Backend::clientFor(UMockdevIoctlClient* client, int devnum) {
  // Each open file of a node gets its entry on first use. The plug is looked up by devnum; when no
  // node has that number, plug stays null and every ioctl except reap and discard then fails with
  // ENODEV.
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    Client fresh;
    const auto node = nodes_.find(devnum);
    if (node != nodes_.end()) fresh.plug = node->second;
    // Our own reference keeps the address from being reused while the entry
    // exists; pruneLocked drops it once the client has closed the node.
    g_object_ref(client);
    it = clients_.emplace(client, std::move(fresh)).first;
    // Counts the new entry in libusb_open_handles straight away.
    if (it->second.plug) updateStatsLocked(it->second.plug);
  }
  return it->second;
}

// Recomputes the device's counters from the shared state, so it needs the registry mutex held.
// Open handles are the clients bound to this plug, and claimed_interfaces is the plug's claim
// count. hid_open_handles is 1 while anyone holds the HID interface and 0 otherwise. The notify
// wakes every waiter on registry().changed, including a REAPURB wait in handleIoctl.
void Backend::updateStatsLocked(const PlugPtr& plug) {
  Device& device = *plug->device;
  uint32_t handles = 0;
  for (const auto& [ioctlClient, client] : clients_) {
    if (client.plug == plug) ++handles;
  }
  device.stats.libusb_open_handles = handles;
  device.stats.claimed_interfaces = static_cast<uint32_t>(plug->claims.size());
  device.stats.hid_open_handles = plug->claims.count(plug->hidInterface) != 0 ? 1 : 0;
  registry().changed.notify_all();
}

// hid_open_calls counts only the first claim of the HID interface, not a holder claiming it again.
// An injected open fault fails that first claim with EIO and records nothing. Otherwise the claim
// goes into two places: plug.claims, which says who holds the interface, and client.claimed, which
// dropLocked uses to release it at close.
void Backend::completeClaimLocked(Client& client, UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber) {
  Plug& plug = *client.plug;
  if (plug.claims.count(interfaceNumber) == 0 && interfaceNumber == plug.hidInterface) {
    ++plug.device->stats.hid_open_calls;
    // An injected open fault: the HID interface cannot be claimed.
    if (plug.device->failOpen) {
      umockdev_ioctl_client_complete(ioctlClient, -1, EIO);
      return;
    }
  }
  plug.claims[interfaceNumber] = ioctlClient;
  client.claimed.insert(interfaceNumber);
  updateStatsLocked(client.plug);
  umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

namespace {

// How long a claim of a held interface waits for the holder's close to be seen.
constexpr auto kClaimGrace = std::chrono::milliseconds(200);
// With the 200 ms grace this means roughly a hundred polls before a held interface is refused with
// EBUSY.
constexpr guint kClaimRetryMs = 2;

// Heap state owned by the GSource; dropClaimRetry frees it when the source is removed.
struct ClaimRetry {
  UMockdevIoctlClient* client;  // one reference, dropped with the retry
  uint8_t interfaceNumber;
  std::chrono::steady_clock::time_point deadline;
};

// A true result from retryClaim keeps the timeout firing; false removes the source, and removal
// runs dropClaimRetry.
gboolean runClaimRetry(gpointer data) {
  const auto* retry = static_cast<const ClaimRetry*>(data);
  return backend().retryClaim(retry->client, retry->interfaceNumber, retry->deadline) ? G_SOURCE_CONTINUE
                                                                                      : G_SOURCE_REMOVE;
}

// Frees the struct and drops the client reference taken in scheduleClaimRetry, whichever way the
// retry ended.
void dropClaimRetry(gpointer data) {
  std::unique_ptr<ClaimRetry> retry(static_cast<ClaimRetry*>(data));
  g_object_unref(retry->client);
}

}  // namespace

// Leaves the ioctl unanswered. The claim ioctl stays outstanding until retryClaim completes it,
// and the extra reference keeps the client object valid until then.
void Backend::scheduleClaimRetry(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber) {
  g_object_ref(ioctlClient);
  auto retry = std::make_unique<ClaimRetry>(
      ClaimRetry{ioctlClient, interfaceNumber, std::chrono::steady_clock::now() + kClaimGrace});
  GSource* source = g_timeout_source_new(kClaimRetryMs);
  g_source_set_callback(source, &runClaimRetry, retry.release(), &dropClaimRetry);
  // The handler runs inside umockdev's loop; the retry joins the same loop.
  GMainContext* loop = g_main_context_get_thread_default();
  g_source_attach(source, loop != nullptr ? loop : g_main_context_default());
  // The attached context keeps its own reference, so the source lives until its callback returns
  // false.
  g_source_unref(source);
}

// pruneLocked runs first so that a holder that has since closed loses its claims before the check.
// The client is refused with ENODEV if it is gone, unbound or unplugged. The claim is granted if
// the interface is now free or already held by this client. It is refused with EBUSY once the
// deadline has passed. Otherwise the function returns true to be polled again; every other path
// completes the ioctl and returns false.
bool Backend::retryClaim(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber,
                         std::chrono::steady_clock::time_point deadline) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  pruneLocked();
  const auto it = clients_.find(ioctlClient);
  if (it == clients_.end() || !it->second.plug || it->second.plug->gone) {
    umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
    return false;
  }
  Client& client = it->second;
  const auto claim = client.plug->claims.find(interfaceNumber);
  if (claim == client.plug->claims.end() || claim->second == ioctlClient) {
    completeClaimLocked(client, ioctlClient, interfaceNumber);
    return false;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    umockdev_ioctl_client_complete(ioctlClient, -1, EBUSY);
    return false;
  }
  return true;
}

// Removes the claim from both records and refreshes the counters; a client without a plug only
// loses its own record.
void Backend::releaseLocked(Client& client, uint8_t interfaceNumber) {
  client.claimed.erase(interfaceNumber);
  if (client.plug) {
    client.plug->claims.erase(interfaceNumber);
    updateStatsLocked(client.plug);
  }
}

// Registers the file when it is opened, so libusb_open_handles is right before any ioctl arrives.
void Backend::clientConnected(int devnum, UMockdevIoctlClient* client) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  pruneLocked();
  clientFor(client, devnum);
}

// Collects closed clients first and drops them afterwards, because dropLocked erases from clients_
// and would invalidate the loop's iterator.
void Backend::pruneLocked() {
  std::vector<UMockdevIoctlClient*> closed;
  for (const auto& [client, state] : clients_) {
    if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
  }
  for (UMockdevIoctlClient* client : closed) dropLocked(client);
}

// Same cleanup as pruneLocked, but for one client umockdev reports gone, taking the lock itself.
void Backend::clientVanished(UMockdevIoctlClient* client) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  dropLocked(client);
}

// Releases only the claims this client still holds, in case one has already passed to another
// file. The unref balances the reference taken in clientFor. The counters are recomputed after the
// erase so the closed file is no longer counted.
void Backend::dropLocked(UMockdevIoctlClient* client) {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // The local copy keeps the plug alive past clients_.erase(it).
  const PlugPtr plug = it->second.plug;
  if (plug) {
    // Closing the node releases its interfaces, as the kernel does.
    for (const uint8_t interfaceNumber : it->second.claimed) {
      const auto claim = plug->claims.find(interfaceNumber);
      if (claim != plug->claims.end() && claim->second == client) plug->claims.erase(claim);
    }
  }
  clients_.erase(it);
  g_object_unref(client);
  if (plug) updateStatsLocked(plug);
}

// Writes the result into the caller's usbdevfs_urb, where the reaper reads status and
// actual_length.
void Backend::finish(Urb& urb, int status) {
  usbdevfs_urb* header = urb.header();
  header->status = status;
  header->actual_length = static_cast<int>(urb.done);
}

// Adds one record per finished bulk URB, including discarded ones. The result is converted back to
// libusb terms through libusbResultFor.
void Backend::recordBulk(Device& device, const Urb& urb, int status) {
  vusb_bulk_transfer_record record{};
  record.endpoint = urb.endpoint;
  record.requested = static_cast<uint32_t>(urb.length);
  record.timeout_ms = 0;  // libusb keeps the timeout to itself
  record.result = libusbResultFor(status);
  record.transferred = static_cast<int32_t>(urb.done);
  device.transfers.push_back(record);
}

// Serves one bulk IN URB from the front of the device's script. A Data step fills as much as fits
// and completes the URB, even when short. For example, a 100-byte chunk read with 64-byte URBs
// gives 64 bytes and then 36, and the chunk is popped after the second. Returns false, leaving the
// URB pending, when the script is empty or a timeout holds the URB.
bool Backend::serveBulkIn(Device& device, Urb& urb) {
  while (!device.bulkIn.empty()) {
    BulkInStep& step = device.bulkIn.front();
    switch (step.kind) {
      case BulkInStep::Kind::Data: {
        const std::size_t count = std::min(urb.length - urb.done, step.data.size() - step.offset);
        if (count > 0) std::memcpy(urb.bytes() + urb.done, step.data.data() + step.offset, count);
        urb.done += count;
        step.offset += count;
        if (step.offset >= step.data.size()) device.bulkIn.pop_front();
        finish(urb, 0);
        recordBulk(device, urb, 0);
        return true;
      }
      case BulkInStep::Kind::TimeoutAfter: {
        // Take up to the step's bytes from the chunks behind it, then hold the
        // URB until libusb's timeout discards it.
        std::size_t budget = std::min(step.bytes, urb.length);
        device.bulkIn.pop_front();
        while (budget > 0 && !device.bulkIn.empty() && device.bulkIn.front().kind == BulkInStep::Kind::Data) {
          BulkInStep& chunk = device.bulkIn.front();
          const std::size_t count = std::min(budget, chunk.data.size() - chunk.offset);
          std::memcpy(urb.bytes() + urb.done, chunk.data.data() + chunk.offset, count);
          urb.done += count;
          chunk.offset += count;
          budget -= count;
          if (chunk.offset >= chunk.data.size()) device.bulkIn.pop_front();
        }
        // Held URBs are skipped by tryComplete, so the URB only ends through discard(), which
        // records it as LIBUSB_ERROR_TIMEOUT with the bytes gathered here.
        urb.held = true;
        return false;
      }
      // Completes with whatever urb.done already holds and the mapped error status.
      case BulkInStep::Kind::Error: {
        const int status = urbStatusFor(step.error);
        device.bulkIn.pop_front();
        finish(urb, status);
        recordBulk(device, urb, status);
        return true;
      }
    }
  }
  // Nothing scripted: the URB waits in pending until the device queues data.
  return false;
}

// Each bulk OUT URB consumes at most one script step. AcceptAtMost caps the bytes taken,
// TimeoutAfter caps them and holds the URB, and Error takes nothing and fails the URB. With no
// step the whole URB is accepted, unless the device is paused. A queued step applies even while
// the device is paused.
bool Backend::serveBulkOut(const DevicePtr& target, Urb& urb) {
  Device& device = *target;
  std::size_t accepted = urb.length;
  bool hold = false;
  int status = 0;
  if (!device.bulkOut.empty()) {
    const BulkOutStep step = device.bulkOut.front();
    device.bulkOut.pop_front();
    switch (step.kind) {
      case BulkOutStep::Kind::AcceptAtMost:
        accepted = std::min(step.bytes, urb.length);
        break;
      case BulkOutStep::Kind::TimeoutAfter:
        accepted = std::min(step.bytes, urb.length);
        hold = true;
        break;
      case BulkOutStep::Kind::Error:
        accepted = 0;
        status = urbStatusFor(step.error);
        break;
    }
  } else if (device.bulkOutPaused) {
    return false;  // NAKed until unpaused or discarded
  }
  // Accepted bytes go to the sink, and a separate copy goes to the delivery task. The task holds a
  // DevicePtr and reads the handler and context under the lock. Output is dropped when the device
  // has been unplugged or has no handler by then.
  if (accepted > 0) {
    const uint8_t* data = urb.bytes();
    device.bulkOutSink.insert(device.bulkOutSink.end(), data, data + accepted);
    std::vector<uint8_t> bytes(data, data + accepted);
    post([target, bytes = std::move(bytes)] {
      auto& reg = registry();
      std::unique_lock lock(reg.mutex);
      if (!target->present || target->bulkOutHandler == nullptr) return;
      const auto handler = target->bulkOutHandler;
      void* context = target->bulkOutContext;
      reg.callUnlocked(lock, target->id, [&] { handler(context, target->id, bytes.data(), bytes.size()); });
    });
  }
  // Set before holding as well, so a later discard reports the bytes already accepted.
  urb.done = accepted;
  if (hold) {
    urb.held = true;
    return false;
  }
  finish(urb, status);
  recordBulk(device, urb, status);
  return true;
}

// Decides in order. An unplugged or missing plug fails the URB with -ESHUTDOWN, which is recorded
// as LIBUSB_ERROR_NO_DEVICE. A held URB keeps waiting. The HID IN endpoint takes one queued report
// per URB, cut to the URB's length. Bulk endpoints follow their scripts. Any other endpoint stalls
// with -EPIPE. HID OUT never reaches here, because submit completes it directly.
bool Backend::tryComplete(Client& client, Urb& urb) {
  const PlugPtr& plug = client.plug;
  if (!plug || plug->gone) {
    finish(urb, -ESHUTDOWN);
    return true;
  }
  if (urb.held) return false;
  Device& device = *plug->device;
  if (urb.endpoint == plug->hidIn) {
    if (device.inputReports.empty()) return false;
    const std::vector<uint8_t> report = std::move(device.inputReports.front());
    device.inputReports.pop_front();
    urb.done = std::min(urb.length, report.size());
    if (urb.done > 0) std::memcpy(urb.bytes(), report.data(), urb.done);
    finish(urb, 0);
    return true;
  }
  if (plug->bulkIn.count(urb.endpoint) != 0) return serveBulkIn(device, urb);
  if (plug->bulkOut.count(urb.endpoint) != 0) return serveBulkOut(plug->device, urb);
  finish(urb, -EPIPE);
  return true;
}

// Moves every URB that can finish now from pending to completed, in submission order. erase
// returns the next element, so no pending URB is skipped.
void Backend::serviceLocked(Client& client) {
  for (auto it = client.pending.begin(); it != client.pending.end();) {
    if (tryComplete(client, *it)) {
      client.completed.push_back(std::move(*it));
      it = client.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Resolves the caller's usbdevfs_urb and then its data buffer, failing with EFAULT if either
// cannot be read. Control URBs are answered on the spot. Isochronous URBs and URBs for endpoints
// the plug lacks fail with ENOENT and are never queued. A HID OUT URB completes at once.
// Everything else is queued and serviced.
void Backend::submit(Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg) {
  DataRef urbData(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
  if (urbData.data == nullptr) {
    umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
    return;
  }
  const auto* header = reinterpret_cast<const usbdevfs_urb*>(urbData.data->data);
  Urb urb;
  urb.type = header->type;
  urb.endpoint = header->endpoint;
  // A negative buffer_length is treated as an empty transfer.
  urb.length = header->buffer_length > 0 ? static_cast<std::size_t>(header->buffer_length) : 0;
  if (urb.length > 0) {
    urb.buffer =
        DataRef(umockdev_ioctl_data_resolve(urbData.data, offsetof(usbdevfs_urb, buffer), urb.length, nullptr));
    if (urb.buffer.data == nullptr) {
      umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
      return;
    }
  }
  urb.urb = std::move(urbData);
  // handleIoctl only calls submit after checking that the plug exists and is present.
  const Plug& plug = *client.plug;

  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    answerControl(plug, urb);
    client.completed.push_back(std::move(urb));
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    return;
  }
  const bool known = urb.endpoint == plug.hidIn || urb.endpoint == plug.hidOut ||
                     plug.bulkIn.count(urb.endpoint) != 0 || plug.bulkOut.count(urb.endpoint) != 0;
  if (!known || urb.type == USBDEVFS_URB_TYPE_ISO) {
    umockdev_ioctl_client_complete(ioctlClient, -1, ENOENT);
    return;
  }
  if (urb.endpoint == plug.hidOut) {
    // The device takes one report per transfer; it acknowledges at once and
    // handles the report on its own time.
    Device& device = *plug.device;
    // A report longer than reportSize is cut to it. With reportSize 64 and a 64-byte URB, the
    // report is 64 bytes and last_write_length records 65.
    const std::size_t length = std::min<std::size_t>(urb.length, plug.reportSize);
    std::vector<uint8_t> report(urb.bytes(), urb.bytes() + length);
    // hidapi strips report id 0 before the transfer; the raw length the host
    // passed to hid_write was one byte more.
    const std::size_t rawLength = urb.length + 1;
    ++device.stats.hid_write_calls;
    device.stats.last_write_length = static_cast<uint32_t>(rawLength);
    // A positive count fails that many writes and then stops. A negative value is never
    // decremented, so every write fails; 0 injects nothing. For example, a count of 2 fails two
    // writes and the third succeeds.
    if (device.failWrites != 0) {
      // An injected write fault: the endpoint stalls, so hid_write fails.
      if (device.failWrites > 0) --device.failWrites;
      finish(urb, -EPIPE);
      client.completed.push_back(std::move(urb));
      umockdev_ioctl_client_complete(ioctlClient, 0, 0);
      return;
    }
    DevicePtr target = plug.device;
    // The handler runs later on the delivery thread; a device unplugged by then, or left without a
    // handler, drops the report.
    post([target, report = std::move(report), rawLength] {
      auto& reg = registry();
      std::unique_lock lock(reg.mutex);
      if (!target->present || target->outputHandler == nullptr) return;
      const auto handler = target->outputHandler;
      void* context = target->outputContext;
      reg.callUnlocked(lock, target->id,
                       [&] { handler(context, target->id, report.data(), report.size(), rawLength); });
    });
    // Reports the whole URB as sent, even when the report handed on was cut to reportSize.
    urb.done = urb.length;
    finish(urb, 0);
    client.completed.push_back(std::move(urb));
  } else {
    client.pending.push_back(std::move(urb));
    serviceLocked(client);
  }
  // The ioctl itself succeeds; the transfer's outcome reaches the host through REAPURB.
  umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

// Finds a pending URB by the user-space address libusb submitted it with. A URB that has already
// completed cannot be discarded, so the caller gets EINVAL. A discarded bulk URB is recorded with
// -ENOENT, which appears as LIBUSB_ERROR_TIMEOUT; a discarded HID IN URB is not recorded.
bool Backend::discard(Client& client, gulong address) {
  for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
    if (it->urb.data->client_addr != address) continue;
    finish(*it, -ENOENT);
    if (client.plug &&
        (client.plug->bulkIn.count(it->endpoint) != 0 || client.plug->bulkOut.count(it->endpoint) != 0)) {
      recordBulk(*client.plug->device, *it, -ENOENT);
    }
    client.completed.push_back(std::move(*it));
    // Safe right after the move because the function returns without touching the iterator again.
    client.pending.erase(it);
    return true;
  }
  return false;
}

// Runs each request under the registry mutex. Reap and discard come before the presence check, so
// a host can still collect URBs after the device is unplugged, in line with
// USBDEVFS_CAP_REAP_AFTER_DISCONNECT. Every path completes the ioctl or leaves it to a claim
// retry, and returns TRUE.
gboolean Backend::handleIoctl(int devnum, UMockdevIoctlClient* ioctlClient) {
  const gulong request = umockdev_ioctl_client_get_request(ioctlClient);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  Client& client = clientFor(ioctlClient, devnum);
  const bool connected = client.plug && !client.plug->gone;
  auto fail = [&](int error) { umockdev_ioctl_client_complete(ioctlClient, -1, error); };
  auto succeed = [&] { umockdev_ioctl_client_complete(ioctlClient, 0, 0); };

  switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // Both reap requests behave the same way here. If nothing is done, the call waits on the
      // registry's condition up to reapWait_, servicing again on each wake; wait_until releases
      // the mutex while it sleeps. A final pass catches work that arrived at the deadline.
      serviceLocked(client);
      if (client.completed.empty() && connected) {
        const auto deadline = std::chrono::steady_clock::now() + reapWait_;
        while (client.completed.empty() && reg.changed.wait_until(lock, deadline) != std::cv_status::timeout) {
          serviceLocked(client);
        }
        serviceLocked(client);
      }
      if (client.completed.empty()) {
        // EAGAIN tells libusb to reap again later; ENODEV tells it the device has gone.
        fail(connected ? EAGAIN : ENODEV);
        return TRUE;
      }
      Urb urb = std::move(client.completed.front());
      client.completed.pop_front();
      // The reaped URB's own data block is stored as the pointer the caller gets back, so libusb
      // receives the URB address it submitted.
      DataRef pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr));
      if (pointer.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      umockdev_ioctl_data_set_ptr(pointer.data, 0, urb.urb.data);
      succeed();
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB address itself; an argument too short to hold it is read as 0.
      const gulong address =
          arg->data_len >= static_cast<gint>(sizeof(gulong)) ? *reinterpret_cast<const gulong*>(arg->data) : 0;
      if (discard(client, address)) {
        succeed();
      } else {
        fail(EINVAL);
      }
      return TRUE;
    }
    default:
      break;
  }

  // Every request below needs a present device.
  if (!connected) {
    fail(ENODEV);
    return TRUE;
  }
  Plug& plug = *client.plug;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps(umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr));
      if (caps.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      // Advertises only these capability bits.
      const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                             USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps.data->data, &value, sizeof value);
      succeed();
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RELEASEINTERFACE: {
      DataRef number(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr));
      if (number.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      unsigned int value = 0;
      std::memcpy(&value, number.data->data, sizeof value);
      // The range check also rejects values that the cast to uint8_t would wrap; for example,
      // 0x101 would otherwise become interface 1. An unknown interface gives EINVAL for release
      // and ENOENT for the claims.
      const auto interfaceNumber = static_cast<uint8_t>(value);
      if (value > 0xFF || plug.interfaces.count(interfaceNumber) == 0) {
        fail(request == USBDEVFS_RELEASEINTERFACE ? EINVAL : ENOENT);
        return TRUE;
      }
      // Drops the claims of files that have closed, so a closed holder does not block the claim
      // below.
      pruneLocked();
      const auto claim = plug.claims.find(interfaceNumber);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        // Only the file that holds the interface can release it.
        if (claim == plug.claims.end() || claim->second != ioctlClient) {
          fail(EINVAL);
          return TRUE;
        }
        releaseLocked(client, interfaceNumber);
        succeed();
        return TRUE;
      }
      // Another open file of the same device holds it. A holder that has
      // just closed its node may not be noticed yet (umockdev sees the close
      // on this very thread, later): ask again shortly before refusing, as
      // the kernel, which releases at close, would not refuse.
      if (claim != plug.claims.end() && claim->second != ioctlClient) {
        // Returns without completing the ioctl; retryClaim answers it later.
        scheduleClaimRetry(ioctlClient, interfaceNumber);
        return TRUE;
      }
      // Covers both a free interface and one this file already holds; USBDEVFS_DISCONNECT_CLAIM is
      // treated as a plain claim.
      completeClaimLocked(client, ioctlClient, interfaceNumber);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
      fail(ENODATA);  // no kernel driver is bound to any interface
      return TRUE;
    // A sub-ioctl asking to detach a kernel driver gets ENODATA, as no driver is bound. Every
    // other sub-ioctl succeeds, and so does an argument that cannot be resolved.
    case USBDEVFS_IOCTL: {
      DataRef command(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr));
      if (command.data != nullptr && reinterpret_cast<const usbdevfs_ioctl*>(command.data->data)->ioctl_code ==
                                         static_cast<int>(USBDEVFS_DISCONNECT)) {
        fail(ENODATA);
      } else {
        succeed();
      }
      return TRUE;
    }
    // Accepted with no effect on the emulated device.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
    case USBDEVFS_SETCONFIGURATION:
      succeed();
      return TRUE;
    case USBDEVFS_SUBMITURB:
      submit(client, ioctlClient, arg);
      return TRUE;
    default:
      // Unknown requests get ENOTTY, the usual answer for an unsupported ioctl.
      fail(ENOTTY);
      return TRUE;
  }
}

}  // namespace vusb::umockdev
