#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/file.h"
#include "update/version.h"

namespace qlm::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kTrialLink = ".trial";
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kNewLink = ".trial-new";
constexpr std::string_view kRolledBackMark = ".rolled-back";
// A version and its newline, with room to spare.
constexpr size_t kMaxMarkBytes = 256;

bool sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The new version must be on disk before it runs and `current` can lead to
// it, or a crash could leave `current` pointing at empty files.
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

// The target of a link, as written; empty when it is none.
std::string link_target(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return {};
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// <root>/<version>/quillmarsh-helper: the root and the version directory's
// name.
std::optional<std::pair<fs::path, std::string>> place_of(const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec || exe.filename() != kExecutableName) return std::nullopt;
  return std::make_pair(exe.parent_path().parent_path(), exe.parent_path().filename().string());
}

}  // namespace

std::optional<InstallLayout> InstallLayout::discover(const fs::path& executable) {
  const auto place = place_of(executable);
  if (!place) return std::nullopt;
  const auto& [root, version] = *place;
  const fs::path link = root / kCurrentLink;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || !fs::equivalent(link, root / version, ec) || ec) {
    return std::nullopt;
  }
  return InstallLayout{root, version};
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

  // `current` stays: the new version has yet to show that it starts.
  const fs::path new_link = layout.root / kNewLink;
  ::unlink(new_link.c_str());
  if (::symlink(version_text.c_str(), new_link.c_str()) != 0) return InstallError{"cannot create link"};
  if (::rename(new_link.c_str(), (layout.root / kTrialLink).c_str()) != 0) {
    ::unlink(new_link.c_str());
    return InstallError{"cannot put the new version on trial"};
  }
  target_guard.release();
  sync_path(layout.root);
  return target / kExecutableName;
}

std::string current_version(const fs::path& root) { return link_target(root / kCurrentLink); }

std::optional<std::string> version_on_trial(const InstallLayout& layout) {
  const std::string version = link_target(layout.root / kTrialLink);
  std::error_code ec;
  if (!Version::parse(version) || version == layout.current ||
      !fs::is_directory(fs::symlink_status(layout.root / version, ec))) {
    return std::nullopt;
  }
  return version;
}

Confirmation confirm_started(const fs::path& executable) {
  const auto place = place_of(executable);
  if (!place) return Confirmation::NotOnTrial;
  const auto& [root, version] = *place;
  const fs::path trial = root / kTrialLink;
  if (link_target(trial) != version) return Confirmation::NotOnTrial;
  // One step: `.trial` becomes `current`. Once the watcher has removed it
  // this fails, and the rollback stands.
  if (::rename(trial.c_str(), (root / kCurrentLink).c_str()) != 0) return Confirmation::TooLate;
  sync_path(root);
  return Confirmation::Confirmed;
}

bool end_trial(const fs::path& root) {
  if (::unlink((root / kTrialLink).c_str()) != 0) return false;
  sync_path(root);
  return true;
}

int remember_rolled_back(const fs::path& root, const std::string& version) {
  return replace_file(root / kRolledBackMark, version + "\n", 0600);
}

std::optional<std::string> rolled_back_version(const fs::path& root) {
  std::string text;
  if (read_regular_file(root / kRolledBackMark, text, kMaxMarkBytes) != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!Version::parse(text)) return std::nullopt;
  return text;
}

void remove_previous_versions(const InstallLayout& layout) {
  // The mark only matters while it names a version newer than this one.
  const auto marked = rolled_back_version(layout.root);
  const auto running = Version::parse(layout.current);
  if (running && (!marked || !is_newer(*Version::parse(*marked), *running))) {
    ::unlink((layout.root / kRolledBackMark).c_str());
  }
  std::error_code ec;
  for (fs::directory_iterator it(layout.root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kCurrentLink || name == layout.current) continue;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const bool version_dir = fs::is_directory(status) && Version::parse(name);
    // A trial ends (confirmed or rolled back) before any other version is
    // set up; one still here was cut short by a crash.
    const bool leftover = (fs::is_directory(status) && name.starts_with(kIncomingPrefix)) ||
                          (fs::is_symlink(status) && (name == kNewLink || name == kTrialLink));
    if (version_dir || leftover) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace qlm::update
