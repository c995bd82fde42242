// The development executable's answer, from the environment.
#include <cstdlib>

#include "app/dev_override.h"
#include "base/log.h"

namespace qlm {

// An unset variable arrives as null and an empty one counts as unset, so with none set the answer
// is no override. Any invalid value ends the process through fatal, with the checker's text
// appended.
std::optional<DevOverride> dev_override() {
  DevOverrideCheck check = check_dev_override(std::getenv("QLM_DEV_CONSOLE_ORIGIN"), std::getenv("QLM_DEV_UPDATE_HOST"),
                                              std::getenv("QLM_DEV_CA_FILE"));
  if (!check.error.empty()) fatal("[shell] 开发配置（QLM_DEV_CONSOLE_ORIGIN、QLM_DEV_UPDATE_HOST、QLM_DEV_CA_FILE）无效：" + check.error);
  return check.value;
}

}  // namespace qlm
