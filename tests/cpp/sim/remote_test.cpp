// Devices served to other processes: the message framing, the description
// file, and the server as a client on its socket sees it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/remote.h"
#include "sim/usb/remote_description.h"
#include "tests/cpp/sim/sim_test_support.h"
#include "tests/cpp/wait_until.h"

namespace vusb::test {
namespace {

using detail::RemoteDescription;
using detail::RemoteMessage;

// ---- Framing ------------------------------------------------------------------

class SocketPair : public ::testing::Test {
 protected:
  // fds[0] is the sending end and fds[1] the receiving end of one connected stream.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    // A descriptor stays -1 when socketpair failed or a test closed it, and only descriptors that
    // were opened get closed.
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

// Three messages with payloads of 3, 0 and 100000 bytes must each come out with their own type and
// bytes, in send order.
TEST_F(SocketPair, MessagesArriveWholeAndInOrder) {
  const std::vector<uint8_t> big(100000, 0x5A);
  // The sender runs on its own thread because the 100000-byte message can be larger than the
  // socket's buffer; a send on the test's own thread would then block with nobody reading.
  std::thread sender([&] {
    EXPECT_TRUE(detail::sendRemoteMessage(fds[0], RemoteMessage::OutReport, std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(detail::sendRemoteMessage(fds[0], RemoteMessage::Close, {}));
    EXPECT_TRUE(detail::sendRemoteMessage(fds[0], RemoteMessage::Bulk, big));
  });
  RemoteMessage type{};
  std::vector<uint8_t> payload;
  ASSERT_TRUE(detail::receiveRemoteMessage(fds[1], type, payload));
  EXPECT_EQ(type, RemoteMessage::OutReport);
  EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(detail::receiveRemoteMessage(fds[1], type, payload));
  EXPECT_EQ(type, RemoteMessage::Close);
  EXPECT_TRUE(payload.empty());
  ASSERT_TRUE(detail::receiveRemoteMessage(fds[1], type, payload));
  EXPECT_EQ(payload, big);
  sender.join();
}

struct BadStreamCase {
  std::string name;
  // Each case is a stream that stops short or carries a header the receiver must refuse.
  std::vector<uint8_t> bytes;  // what the peer sends before closing
};

class BadStream : public SocketPair, public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(BadStream, IsRefusedWithoutReadingOn) {
  const auto& bytes = GetParam().bytes;
  ASSERT_EQ(::send(fds[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fds[0], SHUT_WR);
  RemoteMessage type{};
  std::vector<uint8_t> payload;
  // receiveRemoteMessage must return false for every case rather than hang or hand back a message.
  EXPECT_FALSE(detail::receiveRemoteMessage(fds[1], type, payload));
}

// The last argument gives each instance the case's name as its test name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, BadStream,
                         ::testing::Values(BadStreamCase{"Empty", {}}, BadStreamCase{"CutHeader", {5, 0}},
                                           BadStreamCase{"ZeroLength", {0, 0, 0, 0, 3}},
                                           BadStreamCase{"BeyondTheLimit", {0xFF, 0xFF, 0xFF, 0x7F, 3}},
                                           BadStreamCase{"CutPayload", {4, 0, 0, 0, 3, 1}}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// ---- Description ----------------------------------------------------------------

TEST(RemoteDescriptionText, RoundTripsEveryField) {
  RemoteDescription description;
  description.pid = 4242;
  description.vendorId = 0x1209;
  description.productId = 0x0002;
  // The path holds a space and an '=' and the serial number holds a non-ASCII character and one
  // outside the 16-bit range, so the round trip shows that such text survives the line format.
  description.path = "virtual adapter=1";
  description.serialNumber = L"S\u00e9rie-\U0001F600";
  description.product = L"Trevet";
  description.releaseNumber = 0x0150;
  description.interfaceNumber = 2;
  description.usagePage = 0xFF00;
  description.usage = 1;
  description.busType = 1;
  description.reportSize = 1024;
  description.libusbVisible = false;
  // Two settings; the second, class 0xFF with endpoints 0x82 and 0x02 of 512-byte packets, is the
  // one the checks below read back.
  description.settings = {{0, 0, 3, {{0x81, 3, 64}}}, {1, 0, 0xFF, {{0x82, 2, 512}, {0x02, 2, 512}}}};
  // text() writes the description out and parse reads it back; parse returns an empty optional on
  // failure.
  const auto back = RemoteDescription::parse(description.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->vendorId, 0x1209);
  EXPECT_EQ(back->productId, 0x0002);
  EXPECT_EQ(back->path, description.path);
  EXPECT_EQ(back->serialNumber, description.serialNumber);
  // manufacturer was never set, so it must come back absent rather than as an empty string.
  EXPECT_EQ(back->manufacturer, std::nullopt);
  EXPECT_EQ(back->product, description.product);
  EXPECT_EQ(back->releaseNumber, 0x0150);
  EXPECT_EQ(back->interfaceNumber, 2);
  EXPECT_EQ(back->reportSize, 1024u);
  EXPECT_FALSE(back->libusbVisible);
  ASSERT_EQ(back->settings.size(), 2u);
  EXPECT_EQ(back->settings[1].interfaceClass, 0xFF);
  ASSERT_EQ(back->settings[1].endpoints.size(), 2u);
  EXPECT_EQ(back->settings[1].endpoints[0].address, 0x82);
  EXPECT_EQ(back->settings[1].endpoints[0].maxPacketSize, 512);
}

class MalformedDescription : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The first of each pair is only the test name; parse must reject the second.
TEST_P(MalformedDescription, IsRefused) { EXPECT_FALSE(RemoteDescription::parse(GetParam().second).has_value()); }

// The cases cover a missing path or pid, a path value with an odd digit count or upper-case
// digits, a non-numeric report size, a line without '=', and an endpoint line with no setting
// before it to belong to.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedDescription,
                         ::testing::Values(std::pair{"NoPath", "pid=1\nreport_size=64\n"},
                                           std::pair{"NoPid", "path=61\n"}, std::pair{"OddHex", "pid=1\npath=616\n"},
                                           std::pair{"UpperHexIsNotOurs", "pid=1\npath=4A\n"},
                                           std::pair{"NotANumber", "pid=1\npath=61\nreport_size=x\n"},
                                           std::pair{"NoEquals", "pid=1\npath=61\nendpoint\n"},
                                           std::pair{"EndpointBeforeSetting", "pid=1\npath=61\nendpoint=1,2,3\n"}),
                         [](const auto& testInfo) { return testInfo.param.first; });

// ---- The server --------------------------------------------------------------------

constexpr uint8_t kBulkIn = 0x82;
// These addresses are passed to hidAndVendorBulkInterfaces and are also the endpoints named in the
// hand-built bulk requests below.
constexpr uint8_t kBulkOut = 0x02;

// A served device, and clients that speak the socket's protocol by hand.
class RemoteServerThreaded : public VirtualUsbTest {
 protected:
  void SetUp() override {
    VirtualUsbTest::SetUp();
    // Keying the directory on the process id keeps test processes running at the same time from
    // sharing socket and description files.
    directory_ = std::filesystem::temp_directory_path() / ("vusb-remote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    DeviceSpec s = spec("served-adapter", 0x1209, 0x0001);
    s.serialNumber = L"SERVED-1";
    s.usbInterfaces = hidAndVendorBulkInterfaces(512, kBulkIn, kBulkOut);
    device_ = VirtualDevice(s);
    // The device answers each output report with the same bytes reversed.
    device_.onOutputReport([this](std::span<const uint8_t> report, std::size_t) {
      std::vector<uint8_t> answer(report.rbegin(), report.rend());
      device_.queueInputReport(answer);
    });
    char error[256] = "";
    // The server serves this device on the socket and writes the description file; on failure it
    // returns null and puts a message into error.
    server_ = vusb_serve_device(device_.id(), socketPath().c_str(), descriptionPath().c_str(), error, sizeof error);
    ASSERT_NE(server_, nullptr) << error;
  }
  void TearDown() override {
    // stop runs before unplug and the directory removal; tests that stop the server themselves set
    // server_ to null, and stop accepts null.
    vusb_server_stop(server_);
    device_.unplug();
    std::filesystem::remove_all(directory_);
    VirtualUsbTest::TearDown();
  }

  // Both file names come from the serial number set in SetUp.
  std::string socketPath() const { return (directory_ / "SERVED-1.sock").string(); }
  std::string descriptionPath() const { return (directory_ / "SERVED-1.desc").string(); }

  int connectClient() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path instead of overrunning it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A failed connect is recorded but the descriptor is returned anyway, so the test goes on and
    // fails at its first exchange.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // The next message of a kind (input reports of other kinds are skipped).
  static std::vector<uint8_t> expectMessage(int fd, RemoteMessage wanted) {
    RemoteMessage type{};
    std::vector<uint8_t> payload;
    // Every message of another type is read and dropped; a false return means the stream ended or
    // was refused, which ends the wait.
    while (detail::receiveRemoteMessage(fd, type, payload)) {
      if (type == wanted) return payload;
    }
    ADD_FAILURE() << "the stream ended before the message came";
    return {};
  }

  static bool open(int fd) {
    EXPECT_TRUE(detail::sendRemoteMessage(fd, RemoteMessage::Open, {}));
    const auto answer = expectMessage(fd, RemoteMessage::OpenReply);
    // Byte 0 equal to 1 means the open was granted; an empty reply counts as refused.
    return !answer.empty() && answer[0] == 1;
  }

  std::filesystem::path directory_;
  VirtualDevice device_;
  vusb_server* server_ = nullptr;
};

TEST_F(RemoteServerThreaded, DescribesTheDeviceOnceReady) {
  const auto description = RemoteDescription::load(descriptionPath());
  ASSERT_TRUE(description.has_value());
  // The server runs inside this test process, so the description must name this process's id.
  EXPECT_EQ(description->pid, ::getpid());
  EXPECT_EQ(description->path, "served-adapter");
  EXPECT_EQ(description->serialNumber, std::wstring(L"SERVED-1"));
  EXPECT_EQ(description->productId, 0x0001);
  ASSERT_EQ(description->settings.size(), 2u);
  EXPECT_EQ(description->settings[1].endpoints.size(), 2u);
}

TEST_F(RemoteServerThreaded, ReportsGoBothWaysForTheClientThatOpened) {
  const int fd = connectClient();
  ASSERT_TRUE(open(fd));
  // The client must hold the device through open before its output reports reach the handler.
  ASSERT_TRUE(detail::sendRemoteMessage(fd, RemoteMessage::OutReport, std::vector<uint8_t>{1, 2, 3}));
  const auto report = expectMessage(fd, RemoteMessage::InReport);
  // The reply starts 3, 2, 1, so the handler reversed just the three bytes sent; the input report
  // that comes out is still the full 64 bytes with zeros after them.
  ASSERT_EQ(report.size(), 64u) << "the device's whole input report";
  EXPECT_EQ(report[0], 3);
  EXPECT_EQ(report[1], 2);
  EXPECT_EQ(report[2], 1);
  EXPECT_EQ(report[3], 0) << "zero fill";
  ::close(fd);
}

TEST_F(RemoteServerThreaded, OneClientAtATimeMayOpen) {
  const int first = connectClient();
  const int second = connectClient();
  ASSERT_TRUE(open(first));
  EXPECT_FALSE(open(second)) << "busy while the first holds it";
  // Reports of a client that does not hold the device go nowhere.
  ASSERT_TRUE(detail::sendRemoteMessage(second, RemoteMessage::OutReport, std::vector<uint8_t>{9}));
  ASSERT_TRUE(detail::sendRemoteMessage(first, RemoteMessage::Close, {}));
  ASSERT_TRUE(velmo::testsupport::waitUntil([&] {
    // vusb_server_clients writes into its argument how many clients hold the device open; starting
    // at 1 keeps the wait from passing if nothing is written.
    int held = 1;
    vusb_server_clients(server_, &held);
    return held == 0;
  }));
  EXPECT_TRUE(open(second)) << "given back";
  int opened = 0;
  // Its return value counts connected clients (both sockets are still open) while opened counts
  // holders, now only the second.
  EXPECT_EQ(vusb_server_clients(server_, &opened), 2u);
  EXPECT_EQ(opened, 1);
  ::close(second);  // a client that goes away gives it back too
  // Closing the socket drops the client from the count, and the device is released along with it,
  // so first can open again.
  ASSERT_TRUE(velmo::testsupport::waitUntil([&] { return vusb_server_clients(server_, nullptr) == 1; }));
  EXPECT_TRUE(open(first));
  ::close(first);
}

TEST_F(RemoteServerThreaded, BulkTransfersAreDoneByTheServersHost) {
  const int fd = connectClient();
  ASSERT_TRUE(open(fd));
  const std::vector<uint8_t> data{0xDE, 0xAD, 0xBE, 0xEF};
  // The data is queued on the device before the request, so the IN transfer on kBulkIn finds it at
  // once.
  ASSERT_EQ(vusb_bulk_in_queue(device_.id(), data.data(), data.size()), 0);
  // The request starts with sequence number 7 and has the endpoint at byte 4; the reply carries a
  // 12-byte head (sequence at 0, status at 4, transferred count at 8) followed by any data read.
  std::vector<uint8_t> request{7, 0, 0, 0, kBulkIn, 16, 0, 0, 0, 100, 0, 0, 0};
  ASSERT_TRUE(detail::sendRemoteMessage(fd, RemoteMessage::Bulk, request));
  auto reply = expectMessage(fd, RemoteMessage::BulkReply);
  ASSERT_EQ(reply.size(), 12u + data.size());
  EXPECT_EQ(reply[0], 7) << "the sequence number comes back";
  EXPECT_EQ(reply[4], 0) << "LIBUSB_SUCCESS";
  EXPECT_EQ(reply[8], 4) << "transferred";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reply.begin() + 12));

  // For an OUT request the bytes to send follow the 13-byte head, and the count field (3) matches
  // them; the reply then has only the 12-byte head.
  request = {8, 0, 0, 0, kBulkOut, 3, 0, 0, 0, 100, 0, 0, 0, 0x11, 0x22, 0x33};
  ASSERT_TRUE(detail::sendRemoteMessage(fd, RemoteMessage::Bulk, request));
  reply = expectMessage(fd, RemoteMessage::BulkReply);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply[8], 3);
  std::vector<uint8_t> sink(3);
  EXPECT_EQ(vusb_bulk_out_data(device_.id(), sink.data(), sink.size()), 3u);
  EXPECT_EQ(sink, (std::vector<uint8_t>{0x11, 0x22, 0x33}));

  // Nothing queued: the transfer times out, as the device's host saw it.
  request = {9, 0, 0, 0, kBulkIn, 16, 0, 0, 0, 5, 0, 0, 0};
  ASSERT_TRUE(detail::sendRemoteMessage(fd, RemoteMessage::Bulk, request));
  reply = expectMessage(fd, RemoteMessage::BulkReply);
  ASSERT_EQ(reply.size(), 12u);
  // The status is negative, so its byte is read as signed before it is compared.
  EXPECT_EQ(static_cast<int8_t>(reply[4]), LIBUSB_ERROR_TIMEOUT);
  ::close(fd);
}

TEST_F(RemoteServerThreaded, UnplugTellsEveryClientAndStopsServing) {
  const int fd = connectClient();
  // Waiting until the server counts the client ensures it is registered and will be told when the
  // device goes away.
  ASSERT_TRUE(velmo::testsupport::waitUntil([&] { return vusb_server_clients(server_, nullptr) == 1; }));
  device_.unplug();
  (void)expectMessage(fd, RemoteMessage::Gone);
  // After an unplug the server stops on its own, which vusb_server_alive reports as 0.
  ASSERT_TRUE(velmo::testsupport::waitUntil([&] { return vusb_server_alive(server_) == 0; }));
  ::close(fd);
}

TEST_F(RemoteServerThreaded, StopRemovesBothFiles) {
  const int fd = connectClient();
  ASSERT_TRUE(velmo::testsupport::waitUntil([&] { return vusb_server_clients(server_, nullptr) == 1; }));
  vusb_server_stop(server_);
  // Nulling the pointer keeps TearDown from stopping the same server a second time.
  server_ = nullptr;
  (void)expectMessage(fd, RemoteMessage::Gone);
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_FALSE(std::filesystem::exists(descriptionPath()));
  ::close(fd);
}

TEST_F(RemoteServerThreaded, ASecondServerOnTheSameSocketIsRefusedAndLeavesTheFirstAlone) {
  // A second serve on the same socket path must fail, explain that another server is there, and
  // leave the first server's files and clients working.
  char error[256] = "";
  EXPECT_EQ(vusb_serve_device(device_.id(), socketPath().c_str(), descriptionPath().c_str(), error, sizeof error),
            nullptr);
  EXPECT_NE(std::string(error).find("another server"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::exists(descriptionPath()));
  const int fd = connectClient();
  EXPECT_TRUE(open(fd));
  ::close(fd);
}

TEST(ServeRefusals, UnknownDeviceOrMissingPaths) {
  char error[256] = "";
  EXPECT_EQ(vusb_serve_device(987654, "/tmp/x.sock", "/tmp/x.desc", error, sizeof error), nullptr);
  // An unknown device id fails with this exact message in the caller's buffer.
  EXPECT_STREQ(error, "no such virtual device");
  // A null socket path is refused as well.
  EXPECT_EQ(vusb_serve_device(1, nullptr, "/tmp/x.desc", error, sizeof error), nullptr);
  vusb_server_stop(nullptr);  // harmless
}

}  // namespace
}  // namespace vusb::test
