// This computer's description for the cloud, and the development build's
// stand-in cloud settings (which the shipped executable never reads).
#include <gtest/gtest.h>

#include <fstream>

#include "app/dev_override.h"
#include "net/http.h"
#include "platform/device.h"
#include "platform/fake/fake_platform.h"
#include "test_support.h"

namespace qlm {
namespace {

// Overwrites the file with the given text, so each later device_info call in a test reads the new
// contents.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// device_info reads only the paths and callbacks in DeviceSources, so the test controls every
// input without touching real system files.
TEST(DeviceInfo, NamesFromTheSystemFilesCutTo64Characters) {
  TempDir d;
  platform::DeviceSources src;
  src.machine_info = d.path() / "machine-info";
  src.os_release = d.path() / "os-release";
  src.os_release_fallback = d.path() / "lib-os-release";
  src.host_name = [] { return std::string("box-7"); };
  src.machine = [] { return std::string("aarch64"); };

  // Nothing to read: the host name, "Linux", and arm64 for aarch64.
  auto bare = platform::device_info(src);
  EXPECT_EQ(bare.hostname, "box-7");
  EXPECT_EQ(bare.os, "linux");
  EXPECT_EQ(bare.os_version, "Linux");
  EXPECT_EQ(bare.arch, "arm64");

  // With only the fallback os-release present, its PRETTY_NAME is used and the surrounding single
  // quotes are stripped.
  write(src.os_release_fallback, "NAME=Debian\nPRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\n");
  EXPECT_EQ(platform::device_info(src).os_version, "Debian GNU/Linux 12 (bookworm)");
  // Once the primary os-release exists it wins over the fallback, and its backslash-escaped quotes
  // come back as plain quotes; PRETTY_HOSTNAME from machine-info replaces the host name after
  // trimming the outer spaces.
  write(src.os_release, "ID=x\nPRETTY_NAME=\"Ubuntu \\\"24.04\\\" LTS\"\nVERSION=1\n");
  write(src.machine_info, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"  李雷的 ThinkPad  \"\n");
  // x86_64 passes through unchanged, unlike aarch64, which is reported as arm64.
  src.machine = [] { return std::string("x86_64"); };
  auto named = platform::device_info(src);
  EXPECT_EQ(named.hostname, "李雷的 ThinkPad");
  EXPECT_EQ(named.os_version, "Ubuntu \"24.04\" LTS");
  EXPECT_EQ(named.arch, "x86_64");

  // 70 characters of three bytes each: the first 64 characters are kept.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "舟";
  write(src.machine_info, "PRETTY_HOSTNAME=" + long_name + "\n");
  // The cut counts characters, not bytes: 64 characters of 3 bytes each is 192 bytes, so no
  // character is split.
  EXPECT_EQ(platform::device_info(src).hostname, long_name.substr(0, 64 * 3));
  // An empty pretty name falls back to the host name.
  write(src.machine_info, "PRETTY_HOSTNAME=\n");
  EXPECT_EQ(platform::device_info(src).hostname, "box-7");
}

// Each of the three inputs may be null; null and empty both mean unset, giving no error and no
// value.
TEST(DevOverride, ValuesAreChecked) {
  TempDir d;
  const std::string ca = (d.path() / "ca.pem").string();
  write(ca, "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char *origin, *update, *ca;
    bool ok;
    std::optional<std::string> want_origin;
  };
  // The expected origin keeps only scheme, host and port, dropping any path, query or trailing
  // slash; plain http, user info, a non-URL, an ftp update host and a missing CA file are all
  // refused.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, std::nullopt},
      {"", "", "", true, std::nullopt},
      {"https://127.0.0.1:8443/", nullptr, ca.c_str(), true, "https://127.0.0.1:8443"},
      {"https://localhost:8443/some/path?q", nullptr, nullptr, true, "https://localhost:8443"},
      {"http://127.0.0.1:8443", nullptr, nullptr, false, std::nullopt},
      {"https://user@127.0.0.1", nullptr, nullptr, false, std::nullopt},
      {"not a url", nullptr, nullptr, false, std::nullopt},
      {nullptr, "ftp://x", nullptr, false, std::nullopt},
      {"https://127.0.0.1:1", nullptr, "/nonexistent/ca.pem", false, std::nullopt},
      {nullptr, nullptr, ca.c_str(), false, std::nullopt},  // a CA alone has no host to trust
  };
  for (const auto& c : cases) {
    auto check = check_dev_override(c.origin, c.update, c.ca);
    EXPECT_EQ(check.error.empty(), c.ok) << (c.origin ? c.origin : "-") << " " << check.error;
    // On a refused case there is no value, so the origin compares as nullopt.
    EXPECT_EQ(check.value ? check.value->console_origin : std::nullopt, c.want_origin);
  }
}

TEST(DevOverride, AppliedToTheConfigurationAndTrustedForTheConsoleHostOnly) {
  TempDir d;
  const std::string ca = (d.path() / "ca.pem").string();
  write(ca, "x");
  platform::FakePlatform p;
  Config config = build_context();
  // A valid override sets both configuration hosts, registers the CA with the platform for the
  // console host alone, and sets the network layer's extra trust.
  auto check = check_dev_override("https://127.0.0.1:8443", "https://127.0.0.1:8443", ca.c_str());
  ASSERT_TRUE(check.value);
  // The notice printed while applying is captured and thrown away to keep test output quiet.
  testing::internal::CaptureStderr();
  apply_dev_override(*check.value, config, p);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.console_origin, "https://127.0.0.1:8443");
  EXPECT_EQ(config.update_host, "https://127.0.0.1:8443");
  EXPECT_EQ(p.trusted_authorities, (std::vector<std::pair<std::string, std::string>>{{ca, "127.0.0.1"}}));
  auto trust = net::extra_trust();
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->host, "127.0.0.1");
  EXPECT_EQ(trust->ca_file, ca);
  // Extra trust is process-wide state, so it is cleared here to keep it from reaching later tests.
  net::set_extra_trust(std::nullopt);
}

#ifdef QLM_HAS_SHIPPED_OVERRIDE
// Even with all three variables set and a real CA file present, dev_override reports nothing in
// this build.
TEST(DevOverride, TheShippedExecutableHasNone) {
  TempDir d;
  write(d.path() / "ca.pem", "x");
  ScopedEnv origin("QLM_DEV_CONSOLE_ORIGIN", std::string("https://127.0.0.1:8443"));
  ScopedEnv update("QLM_DEV_UPDATE_HOST", std::string("https://127.0.0.1:8443"));
  ScopedEnv ca("QLM_DEV_CA_FILE", (d.path() / "ca.pem").string());
  EXPECT_FALSE(dev_override());
}
#endif

}  // namespace
}  // namespace qlm
