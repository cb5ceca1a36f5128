/*
 * Turns request frames into replies and drives the parts attached to the adapter's buses. The
 * constructor fills one dispatch table from each command family, then builds the scene's parts
 * into the per-bus containers (I2C target maps, SPI map by chip select, I3C vector). process() and
 * bulkOut() set `current` to the outbox they are filling only while a handler or completion runs,
 * so addBusTime and the handlers' notifications land in that call's outbox. A handler that calls
 * awaitBulkOut parks a PendingBulkOut, and its response leaves only from bulkOut() once the data
 * has arrived. Control calls (attach, detach, setPart, ibi, hotJoin, driveGpio) act on the same
 * state from outside and return the notifications they cause.
 */
#include "sim/adapter/firmware.h"

#include <algorithm>

#include "protocol/frame.h"

namespace vadapter {

Firmware::Firmware(const SceneSpec& scene, std::shared_ptr<const Clock> clock)
    : scene_(scene), clock_(std::move(clock)) {
  // Every family registers before build(), so the table is complete before any part exists; a
  // family that reuses an identifier replaces the earlier handler.
  registerSystemCommands(table_);
  registerI2cCommands(table_);
  registerSpiCommands(table_);
  registerUartGpioCommands(table_);
  registerI3cCommands(table_);
  registerTargetCommands(table_);
  // The context below takes timeScale from the stored copy scene_, not from the argument, so
  // attached scenes share the first scene's time scale.
  build(scene);
}

// Places each part by its bus. A place that repeats an I2C address or chip select replaces the
// part already there, because operator[] assigns. An I3C part gets no dynamic address here.
void Firmware::build(const SceneSpec& scene) {
  uartLoopback = scene.uartLoopback;
  const PartContext context{clock_, scene_.timeScale};
  for (const PartSpec& part : scene.parts) {
    const PartModel& model = *part.model;
    switch (model.bus) {
      case BusKind::I2c:
        // at() range-checks the bus index against the two I2C buses.
        i2c.at(static_cast<std::size_t>(part.place.integer("bus")))
            .targets[static_cast<std::uint16_t>(part.place.integer("address"))] = {model.makeI2c(part.params, context),
                                                                                   &model};
        break;
      case BusKind::Spi:
        spiDevices[static_cast<std::uint8_t>(part.place.integer("chip_select"))] = {model.makeSpi(part.params, context),
                                                                                    &model};
        break;
      case BusKind::I3c: {
        I3cTarget target;
        const auto& pid = part.place.bytes("pid");
        // Copies at most as many PID bytes as the target holds; a shorter PID leaves the rest as
        // I3cTarget initialises them.
        std::copy_n(pid.begin(), std::min(pid.size(), target.pid.size()), target.pid.begin());
        target.staticAddress = static_cast<std::uint8_t>(part.place.integer("static_address"));
        target.bcr = static_cast<std::uint8_t>(part.place.integer("bcr"));
        target.dcr = static_cast<std::uint8_t>(part.place.integer("dcr"));
        target.mwl = static_cast<std::uint16_t>(part.place.integer("mwl"));
        target.mrl = static_cast<std::uint16_t>(part.place.integer("mrl"));
        target.maxIbiPayload = static_cast<std::uint8_t>(part.place.integer("max_ibi_payload"));
        target.device = model.makeI3c(part.params, context);
        target.model = &model;
        i3cBus.push_back(std::move(target));
        break;
      }
    }
  }
}

// Sorted because the unordered_map iterates in no defined order.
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
    // Lets helpers called by the handler add bus time and notifications to this outbox; it is
    // cleared afterwards so later control calls do not write into a finished outbox.
    current = &out;
    reply = it->second(*this, reader, id);
    current = nullptr;
    // A handler that read past the frame gets FW_INVALID_PARAMETER whatever reply it built itself.
    if (!reader.ok() && !reply.silent) reply = invalidParameter();
  }
  // Inserted at the front, so the response goes out before any notifications the handler queued.
  if (!reply.silent) out.frames.insert(out.frames.begin(), makeFrame(id, command, reply.status, reply.payload));
  return out;
}

