#include "sim/adapter/firmware.h"

#include <algorithm>

#include "protocol/frame.h"

namespace vadapter {

Firmware::Firmware(const SceneSpec& scene) : scene_(scene) {
  registerSystemCommands(table_);
  registerI2cCommands(table_);
  registerSpiCommands(table_);
  registerUartGpioCommands(table_);
  registerI3cCommands(table_);
  registerTargetCommands(table_);
  build(scene);
}

void Firmware::build(const SceneSpec& scene) {
  uartLoopback = scene.uartLoopback;
  for (const EepromSpec& e : scene.eeproms) {
    auto eeprom = std::make_unique<Eeprom24xx>(e.size, e.pageSize, e.addressBytes);
    eeprom->load(e.offset, e.data);
    i2c.at(e.bus).targets[e.address] = std::move(eeprom);
  }
  for (const Lm75Spec& s : scene.sensors) {
    i2c.at(s.bus).targets[s.address] = std::make_unique<Lm75>(s.temperatureHalfDegrees);
  }
  for (const FlashSpec& f : scene.flashes) {
    auto flash = std::make_unique<NorFlash>(f.size, f.jedecId);
    flash->load(f.offset, f.data);
    flashes[f.chipSelect] = std::move(flash);
  }
  for (const I3cTargetSpec& t : scene.i3cTargets) {
    I3cTarget target;
    target.pid = t.pid;
    target.staticAddress = t.staticAddress;
    target.bcr = t.bcr;
    target.dcr = t.dcr;
    target.mwl = t.mwl;
    target.mrl = t.mrl;
    target.maxIbiPayload = t.maxIbiPayload;
    std::copy_n(t.data.begin(), std::min(t.data.size(), target.memory.size()), target.memory.begin());
    i3cBus.push_back(target);
  }
}

std::vector<CommandId> Firmware::commands() const {
  std::vector<CommandId> ids;
  for (const auto& [id, handler] : table_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Outbox Firmware::process(std::span<const std::uint8_t> frame) {
  Outbox out;
  // Without id and command identifier there is nothing to answer to.
  if (frame.size() < 4) return out;
  const velmo::TransactionId id = velmo::frameTransactionId(frame);
  const CommandId command = velmo::frameCommandId(frame);
  // A new command abandons a bulk write whose data never came.
  pendingBulkOut.reset();
  Reply reply;
  const auto it = table_.find(command);
  if (it == table_.end()) {
    reply = Reply::error(StatusCode::FW_UNSUPPORTED_COMMAND);
  } else {
    RequestReader reader(frame);
    current = &out;
    reply = it->second(*this, reader, id);
    current = nullptr;
    if (!reader.ok() && !reply.silent) reply = invalidParameter();
  }
  if (!reply.silent) out.frames.insert(out.frames.begin(), makeFrame(id, command, reply.status, reply.payload));
  return out;
}

Outbox Firmware::bulkOut(std::span<const std::uint8_t> data) {
  Outbox out;
  if (!pendingBulkOut) return out;
  PendingBulkOut& pending = *pendingBulkOut;
  const std::size_t take = std::min(data.size(), pending.length - pending.received.size());
  pending.received.insert(pending.received.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  if (pending.received.size() < pending.length) return out;
  PendingBulkOut done = std::move(pending);
  pendingBulkOut.reset();
  current = &out;
  const Reply reply = done.complete(done.received);
  current = nullptr;
  out.frames.insert(out.frames.begin(), makeFrame(done.id, done.command, reply.status, reply.payload));
  return out;
}

Reply awaitBulkOut(Firmware& fw, velmo::TransactionId id, CommandId command, std::size_t length,
                   std::function<Reply(std::span<const std::uint8_t>)> complete) {
  fw.pendingBulkOut = PendingBulkOut{id, command, length, {}, std::move(complete)};
  return Reply::none();
}

namespace {

std::string lineKey(std::size_t line, std::string_view key) {
  return "line " + std::to_string(line) + ": key '" + std::string(key) + "': ";
}

}  // namespace

bool Firmware::attach(std::string_view sceneLines, std::string& error) {
  SceneSpec added;
  added.uartLoopback = uartLoopback;
  if (!parseScene(sceneLines, added, error, SceneUse::Attach)) return false;
  // Everything is checked before anything is added: a refused attach leaves
  // the devices already there, and their contents, as they were.
  const auto i2cTaken = [&](std::uint8_t bus, std::uint16_t address, std::size_t line) {
    const auto it = i2c.at(bus).targets.find(address);
    if (it == i2c.at(bus).targets.end()) return false;
    error = lineKey(line, "address") + addressText(address) + " is already used on bus " + std::to_string(bus) +
            " by a " + it->second->kind() + " (detach it first)";
    return true;
  };
  for (const EepromSpec& e : added.eeproms) {
    if (i2cTaken(e.bus, e.address, e.line)) return false;
  }
  for (const Lm75Spec& s : added.sensors) {
    if (i2cTaken(s.bus, s.address, s.line)) return false;
  }
  for (const FlashSpec& f : added.flashes) {
    if (flashes.contains(f.chipSelect)) {
      error = lineKey(f.line, "cs") + "chip select " + std::to_string(f.chipSelect) + " already carries a flash";
      return false;
    }
  }
  for (const I3cTargetSpec& t : added.i3cTargets) {
    for (const I3cTarget& other : i3cBus) {
      if (other.pid == t.pid) {
        error = lineKey(t.line, "pid") + "a target with PID " + pidText(t.pid) + " is already on the bus";
        return false;
      }
      if (t.staticAddress == 0) continue;
      if (other.staticAddress == t.staticAddress || other.dynamicAddress == t.staticAddress) {
        error = lineKey(t.line, "static") + addressText(t.staticAddress) + " is already the " +
                (other.staticAddress == t.staticAddress ? "static" : "dynamic") + " address of the target " +
                pidText(other.pid);
        return false;
      }
    }
  }
  uartLoopback = added.uartLoopback;
  build(added);
  return true;
}

ControlError Firmware::detachI2c(std::uint8_t bus, std::uint16_t address) {
  if (bus >= i2c.size() || address < 0x08 || address > 0x77) return ControlError::BadArgument;
  return i2c[bus].targets.erase(address) > 0 ? ControlError::None : ControlError::NotFound;
}

ControlError Firmware::detachI3c(std::span<const std::uint8_t> pid) {
  if (pid.size() != 6) return ControlError::BadArgument;
  const auto removed =
      std::erase_if(i3cBus, [&](const I3cTarget& t) { return std::equal(pid.begin(), pid.end(), t.pid.begin()); });
  return removed > 0 ? ControlError::None : ControlError::NotFound;
}

I3cTarget* Firmware::i3cByDynamicAddress(std::uint8_t address) {
  if (address == 0) return nullptr;
  for (I3cTarget& t : i3cBus) {
    if (t.dynamicAddress == address) return &t;
  }
  return nullptr;
}

std::uint8_t Firmware::freeI3cAddress() const {
  for (std::uint8_t candidate = 0x08; candidate < 0x7E; ++candidate) {
    if (!usableI3cAddress(candidate)) continue;
    const bool used = std::any_of(i3cBus.begin(), i3cBus.end(), [&](const I3cTarget& t) {
      return t.dynamicAddress == candidate || t.staticAddress == candidate;
    });
    if (!used) return candidate;
  }
  return 0;
}

std::uint8_t Firmware::gpioLevel(std::uint8_t pin) const {
  // Pins are wired in pairs (1-2, 3-4, 5-6): the wire carries the level of
  // whichever pin drives it, else the level applied from outside.
  const std::uint8_t pair = pin / 2;
  for (const std::uint8_t p : {static_cast<std::uint8_t>(pair * 2), static_cast<std::uint8_t>(pair * 2 + 1)}) {
    if (gpio[p].configured && gpio[p].output) return gpio[p].outputLevel;
  }
  return gpioExternal[pair];
}

void Firmware::gpioWireChanged(std::uint8_t pair, std::uint8_t before, Outbox& out) {
  const std::uint8_t after = gpioLevel(static_cast<std::uint8_t>(pair * 2));
  if (after == before) return;
  const std::uint8_t edge = after ? 1 : 2;  // rising or falling
  for (const std::uint8_t p : {static_cast<std::uint8_t>(pair * 2), static_cast<std::uint8_t>(pair * 2 + 1)}) {
    const GpioPinState& state = gpio[p];
    if (state.configured && !state.output && (state.trigger & edge) != 0) {
      const std::array<std::uint8_t, 3> payload{p, edge, after};
      out.frames.push_back(
          makeNotification(notificationCode(velmo::NotificationType::NOTIF_GPIO), StatusCode::SUCCESS, payload));
    }
  }
}

ControlResult Firmware::driveGpio(std::uint8_t pin, std::uint8_t level) {
  if (pin >= gpio.size() || level > 1) return {ControlError::BadArgument, {}};
  const std::uint8_t pair = pin / 2;
  const std::uint8_t before = gpioLevel(pin);
  gpioExternal[pair] = level;
  ControlResult result;
  gpioWireChanged(pair, before, result.out);
  return result;
}

ControlResult Firmware::ibi(std::span<const std::uint8_t> pid, std::span<const std::uint8_t> payload) {
  if (pid.size() != 6) return {ControlError::BadArgument, {}};
  for (I3cTarget& t : i3cBus) {
    if (!std::equal(pid.begin(), pid.end(), t.pid.begin())) continue;
    // Only an IBI-capable target that has a dynamic address and IBIs
    // enabled can interrupt; its payload is cut to what its BCR and max
    // IBI length allow.
    if (!t.ibiCapable()) return {ControlError::NotIbiCapable, {}};
    if (t.dynamicAddress == 0) return {ControlError::NoDynamicAddress, {}};
    if (!t.ibiEnabled) return {ControlError::IbiDisabled, {}};
    const std::size_t length = t.ibiHasPayload() ? std::min<std::size_t>(payload.size(), t.maxIbiPayload) : 0;
    ByteBuffer body{t.dynamicAddress, static_cast<std::uint8_t>(length)};
    body.insert(body.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    ControlResult result;
    result.out.frames.push_back(makeNotification(
        notificationCode(velmo::NotificationType::NOTIF_I3C_IBI),
        length ? StatusCode::FW_IBI_REQUEST_ACCEPTED_WITH_PAYLOAD : StatusCode::FW_IBI_REQUEST_ACCEPTED, body));
    return result;
  }
  return {ControlError::NotFound, {}};
}

ControlResult Firmware::hotJoin(std::span<const std::uint8_t> pid, std::uint8_t bcr, std::uint8_t dcr) {
  if (pid.size() != 6) return {ControlError::BadArgument, {}};
  if (std::any_of(i3cBus.begin(), i3cBus.end(),
                  [&](const I3cTarget& t) { return std::equal(pid.begin(), pid.end(), t.pid.begin()); })) {
    return {ControlError::AlreadyPresent, {}};
  }
  I3cTarget joining;
  std::copy(pid.begin(), pid.end(), joining.pid.begin());
  joining.bcr = bcr;
  joining.dcr = dcr;
  // The controller accepts the request and assigns an address at once (when
  // its bus is running); the notification tells the host which one.
  if (i3cInitialized) joining.dynamicAddress = freeI3cAddress();
  i3cBus.push_back(joining);
  ByteBuffer body(joining.pid.begin(), joining.pid.end());
  body.push_back(bcr);
  body.push_back(dcr);
  body.push_back(joining.dynamicAddress);
  ControlResult result;
  result.out.frames.push_back(
      makeNotification(notificationCode(velmo::NotificationType::NOTIF_I3C_HJ),
                       i3cInitialized ? StatusCode::FW_HJ_REQUEST_ACCEPTED : StatusCode::FW_HJ_REQUEST_REJECTED, body));
  return result;
}

}  // namespace vadapter
