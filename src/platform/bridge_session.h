// The native half of the page bridge for one webview: binds each document to
// the nonce its injected bridge announced, turns accepted page messages into
// calls, keeps the document's event listeners, and turns answers and events
// into the script text that reaches the page. Plain C++ and main-thread only;
// the GTK backend feeds it the webview's load events and script messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qlm::platform {

// Scheme and host under which large answers are fetched by the bridge.
inline constexpr const char* kBlobScheme = "qlm-ipc";
inline constexpr const char* kBlobUrlPrefix = "qlm-ipc://localhost/";
// Page function the native side calls with every answer and event.
inline constexpr const char* kReceiveFunction = "window.__QLM_BRIDGE_RECEIVE__";
// How long an unfetched large answer is kept.
inline constexpr std::chrono::seconds kBlobLifetime{60};

// The largest raw payload a page hands over: as large as the largest
// reference image (25 MiB, core's kMaxImageBytes), sent base64 inside the
// message.
inline constexpr size_t kMaxRawPayloadBytes = 25 * 1024 * 1024;
// Longest page message looked at, in characters: that call's base64 with
// room to spare for the rest of it. Longer ones are dropped unread, so no
// frame can make the main thread copy and parse without end.
inline constexpr size_t kMaxPageMessageChars = (kMaxRawPayloadBytes + 2) / 3 * 4 + 8 * 1024 * 1024;
// Every page message is "<nonce> <type>", then " <JSON>" for a call. Nonce
// and type lie within this many characters, so they are read without the
// rest of the message.
inline constexpr size_t kMessageHeadChars = 160;

// What becomes of a page message, judged before it is read whole.
enum class Admission {
  Read,       // hand it whole to receive()
  Drop,       // not for this document's bridge
  Oversized,  // longer than kMaxPageMessageChars: dropped; said only for the
              // document's first such message, so that one is logged
};

// An accepted page call, not yet answered.
struct BridgeCall {
  uint64_t document = 0;  // the document that made it
  uint64_t id = 0;        // the page's call id
  std::string command;
  Json args;              // null when absent; binary when raw_payload
  bool raw_payload = false;
};

class BridgeSession {
 public:
  using Clock = std::chrono::steady_clock;
  // Makes the tokens of large answers; the default draws 128 random bits.
  using TokenSource = std::function<std::string()>;

  explicit BridgeSession(TokenSource tokens = {});

  // The top frame committed a new document at `url`: the old document's
  // nonce, listeners, pending answers and large answers are forgotten.
  void new_document(std::string url);
  // The view's URL changed outside a page load. Only a change within the
  // document's origin is taken (history API, fragment): a load asked for
  // natively shows its address before the old document is gone, and that
  // document's calls must not pass as the new address's.
  void set_url(std::string url);
  const std::string& url() const { return url_; }
  // Origin of the committed document ("scheme://host[:port]").
  std::string origin() const;
  uint64_t document() const { return document_; }
  bool bound() const { return nonce_.has_value(); }

  // A first look at a message the page posted, from its length in
  // characters and its head (its first kMessageHeadChars characters, or all
  // of it). Only a hello that may still bind and a call with this
  // document's nonce are worth reading whole.
  Admission admit(size_t length, std::string_view head);
  // A message the page posted. The first hello of a document binds its
  // nonce; later hellos and every message with another nonce are dropped.
  // Returns the call to dispatch, if the message is one.
  std::optional<BridgeCall> receive(std::string_view text);

  // Framework listeners of the current document.
  uint64_t add_listener(const std::string& event);
  bool remove_listener(const std::string& event, uint64_t id);
  std::vector<uint64_t> listeners_for(const std::string& event) const;

  // Script that delivers an answer, or nothing when the calling document is
  // gone. Bytes are kept under a single-use token and only its URL is sent.
  std::optional<std::string> answer_script(uint64_t document, uint64_t id, IpcAnswer answer,
                                           Clock::time_point now);
  // Script that delivers an event to this document's listeners of it, or
  // nothing when none listens.
  std::optional<std::string> event_script(const std::string& event, const Json& payload) const;

  // Hands out a large answer once, while it is fresh.
  std::optional<std::vector<uint8_t>> take_blob(std::string_view token, Clock::time_point now);
  size_t blob_count() const { return blobs_.size(); }

 private:
  struct Blob {
    std::vector<uint8_t> bytes;
    Clock::time_point expires;
  };
  std::string script_for(Json message) const;
  void drop_expired(Clock::time_point now);

  TokenSource tokens_;
  std::string url_;
  uint64_t document_ = 0;
  std::optional<std::string> nonce_;
  bool oversized_seen_ = false;
  uint64_t next_listener_ = 1;
  std::multimap<std::string, uint64_t> listeners_;
  std::map<std::string, Blob, std::less<>> blobs_;
};

// JSON text that is also a safe JavaScript expression.
std::string script_json(const Json& value);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// 32 lower-case hex digits from the system's random source.
std::string random_token();

}  // namespace qlm::platform
