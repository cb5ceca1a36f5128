// Using a virtual device served by another process: the client side of
// sim/usb/remote.h. Each served device found in the runtime directory gets
// one session (a socket and its reader thread) and one local device in this
// process's registry, whose output reports and bulk transfers go to the
// server and whose input reports come from it.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/registry.h"
#include "sim/usb/remote.h"
#include "sim/usb/remote_description.h"

namespace vusb::detail {

// Plugs in a local device that stands for a served one (control_api.cpp).
vusb_device_id addRemoteDevice(const RemoteDescription& description, std::shared_ptr<RemoteLink> link,
                               vusb_output_report_handler handler, void* context);

namespace {

// How long a client waits for the server to grant the device, or to answer
// a bulk transfer beyond the transfer's own timeout.
constexpr auto kAnswerMargin = std::chrono::seconds(2);
// How long a delivered input report may wait for room in the local queue:
// a host that stops reading slows the device down, as on a real bus.
constexpr int kInputPaceMs = 1000;

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t getU32(const std::vector<uint8_t>& in, std::size_t offset) {
  return in[offset] | (in[offset + 1] << 8) | (in[offset + 2] << 16) | (static_cast<uint32_t>(in[offset + 3]) << 24);
}

class Session : public RemoteLink, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(int fd) : fd_(fd) {}
  ~Session() override { ::close(fd_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Plugs the local device in and starts reading. False when the local
  // device could not be made (the session is then unused).
  bool start(const RemoteDescription& description) {
    local_ = addRemoteDevice(description, shared_from_this(), &Session::forwardReport, this);
    if (local_ == 0) return false;
    // The reader keeps the session alive for as long as it runs.
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
    return true;
  }

  // Still connected, and its local device still plugged in (a vusb_reset in
  // this process unplugs it; the next sync then plugs the device in anew).
  bool alive() const {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return false;
    }
    return vusb_report_size(local_) != 0;
  }

  // Ends the session: its reader sees the end of the stream and stops.
  void stop() { ::shutdown(fd_, SHUT_RDWR); }

  bool open() override {
    std::unique_lock lock(mutex_);
    if (gone_) return false;
    openAnswer_.reset();
    lock.unlock();
    if (!send(RemoteMessage::Open, {})) return false;
    lock.lock();
    answered_.wait_for(lock, kAnswerMargin, [this] { return gone_ || openAnswer_.has_value(); });
    return !gone_ && openAnswer_.value_or(false);
  }

  void close() override { (void)send(RemoteMessage::Close, {}); }

  int bulkTransfer(uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned int timeout) override {
    if (transferred != nullptr) *transferred = 0;
    const bool in = (endpoint & 0x80) != 0;
    std::unique_lock lock(mutex_);
    if (gone_) return LIBUSB_ERROR_NO_DEVICE;
    const uint32_t sequence = nextSequence_++;
    bulkAnswers_[sequence];  // waited for
    lock.unlock();
    std::vector<uint8_t> request;
    putU32(request, sequence);
    request.push_back(endpoint);
    putU32(request, static_cast<uint32_t>(length));
    putU32(request, timeout);
    if (!in && length > 0) request.insert(request.end(), data, data + length);
    const bool sent = send(RemoteMessage::Bulk, request);
    lock.lock();
    const auto ready = [&] { return gone_ || bulkAnswers_[sequence].has_value(); };
    if (sent) {
      if (timeout == 0) {
        answered_.wait(lock, ready);
      } else {
        answered_.wait_for(lock, std::chrono::milliseconds(timeout) + kAnswerMargin, ready);
      }
    }
    std::optional<std::vector<uint8_t>> answer = std::move(bulkAnswers_[sequence]);
    bulkAnswers_.erase(sequence);
    if (!answer) return gone_ || !sent ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
    const int result = static_cast<int>(getU32(*answer, 4));
    const auto count = std::min<std::size_t>(getU32(*answer, 8), static_cast<std::size_t>(length));
    if (in && count > 0) std::memcpy(data, answer->data() + 12, std::min(count, answer->size() - 12));
    if (transferred != nullptr) *transferred = static_cast<int>(count);
    return result;
  }

 private:
  static void forwardReport(void* context, vusb_device_id, const uint8_t* report, size_t length, size_t) {
    static_cast<Session*>(context)->send(RemoteMessage::OutReport, {report, length});
  }

  bool send(RemoteMessage type, std::span<const uint8_t> payload) {
    std::lock_guard lock(sendMutex_);
    return sendRemoteMessage(fd_, type, payload);
  }

  void readLoop() {
    RemoteMessage type{};
    std::vector<uint8_t> payload;
    while (receiveRemoteMessage(fd_, type, payload)) {
      if (type == RemoteMessage::InReport) {
        vusb_queue_input_report_paced(local_, payload.data(), payload.size(), kInputPaceMs);
      } else if (type == RemoteMessage::OpenReply && !payload.empty()) {
        std::lock_guard lock(mutex_);
        openAnswer_ = payload[0] != 0;
        answered_.notify_all();
      } else if (type == RemoteMessage::BulkReply && payload.size() >= 12) {
        std::lock_guard lock(mutex_);
        const auto waiting = bulkAnswers_.find(getU32(payload, 0));
        if (waiting != bulkAnswers_.end()) waiting->second = payload;
        answered_.notify_all();
      } else if (type == RemoteMessage::Gone) {
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      answered_.notify_all();
    }
    // Unplugged here too: the host's waits end, its handles go dead.
    vusb_remove_device(local_);
  }

  const int fd_;
  vusb_device_id local_ = 0;
  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool gone_ = false;
  std::optional<bool> openAnswer_;
  uint32_t nextSequence_ = 1;
  std::map<uint32_t, std::optional<std::vector<uint8_t>>> bulkAnswers_;
};

bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Known {
  std::mutex mutex;                                          // serialises syncs
  std::map<std::string, std::shared_ptr<Session>> sessions;  // by description file name
};

Known& known() {
  static Known instance;
  return instance;
}

}  // namespace

void syncRemoteDevices() {
  const char* directory = std::getenv("RIREVOVOZO_VIRTUAL_RUNTIME_DIR");
  if (directory == nullptr || *directory == '\0') return;
  auto& state = known();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.sessions, [](const auto& entry) {
    if (entry.second->alive()) return false;
    entry.second->stop();
    return true;
  });
  DIR* folder = ::opendir(directory);
  if (folder == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.ends_with(".desc")) names.push_back(name);
  }
  ::closedir(folder);
  for (const auto& name : names) {
    if (state.sessions.contains(name)) continue;
    const std::string base = std::string(directory) + "/" + name.substr(0, name.size() - 5);
    const auto description = RemoteDescription::load(base + ".desc");
    // A description whose server died is stale: skipped (the Python side
    // removes such leftovers when it lists or plugs).
    if (!description || !processAlive(description->pid)) continue;
    const int fd = connectTo(base + ".sock");
    if (fd < 0) continue;
    auto session = std::make_shared<Session>(fd);
    if (session->start(*description)) state.sessions.emplace(name, std::move(session));
  }
}

}  // namespace vusb::detail
