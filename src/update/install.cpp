#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "update/version.h"

namespace qlm::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kNewLink = ".current-new";

bool sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The new version must be on disk before `current` leads to it, or a crash
// could leave `current` pointing at empty files.
bool sync_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) && !sync_path(it->path())) return false;
  }
  return !ec && sync_path(dir);
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Removes a directory tree on scope exit unless released.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path p) : path_(std::move(p)) {}
  ~TreeGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::optional<InstallLayout> InstallLayout::discover(const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec || exe.filename() != kExecutableName) return std::nullopt;
  const fs::path version_dir = exe.parent_path();
  const fs::path root = version_dir.parent_path();
  const fs::path link = root / kCurrentLink;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || !fs::equivalent(link, version_dir, ec) || ec) {
    return std::nullopt;
  }
  return InstallLayout{root, version_dir.filename().string()};
}

std::variant<fs::path, InstallError> install_package(const InstallLayout& layout, const fs::path& package,
                                                     const std::string& version_text, const UnpackLimits& limits) {
  // The version names a directory: it must be a plain version, and not the
  // one in use.
  if (!Version::parse(version_text) || version_text == layout.current) return InstallError{"unusable version"};

  std::string tmpl = (layout.root / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return InstallError{"install directory not writable"};
  const fs::path staging = tmpl;
  TreeGuard staging_guard(staging);

  if (auto err = unpack_tar_gz(package, staging, limits)) return InstallError{err->reason};
  if (!is_executable_file(staging / kExecutableName)) return InstallError{"package has no executable"};
  if (::chmod(staging.c_str(), 0755) != 0 || !sync_tree(staging)) return InstallError{"cannot write the new version"};

  const fs::path target = layout.root / version_text;
  std::error_code ec;
  // Left by an attempt that stopped before `current` moved.
  fs::remove_all(target, ec);
  if (ec) return InstallError{"cannot clear stale version directory"};
  if (::rename(staging.c_str(), target.c_str()) != 0) return InstallError{"cannot move the new version in place"};
  staging_guard.release();
  TreeGuard target_guard(target);

  const fs::path new_link = layout.root / kNewLink;
  ::unlink(new_link.c_str());
  if (::symlink(version_text.c_str(), new_link.c_str()) != 0) return InstallError{"cannot create link"};
  if (::rename(new_link.c_str(), (layout.root / kCurrentLink).c_str()) != 0) {
    ::unlink(new_link.c_str());
    return InstallError{"cannot switch the current version"};
  }
  target_guard.release();
  sync_path(layout.root);
  return target / kExecutableName;
}

void remove_previous_versions(const InstallLayout& layout) {
  std::error_code ec;
  for (fs::directory_iterator it(layout.root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kCurrentLink || name == layout.current) continue;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const bool version_dir = fs::is_directory(status) && Version::parse(name);
    const bool leftover = (fs::is_directory(status) && name.starts_with(kIncomingPrefix)) ||
                          (fs::is_symlink(status) && name == kNewLink);
    if (version_dir || leftover) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace qlm::update
