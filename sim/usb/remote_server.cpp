// Serving a virtual device of this process to other processes: the server
// side of sim/usb/remote.h. It plays the host towards its device through
// this layer's own hidapi stand-in (one HID handle, read by a thread of its
// own) and its bulk transfer code, and forwards between that host and the
// socket's clients.
#include <fcntl.h>
#include <hidapi.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/registry.h"
#include "sim/usb/remote.h"
#include "sim/usb/remote_description.h"

using vusb::detail::DevicePtr;
using vusb::detail::registry;
using vusb::detail::RemoteDescription;
using vusb::detail::RemoteMessage;

namespace {

// How long the HID reader waits per read, so that a stop is seen soon.
constexpr int kReadSliceMs = 20;

// Appends the value least significant byte first, so 0x01020304 adds 04 03 02 01; these are the
// sequence, result and count fields the client decodes at fixed offsets.
void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads four bytes at offset, least significant first; the caller must make sure offset + 4 fits
// in the vector. Casting the top byte to uint32_t keeps its shift by 24 in unsigned arithmetic.
uint32_t getU32(const std::vector<uint8_t>& in, std::size_t offset) {
  return in[offset] | (in[offset + 1] << 8) | (in[offset + 2] << 16) | (static_cast<uint32_t>(in[offset + 3]) << 24);
}

// snprintf truncates to capacity - 1 characters and always adds the terminator; without a buffer
// the text is dropped.
void setError(char* error, std::size_t capacity, const std::string& text) {
  if (error == nullptr || capacity == 0) return;
  std::snprintf(error, capacity, "%s", text.c_str());
}

// One decoded Bulk message waiting in its session's queue. For IN, length is how many bytes the
// host asks for; for OUT, data is what it sends.
struct BulkRequest {
  uint32_t sequence = 0;
  uint8_t endpoint = 0;
  uint32_t length = 0;
  uint32_t timeoutMs = 0;
  std::vector<uint8_t> data;  // OUT data
};

// One connected client.
struct Session {
  // Owns the accepted socket. The destructor closes it once the last shared_ptr is gone: the
  // server's list, a thread's lambda or the opened holder.
  explicit Session(int socket) : fd(socket) {}
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // sendMutex keeps whole messages from interleaving on the one stream, since the reader
  // (OpenReply), bulk worker (BulkReply), HID thread (InReport, Gone) and the stop all write to
  // it.
  bool send(RemoteMessage type, std::span<const uint8_t> payload) {
    std::lock_guard lock(sendMutex);
    return vusb::detail::sendRemoteMessage(fd, type, payload);
  }

  const int fd;
  std::mutex sendMutex;
  std::thread reader;
  // Runs the bulk transfers apart from the reader, so a slow transfer does not hold up Open, Close
  // or OutReport from the same client.
  std::thread bulkWorker;
  std::mutex bulkMutex;
  std::condition_variable bulkSignal;
  std::deque<BulkRequest> bulkRequests;
  // Set under bulkMutex by endSession; the bulk worker returns once this is set and its queue is
  // empty.
  bool ending = false;
  // Set at the very end of endSession. Only sessions with it set are joined and dropped by
  // reapFinishedLocked.
  std::atomic<bool> finished{false};
};

}  // namespace

// State behind the C handle: the served device, the listening socket, the HID handle and the
// threads. Created by vusb_serve_device and freed only by vusb_server_stop.
struct vusb_server {
  vusb_device_id device = 0;
  std::string socketPath;
  std::string descriptionPath;
  int listenFd = -1;
  // Its read end sits in the accept loop's poll; the stop writes one byte to its write end to wake
  // that poll.
  int wakePipe[2] = {-1, -1};
  hid_device* hid = nullptr;
  std::size_t reportSize = 64;
  std::atomic<bool> stopping{false};
  // Cleared by the HID thread when reading fails. After that, Open is answered 0 and new
  // connections get Gone and are closed.
  std::atomic<bool> alive{true};
  std::thread acceptThread;
  std::thread hidThread;

