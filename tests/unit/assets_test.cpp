/*
 * Tests serve_asset against a small hand-built table of brotli streams (lookup, content type,
 * policy header, corrupt data), then checks the table the build embedded: key order and sizes,
 * script hashes recomputed with libsodium, the files the pages refer to, and the artwork's
 * formats. FixtureTable owns every compressed stream in a deque that its entries refer to, and
 * builds its AssetTable only after the last entry is added. BuiltTable skips each of its tests
 * when the embedded table is empty.
 */
#include "app/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qlm {
namespace {

using platform::AssetResponse;

std::string text_of(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Answers the first header whose name matches exactly, or nullopt, so a test can tell a missing
// header from an empty value.
std::optional<std::string> header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Quality 5 and the default window; the buffer is the encoder's worst-case bound plus 16 bytes of
// slack. `size` goes in as the capacity and comes back as the bytes written, which the resize
// keeps. A failed compression is recorded as a test failure, not an abort.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small hand-made table: the lookup rules do not depend on what the page
// build produced.
class FixtureTable {
 public:
  // The table is built after the last add, so it sees every entry. The key with raw bytes is the
  // one that the request "/%E4%B8%AD.css" decodes to.
  FixtureTable() {
    add("/index.html", "<p>panel</p>");
    add("/shell.html", "<p>sign-in</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/guide.html", "<p>guide</p>");
    add("/guide/index.html", "<p>guide folder</p>");
    add("/assets/app.js", "export {}");
    add("/brand/platforms/x.svg", "<svg/>");
    add("/a b.txt", "spaced");
    add("/\xE4\xB8\xAD.css", "p{}");
    add("/favicon.ico", "ico");
    table_ = AssetTable{entries_, script_hashes_, page_hashes_};
  }

  // Replaces an entry's stream with bytes that are not brotli.
  void corrupt(std::string_view key) {
    // Every entry with that key gets the new four-byte stream; a key that is absent changes
    // nothing. Earlier streams stay where they are, because deque push_back moves no existing
    // element.
    for (auto& e : entries_) {
      if (e.key == key) {
        streams_.push_back({0xFF, 0xFF, 0xFF, 0xFF});
        e.compressed = streams_.back();
      }
    }
  }

  const AssetTable& table() const { return table_; }

  // These are not real digests: the tests check only where their text lands in the header.
  static constexpr std::string_view kHashA = "'sha256-AAAA'";
  static constexpr std::string_view kHashB = "'sha256-BBBB'";
  static constexpr std::string_view kInline = "'sha256-inline'";

 private:
  void add(const char* key, const std::string& text) {
    streams_.push_back(brotli(text));
    entries_.push_back({key, streams_.back(), text.size()});
  }

  // A vector could move its elements on growth and leave the entries' references dangling; a deque
  // keeps them in place.
  std::deque<std::vector<std::uint8_t>> streams_;  // stable addresses
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> script_hashes_{kHashA, kHashB};
  std::vector<std::string_view> shell_inline_{kInline};
  // The shell page gets one inline hash and the panel gets none, so the panel's header is the base
  // policy alone.
  std::vector<PageHashes> page_hashes_{{"/shell.html", shell_inline_}, {"/index.html", {}}};
  AssetTable table_{};
};

struct LookupCase {
  const char* request;
  const char* served;  // text of the file that answers
};

// Every request answers 200, the fallback included: a key that is not in the table serves
// "/index.html" rather than an error.
TEST(ServeAsset, RequestPathsResolveToTableEntriesOrThePanel) {
  FixtureTable f;
  const LookupCase cases[] = {
      {"", "<p>panel</p>"},
      {"/", "<p>panel</p>"},
      {"shell", "<p>sign-in</p>"},
      {"/shell", "<p>sign-in</p>"},
      {"/shell.html", "<p>sign-in</p>"},
      {"/shell.html/", "<p>sign-in</p>"},
      {"/shell/", "<p>sign-in</p>"},
      {"/docs", "<p>docs</p>"},
      {"/docs/", "<p>docs</p>"},
      {"/guide", "<p>guide</p>"},  // "<key>.html" before "<key>/index.html"
      {"/guide/index", "<p>guide folder</p>"},
      {"/assets/app.js", "export {}"},
      {"/brand/platforms/x%2Esvg", "<svg/>"},
      {"/a%20b.txt", "spaced"},
      {"/%E4%B8%AD.css", "p{}"},
      // Not in the table: the panel answers.
      {"/assets/missing.js", "<p>panel</p>"},
      {"/SHELL.html", "<p>panel</p>"},
      {"/shell.html%00", "<p>panel</p>"},
      // Traversal spellings are just unknown keys; nothing is read from disk.
      {"/../shell.html", "<p>panel</p>"},
      {"/assets/../shell.html", "<p>panel</p>"},
      {"/assets/%2E%2E/shell.html", "<p>panel</p>"},
      {"//shell.html", "<p>panel</p>"},
      {"/%2Fshell.html", "<p>panel</p>"},
      // Broken escapes count as not found; odd bytes are just unknown keys.
      {"/%zz", "<p>panel</p>"},
      {"/shell%2", "<p>panel</p>"},
      {"/shell%", "<p>panel</p>"},
      {"/%FF.css", "<p>panel</p>"},
      {"/%C0%AF", "<p>panel</p>"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(f.table(), kContentSecurityPolicy, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(text_of(r), c.served) << "request " << c.request;
  }
}

// The type comes from the file actually served, so a fallback is HTML; an extension with no known
// type, such as .txt, gets application/octet-stream.
TEST(ServeAsset, ContentTypeFollowsTheServedFile) {
  FixtureTable f;
  const std::pair<const char*, const char*> cases[] = {
      {"/shell", "text/html"},
      {"/assets/missing.js", "text/html"},  // the panel answers, so HTML
      {"/assets/app.js", "text/javascript"},
      {"/%E4%B8%AD.css", "text/css"},
      {"/brand/platforms/x.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/a%20b.txt", "application/octet-stream"},
  };
  for (const auto& [request, type] : cases) {
    EXPECT_EQ(serve_asset(f.table(), kContentSecurityPolicy, request).content_type, type) << request;
  }
}

TEST(ServeAsset, PolicyHeaderOnlyOnHtmlWithTheScriptHashes) {
  FixtureTable f;
  // The base policy followed by script-src 'self' and each script hash, in the table's order.
  const std::string base = std::string(kContentSecurityPolicy) + "; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'";

  const AssetResponse panel = serve_asset(f.table(), kContentSecurityPolicy, "/nowhere");
  // An HTML answer carries exactly one header, the policy.
  ASSERT_EQ(panel.headers.size(), 1u);
  EXPECT_EQ(header(panel, "Content-Security-Policy"), base);

  // A page's own inline hashes go to that page only.
  const AssetResponse shell = serve_asset(f.table(), kContentSecurityPolicy, "/shell.html");
  EXPECT_EQ(header(shell, "Content-Security-Policy"), base + " 'sha256-inline'");
  EXPECT_EQ(header(serve_asset(f.table(), kContentSecurityPolicy, "/docs"), "Content-Security-Policy"), base);

  // Scripts, styles and images go out with no headers at all.
  for (const char* request : {"/assets/app.js", "/%E4%B8%AD.css", "/brand/platforms/x.svg", "/favicon.ico"}) {
    EXPECT_TRUE(serve_asset(f.table(), kContentSecurityPolicy, request).headers.empty()) << request;
  }
}

// A stream that fails to decompress gives status 500, an empty body and no headers, never part of
// the data or the panel.
TEST(ServeAsset, CorruptStreamIsAnErrorNotGarbage) {
  FixtureTable f;
  f.corrupt("/assets/app.js");
  const AssetResponse r = serve_asset(f.table(), kContentSecurityPolicy, "/assets/app.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.headers.empty());
}

// ---- The table the build embedded ----------------------------------------

class BuiltTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init answers 1 when it has already run, which is also fine; only a negative value is
    // a failure.
    if (asset_table().entries.empty()) GTEST_SKIP() << "built without the pages (empty asset table)";
    ASSERT_GE(sodium_init(), 0);
  }

  // Looks the key up first: serve_asset alone would quietly answer a missing key with the panel,
  // and the test would then compare against the wrong text.
  static std::string served(std::string_view key) {
    const AssetEntry* e = asset_table().find(key);
    EXPECT_NE(e, nullptr) << key;
    if (!e) return {};
    return text_of(serve_asset(asset_table(), kContentSecurityPolicy, key));
  }

  // Builds a CSP source expression, the SHA-256 digest in standard padded base64. 32 bytes encode
  // to 44 characters, so "'sha256-" (8) + 44 + "'" (1) makes 53.
  static std::string sha256_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
  }
};

// The list follows the page build; what must be there is the two pages, the
// icon, the logo and one icon per platform mark.
TEST_F(BuiltTable, HoldsThePagesAndTheArtworkInKeyOrder) {
  const auto& entries = asset_table().entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      // A strict less-than over neighbours proves the keys are both sorted and unique.
      EXPECT_LT(entries[i - 1].key, entries[i].key) << "keys sorted and unique";
    }
    const AssetResponse r = serve_asset(asset_table(), kContentSecurityPolicy, entries[i].key);
    EXPECT_EQ(r.status, 200) << entries[i].key;
    // The decompressed body must match the recorded size exactly; a compressed stream may exceed
    // the raw size only by the small overhead brotli adds to data it cannot shrink.
    EXPECT_EQ(r.body.size(), entries[i].size) << entries[i].key;
    EXPECT_LT(entries[i].compressed.size(), entries[i].size + 16) << entries[i].key;
  }
  std::vector<std::string> required = {"/index.html", "/shell.html", "/favicon.ico", "/brand/logo-mark-192.png"};
  for (const char* p : {"baijiahao", "bilibili", "douyin-tiktok", "facebook", "gongzhonghao", "instagram", "kuaishou",
                        "linkedin", "shipinhao", "threads", "weibo", "x", "xiaohongshu", "youtube"}) {
    required.push_back(std::string("/brand/platforms/") + p + ".svg");
  }
  for (const auto& key : required) EXPECT_NE(asset_table().find(key), nullptr) << key;
  const auto svgs = std::count_if(entries.begin(), entries.end(), [](const AssetEntry& e) { return e.key.ends_with(".svg"); });
  // 14 is also the number of platform names above, so there is no .svg beyond the required marks.
  EXPECT_EQ(svgs, 14);
}

