#include "downloads/naming.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include "base/utf8.h"
#include "net/url.h"

namespace qlm::downloads {

namespace {

// The text after the last "/" of the URL's path; empty for an opaque URL or
// one that does not parse.
std::string last_path_segment(std::string_view url_text) {
  auto url = Url::parse(url_text);
  if (!url || url->opaque()) return {};
  const std::string& path = url->path();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool removed_ascii(uint8_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Drops U+0000–U+001F, U+007F–U+009F and <>:"|?* from valid UTF-8. The C1
// controls are the two-byte forms C2 80 to C2 9F.
std::string without_removed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80 && removed_ascii(c)) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The extension a cut keeps (with its dot), or empty. Needs something
// before it, so a name is never all extension.
std::string_view kept_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot);
  if (ext.size() < 2 || ext.size() > kMaxExtensionBytes + 1 || ext.find(' ') != std::string_view::npos) return {};
  if (dot > 4) {
    if (ascii_lower(name.substr(dot - 4, 4)) == ".tar") return name.substr(dot - 4);
  }
  return ext;
}

static_assert(kMaxExtensionBytes + 5 < kMaxNameChars, "an extension leaves room for a stem");

// At most kMaxNameChars characters and kMaxNameBytes bytes, the extension
// kept whole.
std::string cut_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes && count_scalars(name) <= kMaxNameChars) return std::string(name);
  const std::string_view ext = kept_extension(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(utf8_prefix(stem, kMaxNameChars - count_scalars(ext), kMaxNameBytes - ext.size())) +
         std::string(ext);
}

}  // namespace

std::string download_name(std::string_view suggested, std::string_view url) {
  std::string raw;
  if (!suggested.empty() && is_valid_utf8(suggested))
    raw = std::string(suggested);
  else
    raw = last_path_segment(url);
  const size_t sep = raw.find_last_of("/\\");
  if (sep != std::string::npos) raw.erase(0, sep + 1);
  std::string name(trim_unicode_ws(without_removed(raw)));
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) return kDefaultName;
  return cut_name(name);
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(const std::string& name, int n) {
  if (n == 0) return name;
  auto [stem, ext] = split_extension(name);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool nothing_at(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> free_name(const std::filesystem::path& dir, const std::string& name,
                                     const std::function<bool(const std::string&)>& reserved) {
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::string candidate = numbered_name(name, n);
    if (reserved && reserved(candidate)) continue;
    if (nothing_at(dir / candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qlm::downloads
