// Which files window "local" may have revealed in the file manager: the
// archives the core writes (diagnostics, exports), nothing else.
#pragma once

#include <optional>
#include <string>

namespace qlm::windows {

inline constexpr const char* kNoSuchFileText = "找不到这个文件";
inline constexpr const char* kRevealFailedText = "没能打开所在文件夹";

// The absolute path of `path` when its last component has the extension
// "zip" exactly (the text after the name's last "."; a name whose only "."
// is its first character has none) and it names an existing regular file,
// links followed. A relative path is taken from the working directory.
std::optional<std::string> revealable_zip(const std::string& path);

}  // namespace qlm::windows
