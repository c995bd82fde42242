// The log sink: diagnostics go to standard error, one line per write.
#pragma once

#include <string_view>

namespace qlm {

// Writes one diagnostic line (a newline is added) to standard error in a
// single write, so lines of different threads never interleave.
void log_line(std::string_view line);

// Ends the process at once, without unwinding, after logging `message`.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qlm
