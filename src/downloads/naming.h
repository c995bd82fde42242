// Names of downloaded files: a safe name from what the page and the engine
// suggest, and a destination that nothing in the folder has yet.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qlm::downloads {

// The name of a download that leaves nothing usable.
inline constexpr const char* kDefaultName = "下载的文件";
// Longest name, in characters and in bytes: with " (999)" and the engine's
// own suffix for a file in progress it stays far below the 255 bytes a
// file name may have.
inline constexpr size_t kMaxNameChars = 120;
inline constexpr size_t kMaxNameBytes = 200;
// A longer name is cut in its stem and keeps its extension: the text from
// its last dot, when that is at most this many bytes after the dot and has
// no blank (".tar" before it goes with it). Anything longer is no extension
// but part of the name.
inline constexpr size_t kMaxExtensionBytes = 16;
// Numbered variants tried after the name itself.
inline constexpr int kMaxNumbered = 999;

// The file name for a download: the engine's suggested name when it is
// valid UTF-8 and not empty, else the last segment of the URL's path (as it
// stands, percent signs included); only the text after the last "/" or "\";
// without control characters and <>:"|?*; trimmed of white space, then of
// leading dots; kDefaultName when nothing is left; cut to kMaxNameChars
// characters and kMaxNameBytes bytes, in the stem, so the extension stays.
std::string download_name(std::string_view suggested, std::string_view url);

// The name split at its last dot into stem and extension (which keeps the
// dot); no dot, or only a leading one: the whole name is the stem.
std::pair<std::string, std::string> split_extension(const std::string& name);

// Candidate `n` of a name: the name itself for 0, else "stem (n)ext".
std::string numbered_name(const std::string& name, int n);

// Whether nothing is at `path`, a symbolic link (even a dangling one) counting
// as something. Only a clear "no such file" counts as free.
bool nothing_at(const std::filesystem::path& path);

// The first candidate of `name` (0 to kMaxNumbered) that nothing in `dir`
// has and `reserved` does not claim; none when all are taken.
std::optional<std::string> free_name(const std::filesystem::path& dir, const std::string& name,
                                     const std::function<bool(const std::string&)>& reserved);

}  // namespace qlm::downloads
