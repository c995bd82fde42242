/*
 * Extracts a gzip-compressed tar into an existing directory, keeping every write inside it.
 * unpack_tar_gz opens the destination once and reads the headers in order. For each entry,
 * Unpacker checks the path, the entry count and the type, then creates the entry relative to a
 * descriptor for its parent directory. open_parent reaches that parent by walking components from
 * the root with O_NOFOLLOW, so no link or file on the way is followed. File contents stream
 * through a 64 KiB buffer against one byte total kept across all entries, and the first error ends
 * extraction.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/io.h"

namespace qlm::update {

namespace {

// The cap on a single path component, applied by split_relative to both entry paths and link
// targets.
constexpr size_t kMaxNameBytes = 255;

// Move-only owner of a descriptor. Move assignment swaps, so the previously held descriptor ends
// up in the source and is closed when that temporary dies; open_parent relies on this to close
// each directory it steps past.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

using Components = std::vector<std::string>;

std::string broken(struct archive* a) {
  const char* why = archive_error_string(a);
  return std::string("broken archive: ") + (why ? why : "unknown error");
}

// The path's components without "" and "."; nullopt when it is absolute,
// climbs with "..", or breaks a length limit.
std::optional<Components> split_relative(std::string_view path, const UnpackLimits& limits) {
  // Example: "a//./b/" gives ["a", "b"] and "./" gives no components, while "a/../b" and "/etc"
  // are refused. Depth counts only the kept components.
  if (path.empty() || path.size() > limits.max_path_bytes || path.front() == '/') return std::nullopt;
  Components parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c == "..") return std::nullopt;
    if (c.size() > kMaxNameBytes) return std::nullopt;
    if (!c.empty() && c != ".") parts.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() > limits.max_depth) return std::nullopt;
  return parts;
}

// Opens a directory below `dir` without following a link, creating it when
// it is missing.
Fd open_subdir(int dir, const std::string& name, bool create) {
  // O_DIRECTORY with O_NOFOLLOW makes the open fail on a symlink or a regular file of that name,
  // so the walk cannot leave the tree.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok() && errno == ENOENT && create) {
    // EEXIST covers a directory created between the failed open and mkdirat. The reopen still
    // refuses anything that is not a real directory.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    fd = Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

Fd open_parent(int root, const Components& parts) {
  // Works on a duplicate, so closing the result never closes the root. For a one-component path
  // the loop does nothing and the root's duplicate is the parent. Missing intermediate directories
  // are created with mode 0755.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i + 1 < parts.size() && cur.ok(); ++i) cur = open_subdir(cur.get(), parts[i], true);
  return cur;
}

class Unpacker {
 public:
  Unpacker(struct archive* a, int root, const UnpackLimits& limits) : a_(a), root_(root), limits_(limits) {}

  std::optional<UnpackError> entry(struct archive_entry* e) {
    // Counted before any other check, so refused entries also use up the limit.
    if (++entries_ > limits_.max_entries) return UnpackError{"too many entries"};
    const char* raw = archive_entry_pathname(e);
    if (!raw) return UnpackError{"unreadable path"};
    auto parts = split_relative(raw, limits_);
    if (!parts) return UnpackError{std::string("refused path: ") + raw};
    if (archive_entry_hardlink(e)) return UnpackError{std::string("hard link: ") + raw};
    const auto type = archive_entry_filetype(e);
    if (parts->empty()) {
      // "./" itself: the destination already exists.
      if (type == AE_IFDIR) return std::nullopt;
      return UnpackError{"entry without a name"};
    }
    Fd parent = open_parent(root_, *parts);
    if (!parent.ok()) return UnpackError{std::string("path passes through a link or a file: ") + raw};
    const std::string& name = parts->back();
    // Masking with 0755 drops the set-id, sticky and group/other write bits. Example: 04777
    // becomes 0755, and a file's 0444 becomes 0644 once | 0600 is applied.
    const mode_t mode = archive_entry_perm(e) & 0755;
    switch (type) {
      case AE_IFREG:
        return file(parent.get(), name, mode | 0600, raw);
      case AE_IFDIR:
        return directory(parent.get(), name, mode | 0700, raw);
      case AE_IFLNK:
        return symlink(parent.get(), name, e, raw);
      default:
        return UnpackError{std::string("not a file, directory or link: ") + raw};
    }
  }

 private:
  std::optional<UnpackError> file(int parent, const std::string& name, mode_t mode, const char* raw) {
    // O_EXCL: a second entry of the same name would silently replace the first.
    Fd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return UnpackError{std::string("cannot create: ") + raw};
    std::vector<char> buf(1 << 16);
    while (true) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) return UnpackError{broken(a_)};
      if (n == 0) break;
      // The total spans all files, so many small files cannot together pass max_total_bytes. It is
      // checked before writing the chunk that crosses the cap.
      total_ += static_cast<uint64_t>(n);
      if (total_ > limits_.max_total_bytes) return UnpackError{"archive too large"};
      if (write_all(fd.get(), std::string_view(buf.data(), static_cast<size_t>(n))) != 0)
        return UnpackError{"write failed"};
    }
    // The file is created 0600 and given its final mode only after all of its data is written.
    if (::fchmod(fd.get(), mode) != 0) return UnpackError{"chmod failed"};
    return std::nullopt;
  }

  std::optional<UnpackError> directory(int parent, const std::string& name, mode_t mode, const char* raw) {
    // EEXIST is accepted because the directory may already exist as a parent made for an earlier
    // entry. open_subdir then refuses it if that name is a link or a file.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return UnpackError{"mkdir failed"};
    Fd dir = open_subdir(parent, name, false);
    if (!dir.ok()) return UnpackError{std::string("not a directory: ") + raw};
    if (::fchmod(dir.get(), mode) != 0) return UnpackError{"chmod failed"};
    return std::nullopt;
  }

  std::optional<UnpackError> symlink(int parent, const std::string& name, struct archive_entry* e, const char* raw) {
    const char* target = archive_entry_symlink(e);
    if (!target) return UnpackError{std::string("link without target: ") + raw};
    // Targets must be relative, free of "..", and name something: "." or "./" split to nothing and
    // are refused. symlinkat fails if the name exists, so a link never replaces an earlier entry.
    auto parts = split_relative(target, limits_);
    if (!parts || parts->empty()) return UnpackError{std::string("link leads out of the package: ") + raw};
    if (::symlinkat(target, parent, name.c_str()) != 0) return UnpackError{std::string("cannot create: ") + raw};
    return std::nullopt;
  }

  // Borrowed: the archive and the root descriptor belong to unpack_tar_gz, and limits_ refers to
  // its argument, which must outlive the Unpacker.
  struct archive* a_;
  int root_;
  const UnpackLimits& limits_;
  size_t entries_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

std::optional<UnpackError> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                         const UnpackLimits& limits) {
  // All later creation is relative to this descriptor rather than to dest's path.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return UnpackError{"destination missing"};

  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return UnpackError{"no tar reader"};
  }
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return UnpackError{"not a compressed tar"};
  }
  Unpacker unpacker(a.get(), root.get(), limits);
  bool first = true;
  while (true) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return UnpackError{broken(a.get())};
    // Packages are gzip-compressed; a bare tar is not one of ours.
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return UnpackError{"not gzip-compressed"};
    first = false;
    if (auto err = unpacker.entry(e)) return err;
  }
  return std::nullopt;
}

}  // namespace qlm::update
