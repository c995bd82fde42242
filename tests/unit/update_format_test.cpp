/*
 * Tests the update checker's pure parts: how version texts are parsed and ranked, which feed
 * address a channel and host give, how a feed body becomes a release or an error, and how minisign
 * signatures and their trusted comments are read and checked. The signature tests sign with a
 * freshly generated key through the update_tools signer and verify with the public key derived
 * from it. Fixed vectors made by the minisign tool check that the reader accepts both signature
 * forms it writes, with either line ending. The label tests tie a trusted comment's version, file
 * name and channel to the release the feed offered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "signer.h"
#include "test_support.h"
#include "update/feed.h"
#include "update/minisign.h"
#include "update/version.h"

namespace qlm::update {
namespace {

// Returns empty when parsing refuses the text. The tests dereference the result only after
// checking it, or for texts known to parse.
std::optional<Version> v(const char* text) { return Version::parse(text); }

TEST(UpdateVersion, PrecedenceFollowsSemver) {
  // Each is lower than the next.
  const char* ladder[] = {"0.3.5",          "0.3.6-alpha",      "0.3.6-alpha.1", "0.3.6-alpha.beta", "0.3.6-beta",
                          "0.3.6-beta.2",   "0.3.6-beta.11",    "0.3.6-rc.1",    "0.3.6",            "0.3.7-0",
                          "0.3.10",         "0.10.0",           "1.0.0",         "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ladder); ++i) {
    auto a = v(ladder[i]), b = v(ladder[i + 1]);
    ASSERT_TRUE(a && b) << ladder[i] << " / " << ladder[i + 1];
    EXPECT_TRUE(compare(*a, *b) < 0) << ladder[i] << " < " << ladder[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << ladder[i + 1] << " > " << ladder[i];
  }
  // Build metadata after '+' plays no part in precedence.
  EXPECT_TRUE(compare(*v("1.0.0+a.1"), *v("1.0.0+b")) == 0);
  // Numeric pre-release identifiers longer than 64 bits still compare as numbers: the 23-digit run
  // of nines ranks below the 24-digit value.
  EXPECT_TRUE(compare(*v("1.0.0-rc.99999999999999999999999"), *v("1.0.0-rc.100000000000000000000000")) < 0);
}

TEST(UpdateVersion, StrictParsing) {
  auto parsed = v("1.2.3-rc.1+build.7");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->major, 1u);
  EXPECT_EQ(parsed->patch, 3u);
  EXPECT_EQ(parsed->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parsed->build, "build.7");
  // Each text is refused for its own reason: leading zeros in a core or numeric pre-release part,
  // a missing or extra core part, an empty identifier or suffix, surrounding spaces, a non-ASCII
  // letter, a major of 2^64, a sign, or a second '+'.
  for (const char* bad : {"", "v1.0.0", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-01", "1.0.0-", "1.0.0+",
                          "1.0.0-a..b", " 1.0.0", "1.0.0 ", "1.0.0-α", "18446744073709551616.0.0", "-1.0.0",
                          "1.0.0+a+b", "1..0"}) {
    EXPECT_FALSE(v(bad)) << bad;
  }
  EXPECT_FALSE(v(std::string(129, '1').c_str()));
}

TEST(UpdateVersion, OnlyStrictlyNewerIsAnUpdate) {
  const auto running = *v("0.3.6");
  struct Case {
    const char* offered;
    bool newer;
  } cases[] = {{"0.3.7", true},         {"0.3.7-beta.1", true}, {"1.0.0", true},  {"0.3.6", false},
               {"0.3.6+rebuilt", false}, {"0.3.6-rc.1", false},  {"0.3.5", false}, {"0.2.99", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer(*v(c.offered), running), c.newer) << c.offered;
}

TEST(UpdateFeed, AddressOnlyForKnownChannelsAndHttpsHosts) {
  // The address is the host followed by /desktop/<channel>/latest.json.
  EXPECT_EQ(feed_url("https://updates.quillmarsh.com", "stable"),
            "https://updates.quillmarsh.com/desktop/stable/latest.json");
  EXPECT_EQ(feed_url("https://updates.test:8443", "beta"), "https://updates.test:8443/desktop/beta/latest.json");
  // Channels are matched exactly, with no case folding or trimming, and no path pieces are
  // allowed.
  for (const char* channel : {"Beta", " beta", "beta ", "", "../stable", "nightly", "stable/../beta"}) {
    EXPECT_FALSE(feed_url("https://updates.quillmarsh.com", channel)) << channel;
  }
  // The host must be https with a non-empty host name. A port, when given, must be in range and
  // not empty. Nothing may follow the host or port, not even a '/'.
  for (const char* host : {"http://updates.quillmarsh.com", "https://", "https://u.test/", "https://u.test/x",
                           "https://u test", "https://u.test:99999", "https://u.test:", "https://user@u.test",
                           "https://u.test?x", "https://.u.test"}) {
    EXPECT_FALSE(feed_url(host, "stable")) << host;
  }
}

// Builds a feed for version 0.4.0 with the given members spliced in before a single x86_64
// package.
std::string feed_with(const std::string& members) {
  return R"({"version":"0.4.0",)" + members + R"(,"platforms":{"x86_64":{"url":"https://u.test/p.tar.gz",)"
                                               R"("signature":"sig"}}})";
}

TEST(UpdateFeed, ReadsTheReleaseForThisArchitecture) {
  // Unknown members such as "future" are ignored rather than refused.
  auto parsed = parse_feed(feed_with(R"("notes":"修复了若干问题","pub_date":"2025-03-01T08:00:00Z","future":[1])"),
                           "x86_64");
  auto* release = std::get_if<std::optional<Release>>(&parsed);
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->version_text, "0.4.0");
  EXPECT_EQ((*release)->notes, "修复了若干问题");
  EXPECT_EQ((*release)->pub_date, "2025-03-01T08:00:00Z");
  EXPECT_EQ((*release)->url, "https://u.test/p.tar.gz");
  EXPECT_EQ((*release)->signature, "sig");

  // A member set to null is read the same as a missing one: here notes comes out empty in both
  // cases.
  for (const char* notes : {R"("pub_date":null)", R"("notes":null)"}) {
    auto none = parse_feed(feed_with(notes), "x86_64");
    auto* r = std::get_if<std::optional<Release>>(&none);
    ASSERT_TRUE(r && *r) << notes;
    EXPECT_EQ((*r)->notes, std::nullopt) << notes;
  }
  // A release without a package for this machine is no update for it.
  auto other = parse_feed(feed_with(R"("notes":null)"), "aarch64");
  // A feed with no package for the requested architecture is still valid. It yields an empty
  // release rather than a FeedError.
  ASSERT_TRUE(std::holds_alternative<std::optional<Release>>(other));
  EXPECT_FALSE(std::get<std::optional<Release>>(other));
}

TEST(UpdateFeed, RefusesWhatIsNoFeed) {
  std::string deep = "[";
  // Ends with 21 '[' and 20 ']'. The extra ']' appended below closes it, so the value nests 21
  // arrays inside the feed object.
  for (int i = 0; i < 20; ++i) deep = "[" + deep + "]";
  // These bodies are refused: not JSON, wrong member types, a short version, a bare string or
  // non-https or spaced package address, a missing or non-string signature, over-deep nesting, a
  // body over kMaxFeedBytes, and a byte that is not valid UTF-8.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"version":"0.4.0"})",
      R"({"version":"0.4","platforms":{}})",
      R"({"version":4,"platforms":{}})",
      R"({"version":"0.4.0","platforms":[]})",
      feed_with(R"("notes":42)"),
      feed_with(R"("pub_date":{})"),
      feed_with(R"("x":)" + deep + "]"),
      feed_with(R"("notes":")" + std::string(kMaxFeedBytes, 'a') + "\""),
      R"({"version":"0.4.0","platforms":{"x86_64":"https://u.test/p"}})",
      R"({"version":"0.4.0","platforms":{"x86_64":{"url":"http://u.test/p","signature":"s"}}})",
      R"({"version":"0.4.0","platforms":{"x86_64":{"url":"https://u.test/a b","signature":"s"}}})",
      R"({"version":"0.4.0","platforms":{"x86_64":{"url":"https://u.test/p"}}})",
      R"({"version":"0.4.0","platforms":{"x86_64":{"url":"https://u.test/p","signature":1}}})",
      "{\"version\":\"0.4.0\",\"notes\":\"\xff\",\"platforms\":{}}",
  };
  for (const auto& body : cases) {
    EXPECT_TRUE(std::holds_alternative<FeedError>(parse_feed(body, "x86_64"))) << body.substr(0, 120);
  }
  // Refused for the limit, not for what follows it.
  auto reason = [](const std::string& body) {
    auto r = parse_feed(body, "x86_64");
    // Gives the refusal's reason, or an empty text when the body was accepted.
    return std::holds_alternative<FeedError>(r) ? std::get<FeedError>(r).reason : "";
  };
  EXPECT_EQ(reason(feed_with(R"("x":)" + deep + "]")), "too deep");
  EXPECT_EQ(reason(feed_with(R"("notes":")" + std::string(kMaxFeedBytes, 'a') + "\"")), "too large");
}

// Each test gets a new key pair. key_ is declared before public_key_, so it is initialised first
// and the public key can be derived from it.
class UpdateSignature : public ::testing::Test {
 protected:
  // Signs with a trusted comment naming the given version for x86_64 on stable. `prehashed`
  // chooses which of the two signature forms is written.
  static std::string sign(const update_tools::SecretKey& key, const std::string& data, bool prehashed = true,
                          const std::string& version = "0.4.0") {
    update_tools::SignOptions o;
    o.prehashed = prehashed;
    o.trusted_comment = release_trusted_comment(1700000000, version, "x86_64", "stable");
    return update_tools::sign(key, data, o);
  }
  std::optional<VerifyError> verify(const std::string& sig_text, const std::string& data) {
    auto sig = Signature::parse(sig_text);
    EXPECT_TRUE(sig);
    // An unreadable signature text fails the test through the expectation above and is also
    // reported as Unreadable.
    if (!sig) return VerifyError::Unreadable;
    return verify_data(data, *sig, public_key_);
  }

  update_tools::SecretKey key_ = update_tools::generate_key();
  PublicKey public_key_ = *PublicKey::parse_base64(update_tools::public_key_base64(key_));
};

TEST_F(UpdateSignature, BothFormsVerifyAndAnyChangeIsRefused) {
  const std::string data = "package bytes";
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig = sign(key_, data, prehashed);
    EXPECT_EQ(Signature::parse(sig)->prehashed, prehashed);
    EXPECT_EQ(verify(sig, data), std::nullopt);
    EXPECT_EQ(verify(sig, data + "x"), VerifyError::BadSignature);

    // Same key id, other key: the trusted comment no longer checks.
    auto forger = update_tools::generate_key();
    forger.key_id = key_.key_id;
    EXPECT_EQ(verify(sign(forger, data, prehashed), data), VerifyError::BadTrustedComment);
    EXPECT_EQ(verify(sign(update_tools::generate_key(), data, prehashed), data), VerifyError::KeyIdMismatch);

    // An older package relabelled through its trusted comment.
    std::string relabelled = sig;
    // 13 is the length of "version:0.4.0". Same-length text is swapped in, so the change only
    // touches the signed comment.
    relabelled.replace(relabelled.find("version:0.4.0"), 13, "version:0.9.0");
    EXPECT_EQ(verify(relabelled, data), VerifyError::BadTrustedComment);
  }
}

TEST_F(UpdateSignature, VerifiesFilesOnDisk) {
  TempDir dir;
  const auto file = dir.path() / "p.tar.gz";
  // 300000 bytes is large enough that verify_file must read the file in several pieces.
  const std::string data(300000, 'q');  // several read chunks
  { std::ofstream(file, std::ios::binary) << data; }
  for (bool prehashed : {true, false}) {
    auto sig = Signature::parse(sign(key_, data, prehashed));
    EXPECT_EQ(verify_file(file, *sig, public_key_), std::nullopt);
    EXPECT_EQ(verify_file(dir.path() / "missing", *sig, public_key_), VerifyError::Unreadable);
    // A directory in place of a package file is refused as Unreadable, the same as a missing file.
    EXPECT_EQ(verify_file(dir.path(), *sig, public_key_), VerifyError::Unreadable);
  }
}

// Made with the minisign tool itself, so the two stay compatible.
constexpr const char* kMinisignPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjU5N0VGODZGNUJEMkQyQgpSV1FyTGIzMWh1K1h0Vk44M0VTWWNOTy9mNGxN"
    "cWhMODdYS2dMMEpDeUpzTTU4MDdzVW93enFSdgo=";
constexpr const char* kMinisignData = "quillmarsh test vector\n";
// Written with '\n' line endings and a final newline. The legacy vector below uses "\r\n" and has
// no final newline, so the parser must accept both.
constexpr const char* kMinisignPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQrLb31hu+XtbdJVb29F2YZ2DmdwNLEnQo5Gr6X8qWzeVrZkZXHLwJn/tLw8yPSwyTaLejsiqkyGnFHKSSj5fMAw9sS3rNJCQQ=\n"
    "trusted comment: timestamp:1700000000\tfile:tv.txt\tversion:1.2.3\n"
    "MFLKvmmxM9U5S6XNWefPUWC8HiODP+ne2rTCsp0yuhu82IKjY9ZD2gscq4rKINcCwIcFUZTCXzqEYqvgbhQnBQ==\n";
constexpr const char* kMinisignLegacy =
    "untrusted comment: signature from minisign secret key\r\n"
    "RWQrLb31hu+XtfJ4WzJCQkb4LVPy4BWxRcropi3+/N6vDohyhH1vsXjvBpmByYUZxRU0esDJiA3kfysfcJu6VIvHaLySYGiC4w0=\r\n"
    "trusted comment: timestamp:1700000000\tfile:tv.txt\tversion:1.2.3\r\n"
    "vRuf+Z2BpH3r9yamHONyDuUne6fe8fU/V2TVvfl72141Y1IeM33KKUEXE3eaupmWzYMtY4NUej/ffAIO1/PlBg==";

TEST(UpdateMinisign, ReadsWhatMinisignWrites) {
  auto key = PublicKey::parse_base64(kMinisignPublicKey);
  ASSERT_TRUE(key);
  for (const char* text : {kMinisignPrehashed, kMinisignLegacy}) {
    auto sig = Signature::parse(text);
    ASSERT_TRUE(sig);
    EXPECT_EQ(verify_data(kMinisignData, *sig, *key), std::nullopt);
    // trusted_field reads the version out of the comment each vector carries.
    EXPECT_EQ(trusted_field(sig->trusted_comment, "version"), "1.2.3");
  }
}

TEST(UpdateMinisign, AKeyFileOrItsBase64GivesTheCompiledInForm) {
  const std::string file = *base64_decode(kMinisignPublicKey);
  // Four inputs are accepted: the base64 key text, the same with a trailing newline, the decoded
  // key file, and that file with its last character dropped. All of them must give a key whose id
  // matches the reference key.
  for (const std::string& text : {std::string(kMinisignPublicKey), std::string(kMinisignPublicKey) + "\n", file,
                                   file.substr(0, file.size() - 1)}) {
    auto key = compiled_in_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_TRUE(PublicKey::parse_base64(*key)) << text;
    EXPECT_EQ(PublicKey::parse_base64(*key)->key_id, PublicKey::parse_base64(kMinisignPublicKey)->key_id);
  }
  // Empty text, a lone comment line, other base64 and a cut-off key line are all refused.
  for (const char* junk : {"", "untrusted comment: x", "bm90IGEga2V5", "RWQrLb31hu+XtfJ4"})
    EXPECT_FALSE(compiled_in_key(junk)) << junk;
}

TEST(UpdateMinisign, RefusesMalformedSignatureFiles) {
  const std::string good = kMinisignPrehashed;
  // Rebuilds `good` without its line number n. This relies on every line of `good` ending in '\n',
  // which holds for the prehashed vector.
  auto without_line = [&](int n) {
    std::string out;
    size_t start = 0;
    for (int i = 0; start < good.size(); ++i) {
      size_t nl = good.find('\n', start);
      if (i != n) out += good.substr(start, nl + 1 - start);
      start = nl + 1;
    }
    return out;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    // Replaces the first occurrence of `from`, which must be present in `good`.
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string cases[] = {
      "",
      without_line(0),
      without_line(2),
      good + "extra line\n",
      replaced("untrusted comment:", "comment:"),
      replaced("trusted comment: timestamp", "trusted: timestamp"),
      replaced("RUQrLb31", "RXQrLb31"),       // unknown algorithm
      replaced("RUQrLb31", "RUQr Lb31"),      // not base64
      replaced("MFLKvmmx", "MFLK"),           // short global signature
      replaced("tv.txt", std::string(5000, 'x')),
  };
  for (const auto& text : cases) EXPECT_FALSE(Signature::parse(text)) << text.substr(0, 80);
  EXPECT_FALSE(PublicKey::parse_base64("not base64!"));
  // Valid base64 whose decoded 4 bytes cannot be a key.
  EXPECT_FALSE(PublicKey::parse_base64(base64_encode(reinterpret_cast<const uint8_t*>("a\nb\n"), 4)));
}

TEST(UpdateMinisign, ATrustedFieldIsTheOneFieldOfItsName) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1\tfile:p.tar.gz\tversion:0.4.0", "0.4.0"},
      {"version:1.0.0-beta.1", "1.0.0-beta.1"},
      {"timestamp:1\tfile:p.tar.gz", std::nullopt},
      {"timestamp:1\tfile:version:0.4.0", std::nullopt},
      {"timestamp:1 file:p version:0.4.0", std::nullopt},
      {"version:0.4.0\tversion:0.3.0", std::nullopt},
      {"versions:0.4.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_field(c.comment, "version"), c.version) << c.comment;
  // The file name is built as quillmarsh-helper-<version>-<arch>.tar.gz, and the fields are joined
  // with tabs.
  EXPECT_EQ(release_trusted_comment(5, "1.0.0", "aarch64", "beta"),
            "timestamp:5\tfile:quillmarsh-helper-1.0.0-aarch64.tar.gz\tversion:1.0.0\tchannel:beta");
}

// A signed package installs only where the feed offers it: its version, its
// architecture (in the file's name) and its channel, each signed once.
TEST(UpdateMinisign, TheTrustedCommentMustNameTheRelease) {
  const ReleaseLabel stable{"0.4.0", "x86_64", "stable"};
  const std::string good = release_trusted_comment(1, "0.4.0", "x86_64", "stable");
  struct Case {
    const char* what;
    ReleaseLabel label;
    std::string comment;
    std::optional<LabelMismatch> mismatch;
  } cases[] = {
      {"the release", stable, good, std::nullopt},
      {"a pre-release on beta", {"0.4.0-beta.1", "aarch64", "beta"},
       release_trusted_comment(1, "0.4.0-beta.1", "aarch64", "beta"), std::nullopt},
      {"another architecture", stable, release_trusted_comment(1, "0.4.0", "aarch64", "stable"),
       LabelMismatch::File},
      {"another channel", stable, release_trusted_comment(1, "0.4.0", "x86_64", "beta"), LabelMismatch::Channel},
      {"an older version", stable, release_trusted_comment(1, "0.3.5", "x86_64", "stable"), LabelMismatch::Version},
      {"no channel", stable, "timestamp:1\tfile:quillmarsh-helper-0.4.0-x86_64.tar.gz\tversion:0.4.0",
       LabelMismatch::Channel},
      {"a file named without its architecture", stable,
       "timestamp:1\tfile:quillmarsh-helper-0.4.0.tar.gz\tversion:0.4.0\tchannel:stable", LabelMismatch::File},
      {"a file of another product", stable, "timestamp:1\tfile:other-0.4.0-x86_64.tar.gz\tversion:0.4.0\tchannel:stable",
       LabelMismatch::File},
      {"a second channel", stable, good + "\tchannel:beta", LabelMismatch::Channel},
      {"a second file", stable, good + "\tfile:quillmarsh-helper-0.4.0-aarch64.tar.gz", LabelMismatch::File},
      {"no version", stable, "timestamp:1\tfile:quillmarsh-helper-0.4.0-x86_64.tar.gz\tchannel:stable",
       LabelMismatch::Version},
  };
  // An empty result means all three of version, file and channel match the label. Otherwise the
  // result names which of them did not match, and a missing or repeated field counts as a mismatch
  // for that field.
  for (const auto& c : cases) EXPECT_EQ(check_release_label(c.comment, c.label), c.mismatch) << c.what;
}

}  // namespace
}  // namespace qlm::update