// Collected in table order; hashes are compared index by index, so script_hashes must follow that
// same order.
std::vector<std::string> script_keys() {
  std::vector<std::string> keys;
  for (const auto& e : asset_table().entries) {
    if (e.key.ends_with(".js")) keys.emplace_back(e.key);
  }
  return keys;
}

TEST_F(BuiltTable, ScriptHashesAreTheDigestsOfTheServedScripts) {
  const auto& hashes = asset_table().script_hashes;
  const auto scripts = script_keys();
  ASSERT_FALSE(scripts.empty());
  ASSERT_EQ(hashes.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(hashes[i], sha256_source(served(scripts[i]))) << scripts[i];
    EXPECT_EQ(hashes[i].size(), 53u);
  }
  // The built pages have no inline scripts, so both page entries list no hashes of their own.
  ASSERT_EQ(asset_table().page_hashes.size(), 2u);
  for (const auto& page : asset_table().page_hashes) EXPECT_TRUE(page.hashes.empty()) << page.page;
}

TEST_F(BuiltTable, EveryHtmlAnswerCarriesThePolicyWithOneHashPerScript) {
  std::string expected = std::string(kContentSecurityPolicy) + "; script-src 'self'";
  for (auto h : asset_table().script_hashes) expected += " " + std::string(h);

  // Each of these resolves to a page or falls back to the panel, so each must be HTML carrying the
  // full policy.
  for (const char* request : {"", "/", "shell", "/index.html", "/assets/missing-00000000.js", "/brand/nope.png"}) {
    const AssetResponse r = serve_asset(asset_table(), kContentSecurityPolicy, request);
    EXPECT_EQ(r.content_type, "text/html") << request;
    const auto csp = header(r, "Content-Security-Policy");
    ASSERT_TRUE(csp) << request;
    EXPECT_EQ(*csp, expected) << request;
    const std::string value = *csp;
    // 43 base64 characters plus one "=" make 44, the padded length of a 32-byte digest.
    const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
    const auto count = std::distance(std::sregex_iterator(value.begin(), value.end(), hash), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(count), script_keys().size()) << request;
  }
  for (const auto& e : asset_table().entries) {
    if (e.key.ends_with(".html")) continue;
    EXPECT_TRUE(serve_asset(asset_table(), kContentSecurityPolicy, e.key).headers.empty()) << e.key;
  }
}

