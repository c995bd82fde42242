// Secrets and unguessable names from the system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace qlm {

// `bytes` random bytes as lower-case hex (twice as many digits). Ends the
// process when the system has no random source: every caller needs values
// nobody can guess.
std::string random_hex(size_t bytes);

// `count` random bytes, with the same rule when there is no random source.
std::string random_bytes(size_t count);

}  // namespace qlm
