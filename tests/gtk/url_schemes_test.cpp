// Links of the application's scheme through GIO, in private XDG directories:
// another handler is the scheme's default at first; registering installs our
// entry and takes the default over; a link opened through the desktop then
// starts this program with the link as its one argument, as it would start
// the application (this program then records its arguments in
// $QLM_TEST_RECORD).
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/wait.h"
#include "checks.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/xdg_url_scheme.h"

namespace fs = std::filesystem;
using qlm::test::check;
using qlm::test::failures;
using qlm::test::read_text;

namespace {

// The id of the scheme's default application, asked of a fresh process so
// no cache of this one answers ("Default application for …: ID").
std::string default_handler(const std::string& scheme) {
  std::string line;
  FILE* p = popen(("LC_ALL=C gio mime x-scheme-handler/" + scheme + " 2>/dev/null").c_str(), "r");
  if (!p) return line;
  char buf[512];
  if (fgets(buf, sizeof buf, p)) line = buf;
  pclose(p);
  const size_t colon = line.rfind(": ");
  if (colon == std::string::npos) return {};
  line = line.substr(colon + 2);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).rfind("quillmarsh:", 0) == 0) {
    if (const char* record = getenv("QLM_TEST_RECORD")) {
      std::ofstream out(record);
      for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    return 0;
  }
  if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run me under dbus-run-session\n");
    return 2;
  }
  char tmpl[] = "/tmp/qlm-schemes-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // Another program holds the scheme at first.
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  std::ofstream(root / "data" / "applications" / "other-links.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
      << "MimeType=x-scheme-handler/quillmarsh;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/quillmarsh=other-links.desktop\n";
  setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config-dirs").c_str(), 1);
  // The entry's Exec names this program; the link it is started with is
  // recorded here.
  const fs::path recorded = root / "recorded.txt";
  setenv("QLM_TEST_RECORD", recorded.c_str(), 1);
  check(default_handler("quillmarsh") == "other-links.desktop", "the other handler first");

  auto schemes = qlm::platform::gtk::make_gio_url_schemes();
  auto first = schemes->register_schemes({"quillmarsh"});
  check(first.ok(), "registered: " + first.error.message);
  const fs::path entry = root / "data-home" / "applications" / qlm::platform::kDesktopEntryName;
  const std::string text = read_text(entry);
  check(text.find("MimeType=x-scheme-handler/quillmarsh;\n") != std::string::npos, "the entry names the scheme");
  const std::string handler = default_handler("quillmarsh");
  check(handler == qlm::platform::kDesktopEntryName, "our entry is the default now, not " + handler);
  check(schemes->register_schemes({"quillmarsh"}).ok(), "registering again");
  check(read_text(entry) == text, "the entry stays as it was");

  // A link opened through the desktop reaches the executable the entry
  // names, this program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  check(text.find("Exec=\"" + self + "\" %u\n") != std::string::npos, "Exec names this program: " + text);
  const std::string link = "quillmarsh://auth/callback?state=a%20b&code=c";
  GError* error = nullptr;
  check(g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error) != FALSE,
        std::string("launched: ") + (error ? error->message : ""));
  if (error) g_error_free(error);
  qlm::test::wait_until([&] { return !read_text(recorded).empty(); });
  check(read_text(recorded) == link + "\n", "the program got the link as its one argument: " + read_text(recorded));

  std::error_code ec;
  fs::remove_all(root, ec);
  if (failures == 0) std::printf("PASS\n");
  return failures == 0 ? 0 : 1;
}
