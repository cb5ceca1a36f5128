/*
 * Exposes the part table and the scene check to C callers: vscene_models builds the JSON once in a
 * function-local static, and vscene_check parses into a scratch SceneSpec that is discarded,
 * keeping only success or the error text.
 */
#include "sim/adapter/scene_api.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/adapter/part_registry.h"
#include "sim/adapter/scene.h"

extern "C" {

const char* vscene_models(void) {
  static const std::string text = vadapter::partModelsJson();
  return text.c_str();
}

int vscene_check(const char* sceneLines, int attach, char* error, size_t capacity) {
  if (sceneLines == nullptr) return -1;
  vadapter::SceneSpec scene;
  std::string message;
  if (vadapter::parseScene(sceneLines, scene, message,
                           attach ? vadapter::SceneUse::Attach : vadapter::SceneUse::Plug)) {
    return 0;
  }
  if (error != nullptr && capacity != 0) {
    // At most capacity - 1 bytes are copied before the terminator, so capacity 8 keeps the first 7
    // characters.
    const std::size_t n = std::min(message.size(), capacity - 1);
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
  }
  return -1;
}

}  // extern "C"