TEST_F(BuiltTable, PagesReferOnlyToFilesOfTheTable) {
  struct Page {
    const char* key;
    const char* title;
  };
  std::set<std::string> loaded;  // scripts the pages load or preload
  for (const Page& page : {Page{"/index.html", "<title>溪石舟 · 这台电脑</title>"}, Page{"/shell.html", "<title>溪石舟</title>"}}) {
    const std::string html = served(page.key);
    EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos) << page.key;
    EXPECT_NE(html.find(page.title), std::string::npos) << page.key;
    EXPECT_NE(html.find("<link rel=\"icon\" href=\"/favicon.ico\""), std::string::npos) << page.key;
    EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos) << page.key;
    // A page may carry no style element; its styles come from the stylesheet link checked below.
    EXPECT_EQ(html.find("<style"), std::string::npos) << page.key;

    // One module script and its style sheet; every script element loads a file.
    const std::regex module_script("<script type=\"module\" crossorigin src=\"(/assets/[A-Za-z0-9_-]+\\.js)\">");
    EXPECT_EQ(std::distance(std::sregex_iterator(html.begin(), html.end(), module_script), std::sregex_iterator()), 1)
        << page.key;
    EXPECT_TRUE(std::regex_search(html, std::regex("rel=\"stylesheet\" crossorigin href=\"/assets/[A-Za-z0-9_-]+\\.css\"")))
        << page.key;
    // Each script tag must have src=, so no inline script needs a hash of its own.
    const std::regex script_tag("<script([^>]*)>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag); it != std::sregex_iterator(); ++it) {
      EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << page.key << ": inline script";
    }
    // Each absolute reference is a table key.
    const std::regex ref("(?:src|href)=\"(/[^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].str();
      EXPECT_NE(asset_table().find(target), nullptr) << page.key << " refers to " << target;
      if (target.ends_with(".js")) loaded.insert(target);
    }
  }

  // The other scripts are loaded on demand by one the pages load, which names them.
  for (const auto& script : script_keys()) {
    if (loaded.count(script)) continue;
    // The part after the last slash, e.g. "/assets/x.js" gives "x.js".
    const std::string file = script.substr(script.rfind('/') + 1);
    const bool named = std::any_of(loaded.begin(), loaded.end(),
                                   [&](const std::string& by) { return served(by).find(file) != std::string::npos; });
    EXPECT_TRUE(named) << script << " is loaded by nothing";
  }
}

