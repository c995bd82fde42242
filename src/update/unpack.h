// Unpacks a gzip-compressed tar into an empty directory, refusing anything a
// package of executables has no use for: absolute paths, "..", links that
// could lead out of the tree, hard links, devices, FIFOs, sockets, and
// archives over the size or entry caps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qlm::update {

struct UnpackLimits {
  uint64_t max_total_bytes = 512ull * 1024 * 1024;
  size_t max_entries = 10000;
  size_t max_path_bytes = 1024;
  size_t max_depth = 32;
};

struct UnpackError {
  std::string reason;  // for tests and diagnostics
};

// `dest` must be an existing, empty directory of ours. Symbolic links must be
// relative and free of ".." components, so that however they chain they stay
// inside `dest`; nothing is ever written through a link. Set-id bits and
// write access for others are dropped. On failure `dest` may hold part of
// the archive: the caller removes it.
std::optional<UnpackError> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                         const UnpackLimits& limits = {});

}  // namespace qlm::update
