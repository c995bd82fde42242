#include "app/config.h"

namespace qlm {

// Public half of the project's own minisign key; the private half never
// enters this repository.
const char* const kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNThBOUY0NzA0MzdDMzE5RgpSV1NmTVh4RGNQU3BXSlJ5SU0rRm1NcTl0ZG1CZ2Q2RXdaQVRNSHhjQytPM204SFJWRWVseU1sVAo=";

}  // namespace qlm
