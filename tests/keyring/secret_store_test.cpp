// The Secret Service backend of the secret store against a real keyring
// daemon on a private bus (see run_secret_store_test.sh, which decides when
// the service appears and when the keyring is locked). Usage: STEP, one of
// appear DIR (waits for DIR/ready), nobus, present, foreign, locked.
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/wait.h"
#include "platform/gtk/secret_store.h"

using qlm::platform::SecretKey;
using qlm::platform::SecretRead;
using Status = SecretRead::Status;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

const char* name(Status s) {
  switch (s) {
    case Status::Found: return "Found";
    case Status::Missing: return "Missing";
    case Status::Unavailable: return "Unavailable";
    case Status::Absent: return "Absent";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  qlm::platform::gtk::LibsecretStore store;
  const SecretKey key{"quillmarsh-desktop-shell", "desktop-session"};
  const SecretKey other{"quillmarsh-desktop-shell", "someone-else"};

  if (step == "appear" && argc > 2) {
    // No Secret Service on the bus and none the bus can start: that is
    // neither "nothing stored" nor worth waiting for.
    const std::filesystem::path dir = argv[2];
    SecretRead r = store.read(key, false);
    check(r.status == Status::Absent, std::string("read without a service: ") + name(r.status));
    check(store.write(key, "x", "y").has_value(), "write without a service fails");
    std::atomic<bool> seen{false};
    store.watch([&seen] { seen = true; });
    // The service comes up; the watch says so, and the same process finds
    // it at the next try. The watch's signals arrive on the main context.
    std::ofstream(dir / "waiting").put('\n');
    qlm::test::wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return seen && std::filesystem::exists(dir / "ready");
    });
    check(seen, "the watch saw the service come onto the bus");
    r = store.read(key, false);
    check(r.status == Status::Missing, std::string("read once the service is there: ") + name(r.status));
  } else if (step == "present") {
    SecretRead r = store.read(key, false);
    check(r.status == Status::Missing, std::string("read of nothing: ") + name(r.status));
    const std::string secret = R"({"refresh_token":"rt-1","session_id":null})";
    check(!store.write(key, "溪石舟登录信息", secret), "write");
    check(!store.write(other, "other", "other-secret"), "write another account");
    r = store.read(key, false);
    check(r.status == Status::Found && r.secret == secret, "read back what was written");
    check(!store.write(key, "溪石舟登录信息", "second"), "replace");
    r = store.read(key, false);
    check(r.status == Status::Found && r.secret == "second", "the replacement, not a second item");
    check(!store.erase(key), "erase");
    check(store.read(key, false).status == Status::Missing, "nothing after erasing");
    check(!store.erase(key), "erasing nothing is no error");
    r = store.read(other, false);
    check(r.status == Status::Found && r.secret == "other-secret", "another account is left alone");
    check(!store.write(key, "溪石舟登录信息", secret), "write again for the locked step");
  } else if (step == "foreign") {
    // The script stored "foreign" under the same attributes without our
    // schema, as secret-tool does; a write of ours does not replace it.
    SecretRead r = store.read(key, false);
    check(r.status == Status::Found && r.secret == "foreign", "read the item another tool stored");
    check(!store.write(key, "溪石舟登录信息", "mine"), "write over it");
    // The service lists items in no set order: each read must find ours.
    bool always = true;
    for (int i = 0; i < 5; ++i) {
      qlm::platform::gtk::LibsecretStore fresh;
      always = always && fresh.read(key, false).secret == "mine";
    }
    check(always, "every later read finds what was written last");
  } else if (step == "nobus") {
    // No session bus at all: no Secret Service either, and nothing to wait for.
    SecretRead r = store.read(key, false);
    check(r.status == Status::Absent, std::string("read without a session bus: ") + name(r.status));
    check(store.write(key, "x", "y").has_value(), "write without a session bus fails");
  } else if (step == "locked") {
    // Locked: unreadable for now, and no prompt when none is allowed.
    SecretRead r = store.read(key, false);
    check(r.status == Status::Unavailable, std::string("read of a locked keyring: ") + name(r.status));
  } else {
    std::fprintf(stderr, "usage: %s appear DIR|nobus|present|foreign|locked\n", argv[0]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
