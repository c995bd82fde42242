/*
 * Finds the folder downloads go to and a scratch folder of this user, from environment values
 * gathered once into FolderSources. user_downloads_dir reads user-dirs.dirs under the config home
 * and has user_dirs_entry pick out XDG_DOWNLOAD_DIR line by line, each line's value parsed by
 * quoted_value. Without a usable entry it falls back to home/Downloads. private_temp_dir creates
 * or checks a folder under the temporary root, named by the effective uid.
 */
#include "downloads/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"

namespace qlm::downloads {

namespace {

// user-dirs.dirs is a few lines; anything bigger is not one.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

// A relative or unset variable counts as absent: both give an empty string, which callers read as
// "not set".
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// The quoted value of one line, after `KEY` and the "=": unescaped, and
// whether it was relative to $HOME. None for any other form.
std::optional<std::pair<std::string, bool>> quoted_value(std::string_view rest) {
  auto skip_blanks = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  skip_blanks();
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  bool relative = false;
  // Only the exact prefix "$HOME" marks a relative value, and "$HOMEX" fails the check below;
  // "$HOME" right before the closing quote yields an empty value, which means home itself.
  if (rest.substr(0, 5) == "$HOME") {
    relative = true;
    rest.remove_prefix(5);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    else if (rest.empty() || rest.front() != '"') return std::nullopt;
  } else if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  std::string value;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '"') return std::make_pair(value, relative);
    // A backslash takes the next byte literally, so \" does not close the value; a backslash as
    // the last byte is kept, and then no quote follows.
    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
    value.push_back(rest[i]);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

FolderSources FolderSources::from_environment() {
  FolderSources s;
  s.home = absolute_env("HOME");
  s.config_home = absolute_env("XDG_CONFIG_HOME");
  if (s.config_home.empty() && !s.home.empty()) s.config_home = s.home + "/.config";
  s.tmp_root = absolute_env("TMPDIR");
  if (s.tmp_root.empty()) s.tmp_root = "/tmp";
  // The effective uid, so the folder name and its owner check match whoever the process runs as.
  s.uid = ::geteuid();
  return s;
}

std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Every matching line is parsed, so a later valid line overrides an earlier one; a line that
    // only starts with the key, such as KEY2=, fails at the "=" check.
    if (line.substr(0, key.size()) != key) continue;
    auto value = quoted_value(line.substr(key.size()));
    if (!value) continue;
    if (value->second) {
      // A relative value with no home is skipped and never guessed, so any earlier result stays.
      if (home.empty()) continue;
      found = value->first.empty() ? home : home / value->first;
    } else {
      found = std::filesystem::path(value->first);
    }
    // Trailing slashes go: "$HOME/Dl/" with home /h becomes /h/Dl, while a lone "/" stays.
    std::string s = found->string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    found = std::filesystem::path(s);
  }
  return found;
}

std::optional<std::filesystem::path> user_downloads_dir(const FolderSources& sources) {
  if (sources.home.empty()) return std::nullopt;
  const std::filesystem::path home = sources.home;
  if (!sources.config_home.empty()) {
    std::string text;
    // A failed or oversized read falls through to home/Downloads.
    if (read_regular_file(std::filesystem::path(sources.config_home) / "user-dirs.dirs", text,
                          kMaxUserDirsBytes) == 0) {
      if (auto dir = user_dirs_entry(text, "XDG_DOWNLOAD_DIR", home)) return dir;
    }
  }
  return home / "Downloads";
}

std::optional<std::filesystem::path> private_temp_dir(const FolderSources& sources) {
  if (sources.tmp_root.empty()) return std::nullopt;
  std::filesystem::path dir =
      std::filesystem::path(sources.tmp_root) / ("quillmarsh-helper-" + std::to_string(sources.uid));
  // EEXIST is accepted because an earlier run, or someone else, may have made it; the checks below
  // decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Whoever made it, it must be ours alone: the temporary directory is
  // shared with every user of the computer.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  // lstat does not follow a link, so a link in its place fails S_ISDIR. A directory of mode 0750
  // leaves 050 after & 077 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != sources.uid || (st.st_mode & 077) != 0) return std::nullopt;
  return dir;
}

}  // namespace qlm::downloads
