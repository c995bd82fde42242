// Writes update packages (gzip-compressed pax tar). Entries are written as
// given, hostile ones included, so tests can build what the installer must
// refuse.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct archive;

namespace qlm::update_tools {

class TarGzWriter {
 public:
  explicit TarGzWriter(const std::filesystem::path& out);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  bool ok() const { return ok_; }
  TarGzWriter& file(const std::string& path, std::string_view content, unsigned mode = 0644);
  TarGzWriter& dir(const std::string& path, unsigned mode = 0755);
  TarGzWriter& symlink(const std::string& path, const std::string& target);
  TarGzWriter& hardlink(const std::string& path, const std::string& target);
  TarGzWriter& char_device(const std::string& path);
  TarGzWriter& fifo(const std::string& path);
  // Finishes the archive; also done by the destructor.
  bool close();

 private:
  TarGzWriter& entry(const std::string& path, unsigned type, unsigned mode, std::string_view content,
                     const char* symlink, const char* hardlink);

  struct archive* a_ = nullptr;
  bool ok_ = false;
};

// Packs the regular files, directories and symbolic links below `dir`, with
// paths relative to it.
bool pack_directory(const std::filesystem::path& dir, const std::filesystem::path& out);

}  // namespace qlm::update_tools
