// qlm-update-sign: key pairs, signatures and packages in the update format,
// for tests and the stand-in update host.
//
//   qlm-update-sign keygen SECRET-KEY-OUT PUBLIC-KEY-OUT
//       prints the public key in its compiled-in form (base64 of the file)
//   qlm-update-sign sign SECRET-KEY FILE VERSION ARCH CHANNEL [--legacy]
//       writes FILE.minisig; the trusted comment carries FILE's name (which
//       must be quillmarsh-helper-VERSION-ARCH.tar.gz), VERSION and CHANNEL
//   qlm-update-sign pack DIR OUT.tar.gz
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "package.h"
#include "settings/settings.h"
#include "signer.h"
#include "update/minisign.h"
#include "update/version.h"

namespace {

namespace fs = std::filesystem;
using namespace qlm;

std::optional<std::string> read_file(const fs::path& p) {
  // The file is opened in binary mode; nullopt means only that it could not be opened.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& p, const std::string& text, bool secret) {
  // The mask is set before the stream creates the file, so a new secret key file gets mode 0600
  // and any other new file 0644; a file that already exists keeps its mode.
  const mode_t old = secret ? ::umask(077) : ::umask(022);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ::umask(old);
  // Success is judged on the flush, which also reports any earlier write failure on the stream.
  return static_cast<bool>(out.flush());
}

int usage() {
  std::cerr << "usage: qlm-update-sign keygen SECRET-KEY-OUT PUBLIC-KEY-OUT\n"
               "       qlm-update-sign sign SECRET-KEY FILE VERSION ARCH CHANNEL [--legacy]\n"
               "       qlm-update-sign pack DIR OUT.tar.gz\n";
  // Status 2 marks misuse of the command line; a failed operation returns 1.
  return 2;
}

int keygen(const fs::path& secret_out, const fs::path& public_out) {
  // Only the secret key is protected from being overwritten; an existing public key file is
  // truncated.
  if (fs::exists(secret_out)) {
    std::cerr << secret_out << " exists; not overwritten\n";
    return 1;
  }
  const auto key = update_tools::generate_key();
  // The secret key is written first, so if the public key write fails the new secret key file
  // stays on disk.
  if (!write_file(secret_out, update_tools::secret_key_file(key), true) ||
      !write_file(public_out, update_tools::public_key_file(key), false)) {
    std::cerr << "cannot write the key files\n";
    return 1;
  }
  // What is printed is the base64 of the whole public key file, its comment line included.
  std::cout << update_tools::public_key_base64(key) << "\n";
  return 0;
}

int sign(const fs::path& secret, const fs::path& file, const std::string& version, const std::string& arch,
         const std::string& channel, bool legacy) {
  // All arguments are checked before the key or the package is read.
  if (!update::Version::parse(version)) {
    std::cerr << "not a semantic version: " << version << "\n";
    return 1;
  }
  if (arch != "x86_64" && arch != "aarch64") {
    std::cerr << "not an architecture of the feed: " << arch << "\n";
    return 1;
  }
  if (!settings::is_update_channel(channel)) {
    std::cerr << "not a channel: " << channel << "\n";
    return 1;
  }
  // The signature names the file; the two must not disagree.
  if (file.filename() != update::package_file_name(version, arch)) {
    std::cerr << "the package must be named " << update::package_file_name(version, arch) << "\n";
    return 1;
  }
  auto key_text = read_file(secret);
  // A key file that cannot be parsed and one that cannot be read get the same message.
  auto key = key_text ? update_tools::parse_secret_key_file(*key_text) : std::nullopt;
  auto data = read_file(file);
  if (!key || !data) {
    std::cerr << "cannot read the key or the file\n";
    return 1;
  }
  update_tools::SignOptions options;
  options.prehashed = !legacy;
  // The current time in seconds goes into the trusted comment, so signing the same file twice
  // gives different signature files.
  options.trusted_comment =
      update::release_trusted_comment(static_cast<uint64_t>(std::time(nullptr)), version, arch, channel);
  // The signature file sits next to the package and replaces any earlier one.
  const fs::path out = file.string() + ".minisig";
  if (!write_file(out, update_tools::sign(*key, *data, options), false)) {
    std::cerr << "cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 4) return keygen(argv[2], argv[3]);
  // An eighth argument is accepted only when it is --legacy, so argc of 8 means legacy signing.
  if (cmd == "sign" && (argc == 7 || (argc == 8 && std::string(argv[7]) == "--legacy"))) {
    return sign(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8);
  }
  if (cmd == "pack" && argc == 4) {
    if (update_tools::pack_directory(argv[2], argv[3])) return 0;
    std::cerr << "cannot pack " << argv[2] << "\n";
    return 1;
  }
  // Any unknown command or wrong argument count ends here, including running with no arguments.
  return usage();
}