// Window "main" paints the logo and its spinner line from the HTML alone.
TEST_F(BuiltTable, SignInPageCarriesItsFirstView) {
  const std::string html = served("/shell.html");
  const auto root = html.find("<div id=\"root\">");
  ASSERT_NE(root, std::string::npos);
  const std::string view = html.substr(root);
  EXPECT_NE(view.find("<img src=\"/brand/logo-mark-192.png\""), std::string::npos);
  EXPECT_NE(view.find("animate-spin"), std::string::npos);
  EXPECT_NE(view.find("正在打开溪石舟…"), std::string::npos);
}

TEST_F(BuiltTable, ArtworkHasTheAdvertisedFormats) {
  const std::string logo = served("/brand/logo-mark-192.png");
  // 33 bytes are the 8-byte signature, a 4-byte length, "IHDR", 13 bytes of header data and a
  // 4-byte CRC.
  ASSERT_GT(logo.size(), 33u);
  EXPECT_EQ(logo.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(logo.substr(12, 4), "IHDR");
  // PNG stores integers big-endian, most significant byte first.
  auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t(logo[at])) << 24) | (std::uint32_t(std::uint8_t(logo[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(logo[at + 2])) << 8) | std::uint32_t(std::uint8_t(logo[at + 3]));
  };
  // Width is at offset 16 and height at 20, just after the chunk type.
  EXPECT_EQ(be32(16), 192u);
  EXPECT_EQ(be32(20), 192u);
  EXPECT_EQ(logo[24], 8);  // bit depth
  EXPECT_EQ(logo[25], 6);  // RGBA

  const std::string ico = served("/favicon.ico");
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  // An ICO header: two reserved zero bytes, type 1 (icon) and an image count of 3, each count a
  // little-endian 16-bit value.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  for (int i = 0; i < 3; ++i) {
    const size_t e = 6 + 16 * i;
    // Byte 0 of each 16-byte directory entry is the width: 16, 32 and 48 for images 0 to 2.
    EXPECT_EQ(std::uint8_t(ico[e]), std::uint8_t(16 * (i + 1))) << "image " << i;
    // The image's offset is a little-endian 32-bit value at bytes 12 to 15 of its entry.
    const std::uint32_t offset = std::uint8_t(ico[e + 12]) | std::uint8_t(ico[e + 13]) << 8 |
                                 std::uint8_t(ico[e + 14]) << 16 | std::uint32_t(std::uint8_t(ico[e + 15])) << 24;
    // The 8-byte signature read that follows must lie inside the file.
    ASSERT_LT(offset + 8, ico.size());
    EXPECT_EQ(ico.substr(offset, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
  }

  for (const auto& e : asset_table().entries) {
    if (!e.key.ends_with(".svg")) continue;
    const std::string svg = served(e.key);
    // Every .svg in the table, not only the platform marks, must use a 24 by 24 viewBox.
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos) << e.key;
  }
}

}  // namespace
}  // namespace qlm
