// Files the application writes for itself: private directories and the one
// way a file is replaced.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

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

}  // namespace qlm
