// The shipped executable's answer: the compiled-in configuration, always.
#include "app/dev_override.h"

namespace qlm {

std::optional<DevOverride> dev_override() { return std::nullopt; }

}  // namespace qlm
