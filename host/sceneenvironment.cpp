#include "sceneenvironment.h"

namespace host {

std::string ApplySceneEnvironment(const nlohmann::json& environment, const std::vector<HANDLE>&, ULONG) {
  if (environment.is_null()) return "";
  return "environments are not built";
}

}  // namespace host
