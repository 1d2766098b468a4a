// Parses the input as a scene's text: a scene whose sources and keyframes
// hold what the checks promise, or one line that says what is wrong.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sceneparser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto scene = host::ParseScene(text, "fuzz.json", error);
  if (!scene) {
    Check(!error.empty() && error.find('\n') == std::string::npos && error.rfind("fuzz.json", 0) == 0);
    return 0;
  }
  Check(scene->seconds > 0 && scene->seconds <= 3600 && !scene->sources.empty());
  for (const host::SceneSource& s : scene->sources) {
    Check(!s.file.empty() && s.minDistance <= s.maxDistance && s.coneInside <= s.coneOutside);
    for (size_t i = 1; i < s.keyframes.size(); ++i) Check(s.keyframes[i - 1].t < s.keyframes[i].t);
  }
  return 0;
}