Outbox Firmware::bulkOut(std::span<const std::uint8_t> data) {
  Outbox out;
  if (!pendingBulkOut) return out;
  PendingBulkOut& pending = *pendingBulkOut;
  // Caps the bytes taken at what is still missing; the rest of the chunk is dropped. Example:
  // length 10, 6 received, 8 bytes arrive: 4 are taken, 4 dropped, and the write completes.
  const std::size_t take = std::min(data.size(), pending.length - pending.received.size());
  pending.received.insert(pending.received.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  if (pending.received.size() < pending.length) return out;
  // Moved out and reset before `complete` runs, so a completion that starts another bulk write
  // through awaitBulkOut is not wiped afterwards.
  PendingBulkOut done = std::move(pending);
  pendingBulkOut.reset();
  current = &out;
  const Reply reply = done.complete(done.received);
  current = nullptr;
  out.frames.insert(out.frames.begin(), makeFrame(done.id, done.command, reply.status, reply.payload));
  return out;
}

// Parks the write and returns Reply::none(); the real reply is built by bulkOut() from `complete`
// once `length` bytes have arrived.
Reply awaitBulkOut(Firmware& fw, velmo::TransactionId id, CommandId command, std::size_t length,
                   std::function<Reply(std::span<const std::uint8_t>)> complete) {
  fw.pendingBulkOut = PendingBulkOut{id, command, length, {}, std::move(complete)};
  return Reply::none();
}

namespace {

// Builds the "line N: key 'k': " prefix that attach errors start with.
std::string lineKey(std::size_t line, std::string_view key) {
  return "line " + std::to_string(line) + ": key '" + std::string(key) + "': ";
}

}  // namespace

bool Firmware::attach(std::string_view sceneLines, std::string& error) {
  SceneSpec added;
  // Starts from the current loopback setting so parseScene works on top of it; the setting is
  // copied back only when the attach succeeds.
  added.uartLoopback = uartLoopback;
  if (!parseScene(sceneLines, added, error, SceneUse::Attach)) return false;
  // Everything is checked before anything is added: a refused attach leaves
  // the parts already there, and their contents, as they were.
  for (const PartSpec& part : added.parts) {
    // Sets `error` with the part's line and key and returns false, which attach returns at once.
    const auto fail = [&](std::string_view key, const std::string& what) {
      error = lineKey(part.line, key) + what;
      return false;
    };
    switch (part.model->bus) {
      case BusKind::I2c: {
        const auto bus = static_cast<std::size_t>(part.place.integer("bus"));
        const auto address = static_cast<std::uint16_t>(part.place.integer("address"));
        const auto it = i2c.at(bus).targets.find(address);
        if (it != i2c.at(bus).targets.end()) {
          return fail("address", addressText(address) + " is already used on bus " + std::to_string(bus) + " by a " +
                                     it->second.device->kind() + " (detach it first)");
        }
        break;
      }
      case BusKind::Spi: {
        const auto chipSelect = static_cast<std::uint8_t>(part.place.integer("chip_select"));
        const auto it = spiDevices.find(chipSelect);
        if (it != spiDevices.end()) {
          return fail("chip_select", "chip select " + std::to_string(chipSelect) + " already carries a " +
                                         it->second.device->kind() + " (detach it first)");
        }
        break;
      }
      case BusKind::I3c: {
        const auto& pid = part.place.bytes("pid");
        const auto staticAddress = static_cast<std::uint8_t>(part.place.integer("static_address"));
        for (const I3cTarget& other : i3cBus) {
          // The four-iterator std::equal also compares lengths, so a PID of another length never
          // matches.
          if (std::equal(pid.begin(), pid.end(), other.pid.begin(), other.pid.end())) {
            return fail("pid", "a target with PID " + pidText(pid) + " is already on the bus");
          }
          // A static address of 0 means none, so there is nothing to collide with; the PID check
          // above still runs for each target.
          if (staticAddress == 0) continue;
          if (other.staticAddress == staticAddress || other.dynamicAddress == staticAddress) {
            return fail("static_address", addressText(staticAddress) + " is already the " +
                                              (other.staticAddress == staticAddress ? "static" : "dynamic") +
                                              " address of the target " + pidText(other.pid));
          }
        }
        break;
      }
    }
  }
  uartLoopback = added.uartLoopback;
  // Reached only when no part collided, so build() adds all of them or attach returns before
  // adding any.
  build(added);
  return true;
}

ControlError Firmware::detachI2c(std::uint8_t bus, std::uint16_t address) {
  // The range 0x08..0x77 is the usable 7-bit I2C space; erase returns the count removed, 0 or 1
  // for a map.
  if (bus >= i2c.size() || address < 0x08 || address > 0x77) return ControlError::BadArgument;
  return i2c[bus].targets.erase(address) > 0 ? ControlError::None : ControlError::NotFound;
}

ControlError Firmware::detachSpi(std::uint8_t chipSelect) {
  if (chipSelect > 3) return ControlError::BadArgument;
  return spiDevices.erase(chipSelect) > 0 ? ControlError::None : ControlError::NotFound;
}

ControlError Firmware::detachI3c(std::span<const std::uint8_t> pid) {
  if (pid.size() != 6) return ControlError::BadArgument;
  const auto removed =
      std::erase_if(i3cBus, [&](const I3cTarget& t) { return std::equal(pid.begin(), pid.end(), t.pid.begin()); });
  return removed > 0 ? ControlError::None : ControlError::NotFound;
}

ControlError Firmware::findPart(std::string_view bus, Fields& fields, Part*& part, const PartModel*& model,
                                std::string& error) {
  BusKind kind = BusKind::I2c;
  if (bus == "spi") {
    kind = BusKind::Spi;
  } else if (bus == "i3c") {
    kind = BusKind::I3c;
  } else if (bus != "i2c") {
    error = "key '" + std::string(bus) + "': not a bus (i2c, spi or i3c)";
    return ControlError::BadArgument;
  }
  // Only the keys that tell the place are read here.
  std::vector<ParamInfo> keys;
  // Only the required place keys are read here, so value keys in the same line are left for the
  // caller to check.
  for (const ParamInfo& p : placeParams(kind)) {
    if (p.required) keys.push_back(p);
  }
  ParamSet place;
  ParamError problem;
  if (!readParams(keys, fields, place, problem)) {
    error = "key '" + problem.key + "': " + problem.message;
    return ControlError::BadArgument;
  }
  part = nullptr;
  model = nullptr;
  // part and model stay null when nothing is at the place, and that becomes NotFound below.
  switch (kind) {
    case BusKind::I2c: {
      auto& targets = i2c.at(static_cast<std::size_t>(place.integer("bus"))).targets;
      const auto it = targets.find(static_cast<std::uint16_t>(place.integer("address")));
      if (it != targets.end()) {
        part = it->second.device.get();
        model = it->second.model;
      }
      break;
    }
    case BusKind::Spi: {
      const auto it = spiDevices.find(static_cast<std::uint8_t>(place.integer("chip_select")));
      if (it != spiDevices.end()) {
        part = it->second.device.get();
        model = it->second.model;
      }
      break;
    }
    case BusKind::I3c:
      // The loop does not stop at a match, so with a repeated PID the last target in the vector
      // wins.
      for (I3cTarget& t : i3cBus) {
        const auto& pid = place.bytes("pid");
        if (std::equal(pid.begin(), pid.end(), t.pid.begin(), t.pid.end())) {
          part = t.device.get();
          model = t.model;
        }
      }
      break;
  }
  if (part == nullptr || model == nullptr) {
    error = "nothing there";
    return ControlError::NotFound;
  }
  return ControlError::None;
}

ControlError Firmware::partState(std::string_view place, std::string_view name, ByteBuffer& out, std::string& error) {
  std::vector<std::string_view> words;
  // Splits on single spaces and skips empty words, so "i2c  bus=0" gives "i2c" and "bus=0"; find's
  // npos is clamped to the end.
  for (std::size_t pos = 0; pos < place.size();) {
    const std::size_t end = std::min(place.find(' ', pos), place.size());
    if (end > pos) words.push_back(place.substr(pos, end - pos));
    pos = end + 1;
  }
  Fields fields;
  std::string badWord;
  // The first word is the bus name; only the words after it must be key=value.
  if (words.empty() || !splitFields(std::span(words).subspan(1), fields, badWord)) {
    error = "expected a bus and key=value words";
    return ControlError::BadArgument;
  }
  Part* part = nullptr;
  const PartModel* model = nullptr;
  if (const ControlError found = findPart(words[0], fields, part, model, error); found != ControlError::None) {
    return found;
  }
  if (!part->readState(name, out)) {
    error = "a " + std::string(model->title) + " has no state '" + std::string(name) + "'";
    return ControlError::NoSuchState;
  }
  return ControlError::None;
}

ControlError Firmware::setPart(std::string_view line, std::string& error) {
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  Fields fields;
  std::string badWord;
  if (words.empty() || !splitFields(std::span(words).subspan(1), fields, badWord)) {
    error = "expected a bus and key=value words";
    return ControlError::BadArgument;
  }
  Part* part = nullptr;
  const PartModel* model = nullptr;
  if (const ControlError found = findPart(words[0], fields, part, model, error); found != ControlError::None) {
    return found;
  }
  // Every key in the line, place keys included, must name a parameter of the model before any
  // value is read or applied.
  for (const auto& [key, value] : fields) {
    if (model->param(key) == nullptr) {
      error = "key '" + key + "': a " + std::string(model->title) + " has no parameter of that name";
      return ControlError::NoSuchState;
    }
  }
  ParamSet values;
  ParamError problem;
  // ParamUse::Live reads the values as live changes to the running part rather than as scene
  // parameters.
  if (!readParams(*model, fields, values, problem, ParamUse::Live)) {
    error = "key '" + problem.key + "': " + problem.message;
    return ControlError::NoSuchState;
  }
  if (!part->setLive(values, error)) {
    // setLive leaves the reason without the part's name, so the model title is prefixed.
    error = "a " + std::string(model->title) + " " + error;
    return ControlError::NoSuchState;
  }
  return ControlError::None;
}

void Firmware::addBusTime(std::size_t bytes, unsigned bitsPerByte, std::uint32_t hz) {
  // Outside a command (`current` null) or with the clock unset (hz 0) nothing is added, which also
  // avoids dividing by zero.
  if (current == nullptr || hz == 0) return;
  const auto bits = static_cast<std::uint64_t>(bytes) * bitsPerByte;
  // 64-bit maths keeps bits*1e9 from overflowing; the division truncates. Example: 10 bytes of 9
  // bits at 400000 Hz: 90*1e9/400000 = 225000 ns.
  current->busTime += std::chrono::nanoseconds(bits * 1'000'000'000ull / hz);
}

I3cTarget* Firmware::i3cByDynamicAddress(std::uint8_t address) {
  // 0 is the value of a target with no dynamic address yet, so it must not match one.
  if (address == 0) return nullptr;
  for (I3cTarget& t : i3cBus) {
    if (t.dynamicAddress == address) return &t;
  }
  return nullptr;
}

std::uint8_t Firmware::freeI3cAddress() const {
  // Returns the lowest usable address from 0x08 to 0x7D that no target holds as static or dynamic
  // address, or 0 when all are taken.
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
  // Any pin of the pair gives the same wire level, so the pair's first pin is read.
  const std::uint8_t after = gpioLevel(static_cast<std::uint8_t>(pair * 2));
  if (after == before) return;
  // Edge code 1 is rising and 2 falling; each armed input pin of the pair whose trigger bits
  // include it gets a notification carrying pin, edge and new level.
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
  // Read before the outside level changes, so gpioWireChanged can tell whether the wire moved;
  // when a pin drives the wire, the level stays and no notification goes out.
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
    // Without the BCR payload bit the payload is dropped. Example: 5 bytes with maxIbiPayload 3
    // give 3 bytes, body {dynamic address, 3, b0, b1, b2}.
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
  // What joins is the plain target of the model table, with its defaults.
  if (const PartModel* model = findPartModel(BusKind::I3c, "target")) {
    Fields none;
    ParamSet params;
    ParamError problem;
    if (readParams(*model, none, params, problem)) {
      joining.device = model->makeI3c(params, PartContext{clock_, scene_.timeScale});
      joining.model = model;
    }
  }
  // The controller accepts the request and assigns an address at once (when
  // its bus is running); the notification tells the host which one.
  if (i3cInitialized) joining.dynamicAddress = freeI3cAddress();
  // Body is the six PID bytes, then BCR, DCR and the dynamic address: nine bytes in all.
  ByteBuffer body(joining.pid.begin(), joining.pid.end());
  body.push_back(bcr);
  body.push_back(dcr);
  body.push_back(joining.dynamicAddress);
  i3cBus.push_back(std::move(joining));
  ControlResult result;
  result.out.frames.push_back(
      makeNotification(notificationCode(velmo::NotificationType::NOTIF_I3C_HJ),
                       i3cInitialized ? StatusCode::FW_HJ_REQUEST_ACCEPTED : StatusCode::FW_HJ_REQUEST_REJECTED, body));
  return result;
}

}  // namespace vadapter