  // Guards sessions and opened, which the accept, reader, HID and stop paths all touch.
  mutable std::mutex mutex;  // sessions, opened
  std::vector<std::shared_ptr<Session>> sessions;
  // The session that holds the device, or null. Input reports go only to it, and output reports
  // from any other session are dropped.
  std::shared_ptr<Session> opened;

  void acceptLoop();
  void hidLoop();
  void serve(const std::shared_ptr<Session>& session);
  void bulkLoop(const std::shared_ptr<Session>& session);
  void handle(const std::shared_ptr<Session>& session, RemoteMessage type, const std::vector<uint8_t>& payload);
  void reapFinishedLocked();
  void endSession(const std::shared_ptr<Session>& session);
};

// Polls the listening socket and the wake pipe with no timeout. A poll error other than EINTR ends
// the loop; a wake from the stop is caught by the stopping check.
void vusb_server::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a connection still pending when the stop wakes the loop is left
    // in the backlog.
    if (stopping) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only our own user (or root) may drive the device: the socket's folder
    // is private, and this holds even when it is not.
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED yields the connecting process's credentials. A connection whose uid is neither
    // this process's effective uid nor root is closed at once.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
      ::close(fd);
      continue;
    }
    auto session = std::make_shared<Session>(fd);
    std::lock_guard lock(mutex);
    // Finished sessions are joined only here and in the stop, so a dead client's threads are
    // reclaimed when the next client connects.
    reapFinishedLocked();
    // After an unplug the client is told Gone. The session then goes out of scope, which closes
    // its socket.
    if (!alive) {
      session->send(RemoteMessage::Gone, {});
      continue;
    }
    sessions.push_back(session);
    // Each thread holds its own shared_ptr, so the session outlives the list entry. Both threads
    // are stored on the session so they can be joined later.
    session->reader = std::thread([this, session] { serve(session); });
    session->bulkWorker = std::thread([this, session] { bulkLoop(session); });
  }
}

