/*
 * Builds gzip-compressed restricted-pax tar archives through libarchive. TarGzWriter opens the
 * output in its constructor and keeps one success flag, ok_; every entry method goes through
 * entry(), which does nothing once ok_ is false, so the first failure sticks and close() reports
 * it. pack_directory walks a directory tree and hands each symbolic link, directory and regular
 * file to one writer, then uses close() to decide success.
 */
#include "package.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>

#include <archive.h>
#include <archive_entry.h>

namespace qlm::update_tools {

namespace fs = std::filesystem;

TarGzWriter::TarGzWriter(const fs::path& out) : a_(archive_write_new()) {
  // The steps short-circuit, so a failure at any one leaves ok_ false and every later entry is
  // skipped; a_ is still freed by the destructor.
  ok_ = a_ && archive_write_add_filter_gzip(a_) == ARCHIVE_OK && archive_write_set_format_pax_restricted(a_) == ARCHIVE_OK &&
        archive_write_open_filename(a_, out.c_str()) == ARCHIVE_OK;
}

TarGzWriter::~TarGzWriter() {
  close();
  if (a_) archive_write_free(a_);
}

bool TarGzWriter::close() {
  // Only a writer that is still good is closed, so an earlier failure is returned rather than
  // masked.
  if (a_ && ok_) ok_ = archive_write_close(a_) == ARCHIVE_OK;
  return ok_;
}

TarGzWriter& TarGzWriter::entry(const std::string& path, unsigned type, unsigned mode, std::string_view content,
                                const char* symlink, const char* hardlink) {
  if (!ok_) return *this;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, mode);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  // Every entry gets the same fixed modification time, so the same input yields the same entry
  // metadata whenever it is packed.
  archive_entry_set_mtime(e, 1700000000, 0);
  if (symlink) archive_entry_set_symlink(e, symlink);
  if (hardlink) archive_entry_set_hardlink(e, hardlink);
  // Only character device entries get a device number, and it is always the same one.
  if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
  // The size header is the content length, so links, directories, devices and fifos are written
  // with size zero and no data call.
  ok_ = archive_write_header(a_, e) == ARCHIVE_OK &&
        (content.empty() || archive_write_data(a_, content.data(), content.size()) ==
                                static_cast<la_ssize_t>(content.size()));
  archive_entry_free(e);
  return *this;
}

TarGzWriter& TarGzWriter::file(const std::string& path, std::string_view content, unsigned mode) {
  return entry(path, AE_IFREG, mode, content, nullptr, nullptr);
}
TarGzWriter& TarGzWriter::dir(const std::string& path, unsigned mode) {
  return entry(path, AE_IFDIR, mode, {}, nullptr, nullptr);
}
TarGzWriter& TarGzWriter::symlink(const std::string& path, const std::string& target) {
  return entry(path, AE_IFLNK, 0777, {}, target.c_str(), nullptr);
}
TarGzWriter& TarGzWriter::hardlink(const std::string& path, const std::string& target) {
  // A hard link is stored as a regular-file entry of size zero whose link target names another
  // entry of the archive.
  return entry(path, AE_IFREG, 0644, {}, nullptr, target.c_str());
}
TarGzWriter& TarGzWriter::char_device(const std::string& path) { return entry(path, AE_IFCHR, 0644, {}, nullptr, nullptr); }
TarGzWriter& TarGzWriter::fifo(const std::string& path) { return entry(path, AE_IFIFO, 0644, {}, nullptr, nullptr); }

bool pack_directory(const fs::path& dir, const fs::path& out) {
  TarGzWriter w(out);
  std::error_code ec;
  // The error_code overloads stop the walk on an iterator error instead of throwing, and that
  // error makes the result false.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // For dir "pkg" and the file "pkg/bin/tool" the entry path is "bin/tool", with forward slashes
    // on any platform.
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    const auto status = it->symlink_status();
    const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    // symlink_status looks at the link itself, so a link is stored as a link and its target is not
    // read.
    if (fs::is_symlink(status)) {
      w.symlink(rel, fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      w.dir(rel, mode);
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // On a read error the pack stops and returns false; the destructor still closes what was
      // written so far.
      if (!in.good() && !in.eof()) return false;
      w.file(rel, content, mode);
    } else {
      // Any other kind of file, such as a socket, fifo or device, fails the whole pack.
      return false;
    }
  }
  // The result depends on close() because the archive's final data is only written there.
  return !ec && w.close();
}

}  // namespace qlm::update_tools
