// The built pages, compiled into the executable as a table of brotli streams,
// and how a request of the private scheme is answered from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qlm {

// The policy of the application's own pages. Serving an HTML file adds a
// "script-src" directive with the table's script hashes.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src qlm-ipc://localhost qlm://localhost";

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/main-XXXXXXXX.js", ...
  std::span<const std::uint8_t> compressed;  // brotli stream of the served bytes
  std::size_t size = 0;                       // served bytes
};

// Inline-script hashes of one HTML page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-…'" of each script of the table, in key order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  const AssetEntry* find(std::string_view key) const;
};

// Defined by the generated source of the build (tools/gen-assets).
const AssetTable& asset_table();

// Answers a request of the private scheme. `request_path` is the URL's path
// ("/", "/shell.html", "/assets/…"); unknown paths get "/index.html".
platform::AssetResponse serve_asset(const AssetTable& table, std::string_view csp,
                                    std::string_view request_path);

// The full policy header value for an HTML page of the table.
std::string html_policy(const AssetTable& table, std::string_view csp, std::string_view page_key);

}  // namespace qlm