// Needs mutex held. Joining a bulk worker waits for any transfers still queued for it, and the
// mutex stays held for all of that time.
void vusb_server::reapFinishedLocked() {
  for (auto it = sessions.begin(); it != sessions.end();) {
    if ((*it)->finished) {
      if ((*it)->reader.joinable()) (*it)->reader.join();
      if ((*it)->bulkWorker.joinable()) (*it)->bulkWorker.join();
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// The session's reader handles messages one at a time, in arrival order. It stops at end of
// stream, on a receive error, on an oversized message or on stop.
void vusb_server::serve(const std::shared_ptr<Session>& session) {
  RemoteMessage type{};
  std::vector<uint8_t> payload;
  while (!stopping && vusb::detail::receiveRemoteMessage(session->fd, type, payload)) {
    handle(session, type, payload);
  }
  endSession(session);
}

// Releases the device if this session held it, so another client's Open can be granted.
void vusb_server::endSession(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(mutex);
    if (opened == session) opened.reset();
  }
  {
    std::lock_guard lock(session->bulkMutex);
    // Setting ending under bulkMutex means the worker's wait predicate cannot miss it between its
    // check and going to sleep.
    session->ending = true;
  }
  session->bulkSignal.notify_all();
  // The bulk worker ends on its own; the session is reaped by the accept
  // loop or the stop (which join both threads).
  session->finished = true;
}

void vusb_server::handle(const std::shared_ptr<Session>& session, RemoteMessage type,
                         const std::vector<uint8_t>& payload) {
  switch (type) {
    case RemoteMessage::Open: {
      bool granted = false;
      {
        std::lock_guard lock(mutex);
        // An Open is granted when nobody holds the device or this session already does; a second
        // client gets 0 (busy).
        if (!opened || opened == session) {
          opened = session;
          // After an unplug, alive is false, so the answer is 0 even when the device is free.
          granted = alive;
        }
      }
      const uint8_t answer = granted ? 1 : 0;
      // Sent after the mutex is released, so a slow client cannot hold up the other threads.
      session->send(RemoteMessage::OpenReply, {&answer, 1});
      return;
    }
    case RemoteMessage::Close: {
      std::lock_guard lock(mutex);
      // A Close from a session that does not hold the device changes nothing.
      if (opened == session) opened.reset();
      return;
    }
    case RemoteMessage::OutReport: {
      {
        std::lock_guard lock(mutex);
        if (opened != session) return;  // written by a client that does not hold it: lost
      }
      // hid_write takes the report id as its first byte, so a 63-byte payload goes out as 64 bytes
      // starting with 0.
      std::vector<uint8_t> report(payload.size() + 1, 0);  // report id 0 in front
      std::memcpy(report.data() + 1, payload.data(), payload.size());
      (void)hid_write(hid, report.data(), report.size());
      return;
    }
    case RemoteMessage::Bulk: {
      // 13 bytes is the header: 4 for sequence, 1 for endpoint, 4 for length and 4 for timeout. A
      // shorter message gets no reply, so the client waits out its timeout plus its margin.
      if (payload.size() < 13) return;
      BulkRequest request;
      request.sequence = getU32(payload, 0);
      request.endpoint = payload[4];
      request.length = getU32(payload, 5);
      request.timeoutMs = getU32(payload, 9);
      request.data.assign(payload.begin() + 13, payload.end());
      {
        std::lock_guard lock(session->bulkMutex);
        session->bulkRequests.push_back(std::move(request));
      }
      session->bulkSignal.notify_one();
      return;
    }
    default:
      return;  // not for a server
  }
}

// Runs one session's transfers one at a time, in the order received. The sequence number goes back
// with each reply so the client can match it to its waiting call.
void vusb_server::bulkLoop(const std::shared_ptr<Session>& session) {
  for (;;) {
    BulkRequest request;
    {
      std::unique_lock lock(session->bulkMutex);
      session->bulkSignal.wait(lock, [&] { return session->ending || !session->bulkRequests.empty(); });
      // An empty queue here means ending was set. Requests queued before that are still served
      // first.
      if (session->bulkRequests.empty()) return;
      request = std::move(session->bulkRequests.front());
      session->bulkRequests.pop_front();
    }
    const bool in = (request.endpoint & LIBUSB_ENDPOINT_IN) != 0;
    // The transfer works on the client's buffer: the OUT data it sent, or
    // room for what comes IN.
    std::vector<uint8_t> buffer = in ? std::vector<uint8_t>(request.length) : std::move(request.data);
    int transferred = 0;
    // For IN the buffer is the requested length; for OUT it is the data sent, so request.length is
    // not used for OUT.
    const int result = vusb::detail::bulkTransferOnDevice(
        device, request.endpoint, buffer.data(), static_cast<int>(buffer.size()), &transferred, request.timeoutMs);
    std::vector<uint8_t> reply;
    putU32(reply, request.sequence);
    // A negative libusb result travels as its two's complement; -7 is sent as 0xFFFFFFF9, and the
    // client casts it back to int.
    putU32(reply, static_cast<uint32_t>(result));
    putU32(reply, static_cast<uint32_t>(transferred));
    // Only IN data follows the 12-byte header, which is where the client copies from (offset 12).
    if (in && transferred > 0) reply.insert(reply.end(), buffer.begin(), buffer.begin() + transferred);
    session->send(RemoteMessage::BulkReply, reply);
  }
}

// Reads in 20 ms slices, so a stop is seen within about that time even when the device is quiet.
void vusb_server::hidLoop() {
  std::vector<uint8_t> report(reportSize);
  while (!stopping) {
    // A negative count is taken as the device being unplugged, and zero means the slice ran out
    // without a report.
    const int count = hid_read_timeout(hid, report.data(), report.size(), kReadSliceMs);
    if (count < 0) {
      // Unplugged: every client is told, and later ones are refused.
      alive = false;
      std::vector<std::shared_ptr<Session>> told;
      {
        std::lock_guard lock(mutex);
        // The list is copied under the lock and sent to after release, so a slow client does not
        // block accept or Open.
        told = sessions;
      }
      for (const auto& session : told) session->send(RemoteMessage::Gone, {});
      return;
    }
    if (count == 0) continue;
    std::shared_ptr<Session> target;
    {
      std::lock_guard lock(mutex);
      // Read again for each report, so after a Close the next report goes to whoever holds the
      // device then.
      target = opened;
    }
    // Nobody holds the device: the report is lost, as with a real device
    // whose host is not reading. A client that reads slowly slows this
    // thread, and so the device, down instead of losing reports.
    if (target) target->send(RemoteMessage::InReport, {report.data(), static_cast<std::size_t>(count)});
  }
}

extern "C" {

// Steps: copy the description under the registry lock, open the HID handle, make the socket and
// pipe, probe for a live listener, bind and listen, start the threads, then publish the
// description. Each failure hands the half-built server to vusb_server_stop, which skips any part
// not yet set.
vusb_server* vusb_serve_device(vusb_device_id device, const char* socket_path, const char* description_path,
                               char* error, size_t capacity) {
  if (socket_path == nullptr || description_path == nullptr) {
    setError(error, capacity, "no socket or description path");
    return nullptr;
  }
  RemoteDescription description;
  {
    auto& reg = registry();
    // The registry lock is held only while fields are copied and is released before the device is
    // opened.
    std::lock_guard lock(reg.mutex);
    const DevicePtr found = reg.findDevice(device);
    if (!found) {
      setError(error, capacity, "no such virtual device");
      return nullptr;
    }
    description.pid = ::getpid();
    description.vendorId = found->vendorId;
    description.productId = found->productId;
    description.path = found->path;
    description.serialNumber = found->serialNumber;
    description.manufacturer = found->manufacturer;
    description.product = found->product;
    description.releaseNumber = found->releaseNumber;
    description.interfaceNumber = found->interfaceNumber;
    description.usagePage = found->usagePage;
    description.usage = found->usage;
    description.busType = found->busType;
    description.reportSize = found->reportSize;
    description.libusbVisible = found->libusbVisible;
    description.settings = found->settings;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminator, so a path exactly sizeof sun_path long is refused.
  if (std::strlen(socket_path) >= sizeof address.sun_path) {
    setError(error, capacity, std::string("socket path too long: ") + socket_path);
    return nullptr;
  }
  std::strcpy(address.sun_path, socket_path);

  auto server = std::make_unique<vusb_server>();
  server->device = device;
  server->reportSize = description.reportSize;
  server->hid = hid_open_path(description.path.c_str());
  if (server->hid == nullptr) {
    setError(error, capacity, "the device cannot be opened");
    vusb_server_stop(server.release());
    return nullptr;
  }
  server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd < 0 || ::pipe2(server->wakePipe, O_CLOEXEC) != 0) {
    setError(error, capacity, std::string("socket: ") + std::strerror(errno));
    vusb_server_stop(server.release());
    return nullptr;
  }
  // A socket nobody listens on is left over by a server that died and may
  // go; one that answers belongs to a live server and stays.
  if (const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    // A connect that succeeds means a live server, which is left alone. A refused connect means a
    // leftover file, unlinked just below.
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (answered) {
      setError(error, capacity, std::string("another server listens on ") + socket_path);
      vusb_server_stop(server.release());
      return nullptr;
    }
  }
  ::unlink(socket_path);
  // Backlog of 16 pending connections.
  if (::bind(server->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listenFd, 16) != 0) {
    setError(error, capacity, std::string("cannot listen on ") + socket_path + ": " + std::strerror(errno));
    vusb_server_stop(server.release());
    return nullptr;
  }
  // Set only after bind succeeds, so a failure before this never unlinks a socket file this server
  // did not create.
  server->socketPath = socket_path;  // ours from now on, removed at the stop
  // The threads use a raw pointer. That holds because vusb_server_stop joins both before the
  // unique_ptr deletes the server.
  server->acceptThread = std::thread([s = server.get()] { s->acceptLoop(); });
  server->hidThread = std::thread([s = server.get()] { s->hidLoop(); });

  // Written last and renamed into place: a client that sees it finds the
  // socket listening.
  server->descriptionPath = description_path;
  // The temporary file sits next to the target, so rename swaps it in within the same directory
  // and no reader sees a half-written description.
  const std::string temporary = std::string(description_path) + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << description.text();
    // flush reports any earlier write failure on the stream as well.
    if (!out.flush()) {
      setError(error, capacity, "cannot write " + temporary);
      vusb_server_stop(server.release());
      return nullptr;
    }
  }
  if (::rename(temporary.c_str(), description_path) != 0) {
    setError(error, capacity, std::string("cannot write ") + description_path + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    // Cleared so the stop does not unlink whatever file already sits at description_path.
    server->descriptionPath.clear();
    vusb_server_stop(server.release());
    return nullptr;
  }
  // From here the C caller owns the server until vusb_server_stop.
  return server.release();
}

int vusb_server_alive(const vusb_server* server) { return server != nullptr && server->alive ? 1 : 0; }

// Sessions that are finished but not yet reaped stay in the list, so they are skipped in the
// count.
size_t vusb_server_clients(const vusb_server* server, int* opened) {
  if (server == nullptr) return 0;
  std::lock_guard lock(server->mutex);
  if (opened != nullptr) *opened = server->opened ? 1 : 0;
  std::size_t count = 0;
  for (const auto& session : server->sessions) {
    if (!session->finished) ++count;
  }
  return count;
}

// Steps: unlink the description, stop and join the accept and HID threads, send Gone and shut down
// each session, join their threads, then close and unlink the socket and close the HID handle.
void vusb_server_stop(vusb_server* raw) {
  if (raw == nullptr) return;
  std::unique_ptr<vusb_server> server(raw);
  // The description goes first: no new client finds the device.
  if (!server->descriptionPath.empty()) ::unlink(server->descriptionPath.c_str());
  // Set before the wake byte, so the accept loop sees it after poll returns; the HID loop sees it
  // within one read slice.
  server->stopping = true;
  if (server->wakePipe[1] >= 0) (void)!::write(server->wakePipe[1], "x", 1);
  if (server->acceptThread.joinable()) server->acceptThread.join();
  // Once joined, the HID thread can no longer send InReport or Gone, so the Gone below is the last
  // message each client gets.
  if (server->hidThread.joinable()) server->hidThread.join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(server->mutex);
    sessions = server->sessions;
    // Cleared so no session holds the device while the sessions shut down.
    server->opened.reset();
  }
  for (const auto& session : sessions) {
    // shutdown makes the session's reader see end of stream, and endSession then lets its bulk
    // worker finish.
    session->send(RemoteMessage::Gone, {});
    ::shutdown(session->fd, SHUT_RDWR);
  }
  // Join only after shutting down every socket; a bulk worker first finishes transfers already
  // queued.
  for (const auto& session : sessions) {
    if (session->reader.joinable()) session->reader.join();
    if (session->bulkWorker.joinable()) session->bulkWorker.join();
  }
  if (server->listenFd >= 0) ::close(server->listenFd);
  for (const int fd : server->wakePipe) {
    if (fd >= 0) ::close(fd);
  }
  if (!server->socketPath.empty()) ::unlink(server->socketPath.c_str());
  // Closed last, after every thread that reads from or writes to it has been joined.
  if (server->hid != nullptr) hid_close(server->hid);
}

}  // extern "C"
