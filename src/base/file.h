// Files the application keeps for itself: private directories, the one way a
// file is replaced, and the one way a file is read at start-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io.h"

namespace qlm {

// Creates `dir` and its missing parents with mode 0700 (existing ones are
// left as they are). 0, or the errno of the first failure; ENOTDIR when
// `dir` exists but is not a directory.
int make_private_dirs(const std::filesystem::path& dir);

// Replaces `path` by a file holding `contents` with exactly `mode`: written
// to a new sibling, flushed to disk, renamed over the old file, and the
// directory flushed too. A crash or a failure at any point leaves either the
// old file or the new one, never a mix, and no temporary file. 0 or the
// errno of the failed step.
int replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode);

// Reads a file the start-up depends on (settings, the login item) whole
// into `out`: only a regular file, symbolic links followed, of at most
// `max` bytes. Opened without blocking, so a FIFO or a device in its place
// can neither hang the start nor fill the memory. 0 or an errno: EISDIR or
// EINVAL for what is not a regular file, EFBIG for one over `max`.
int read_regular_file(const std::filesystem::path& path, std::string& out, size_t max);

// Work directories: made with mkdtemp for one job and removed when it ends.
// A crash or a kill leaves them behind, so a later start removes them, but
// never one in use: the process that works in one holds an exclusive lock
// on it (flock, gone with the process), which the removal respects, whichever
// process or instance holds it.

// Marks `dir` in use for as long as the returned descriptor stays open
// (close-on-exec). Empty when it cannot be opened or locked.
UniqueFd mark_in_use(const std::filesystem::path& dir);

// Most entries of a folder looked at for work directories.
inline constexpr size_t kMaxScannedEntries = 100000;

// Removes, with what they hold, the entries of `parent` named `prefix` and
// six ASCII letters or digits (what mkdtemp makes of "XXXXXX") that are
// directories (not links) of this user, not marked in use, and unchanged
// for at least `min_age` (which covers the moment between mkdtemp and the
// mark). Everything else stays. The number removed.
size_t remove_unused_work_dirs(const std::filesystem::path& parent, std::string_view prefix,
                               std::chrono::seconds min_age);

}  // namespace qlm
