/*
 * Runs the page side of a bridge for one document at a time, over messages framed "<nonce> <type>[
 * <body>]". The first bodyless "hello" with a well-formed nonce binds that nonce. After that,
 * admit, which sees only the length and head, and receive, which parses the whole message, accept
 * just "invoke" messages carrying it. Answers and events go back as scripts that carry the nonce,
 * and byte answers are parked as blobs fetched once by token before they expire. new_document
 * bumps the document counter and drops the nonce, listeners and blobs, so answers meant for the
 * old page are refused.
 */
#include "platform/bridge_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/random.h"
#include "net/json.h"
#include "net/origin.h"

namespace qlm::platform {

namespace {

constexpr size_t kMaxNonceChars = 128;
constexpr size_t kMaxTypeChars = 16;
// admit splits only the head, so the head must hold a nonce, a space, a type and the space after
// it.
static_assert(kMaxNonceChars + kMaxTypeChars + 2 <= kMessageHeadChars);

bool is_nonce(std::string_view s) {
  // 32 to 128 lowercase hex digits; uppercase fails.
  if (s.size() < 32 || s.size() > kMaxNonceChars) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<nonce> <type>[ <body>]", split without reading the body.
struct Framed {
  std::string_view nonce;
  std::string_view type;
  std::optional<std::string_view> body;
};

std::optional<Framed> split_message(std::string_view text) {
  const size_t space = text.find(' ');
  // The nonce must start the text and end within 128 characters.
  if (space == 0 || space == std::string_view::npos || space > kMaxNonceChars) return std::nullopt;
  Framed f;
  f.nonce = text.substr(0, space);
  std::string_view rest = text.substr(space + 1);
  const size_t end = rest.find(' ');
  f.type = rest.substr(0, end);
  if (f.type.empty() || f.type.size() > kMaxTypeChars) return std::nullopt;
  // A trailing space gives a present but empty body: "n invoke " has body "", "n hello" has none.
  if (end != std::string_view::npos) f.body = rest.substr(end + 1);
  return f;
}

}  // namespace

BridgeSession::BridgeSession(TokenSource tokens)
    : tokens_(tokens ? std::move(tokens) : TokenSource(random_token)) {}

void BridgeSession::new_document(std::string url) {
  ++document_;
  url_ = std::move(url);
  nonce_.reset();
  // Each document reports at most one Oversized; later oversized messages are dropped silently.
  oversized_seen_ = false;
  listeners_.clear();
  blobs_.clear();
}

void BridgeSession::set_url(std::string url) {
  std::string origin = net::origin_of(url);
  // Only a same-origin change is taken; a URL with another or an empty origin leaves url_
  // unchanged.
  if (!origin.empty() && origin == net::origin_of(url_)) url_ = std::move(url);
}

std::string BridgeSession::origin() const { return net::origin_of(url_); }

Admission BridgeSession::admit(size_t length, std::string_view head) {
  if (length > kMaxPageMessageChars)
    return std::exchange(oversized_seen_, true) ? Admission::Drop : Admission::Oversized;
  // Only the head is split here, so a long message is judged before it is read whole.
  auto f = split_message(head.substr(0, kMessageHeadChars));
  if (!f) return Admission::Drop;
  // A hello is read only while no nonce is bound and only without a body, the one shape receive
  // can bind.
  if (f->type == "hello") return nonce_ || f->body ? Admission::Drop : Admission::Read;
  return nonce_ && f->nonce == *nonce_ && f->type == "invoke" ? Admission::Read : Admission::Drop;
}

std::optional<BridgeCall> BridgeSession::receive(std::string_view text) {
  auto f = split_message(text);
  if (!f) return std::nullopt;

  if (f->type == "hello") {
    // Only the bridge's own first message of the document binds; a frame
    // that announces itself later is not believed.
    if (!nonce_ && !f->body && is_nonce(f->nonce)) nonce_ = std::string(f->nonce);
    return std::nullopt;
  }
  // The body is parsed only for this document's nonce.
  if (!nonce_ || f->nonce != *nonce_ || f->type != "invoke" || !f->body) return std::nullopt;

  Json msg = net::parse_json<Json>(*f->body);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  // The id must be an unsigned number and the command a non-empty string, or the whole call is
  // ignored.
  if (id == msg.end() || !id->is_number_unsigned() || cmd == msg.end() || !cmd->is_string() ||
      cmd->get_ref<const std::string&>().empty())
    return std::nullopt;

  BridgeCall call;
  call.document = document_;
  call.id = id->get<uint64_t>();
  call.command = cmd->get<std::string>();
  // "raw" wins over "args"; it must be valid base64 text, and its bytes become a binary Json with
  // raw_payload set.
  if (auto raw = msg.find("raw"); raw != msg.end()) {
    if (!raw->is_string()) return std::nullopt;
    auto bytes = base64_decode(raw->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    call.args = Json::binary(std::move(*bytes));
    call.raw_payload = true;
  } else if (auto args = msg.find("args"); args != msg.end()) {
    call.args = std::move(*args);
  }
  return call;
}

uint64_t BridgeSession::add_listener(const std::string& event) {
  // next_listener_ survives new_document, so ids are never reused across documents.
  uint64_t id = next_listener_++;
  listeners_.emplace(event, id);
  return id;
}

bool BridgeSession::remove_listener(const std::string& event, uint64_t id) {
  auto [first, last] = listeners_.equal_range(event);
  // Only the first entry with this id under the event is removed.
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<uint64_t> BridgeSession::listeners_for(const std::string& event) const {
  std::vector<uint64_t> ids;
  auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last; ++it) ids.push_back(it->second);
  return ids;
}

std::optional<std::string> BridgeSession::answer_script(uint64_t document, uint64_t id,
                                                        IpcAnswer answer, Clock::time_point now) {
  // Also the guard script_for needs, since it reads the nonce unchecked.
  if (document != document_ || !nonce_) return std::nullopt;
  Json msg = {{"t", "answer"}, {"id", id}, {"ok", answer.ok}};
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&answer.value)) {
    drop_expired(now);
    std::string token = tokens_();
    // Expired blobs are dropped first; this one lives until now + kBlobLifetime and the page gets
    // a URL instead of the bytes.
    blobs_[token] = Blob{std::move(*bytes), now + kBlobLifetime};
    msg["blob"] = kBlobUrlPrefix + token;
  } else {
    msg["value"] = std::move(std::get<Json>(answer.value));
  }
  return script_for(std::move(msg));
}

std::optional<std::string> BridgeSession::event_script(const std::string& event,
                                                       const Json& payload) const {
  auto ids = listeners_for(event);
  if (ids.empty() || !nonce_) return std::nullopt;
  return script_for(Json{{"t", "event"}, {"event", event}, {"ids", ids}, {"payload", payload}});
}

std::string BridgeSession::script_for(Json message) const {
  // The nonce tells the bridge the message is meant for its document, in
  // case a new document has replaced it by the time the script runs.
  message["n"] = *nonce_;
  // The trailing "void 0;" leaves the script with no result value.
  return std::string(kReceiveFunction) + "(" + script_json(message) + ");void 0;";
}

std::optional<std::vector<uint8_t>> BridgeSession::take_blob(std::string_view token,
                                                            Clock::time_point now) {
  drop_expired(now);
  auto it = blobs_.find(token);
  // take_blob erases the entry, so a token serves once; a blob expiring exactly at `now` is
  // already gone.
  if (it == blobs_.end()) return std::nullopt;
  auto bytes = std::move(it->second.bytes);
  blobs_.erase(it);
  return bytes;
}

void BridgeSession::drop_expired(Clock::time_point now) {
  std::erase_if(blobs_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::string script_json(const Json& value) {
  // Compact output without ASCII escaping; invalid UTF-8 is replaced rather than throwing.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script grammars; write them escaped.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Any run of trailing "=" is ignored. A single leftover character cannot hold a byte, so it
  // fails.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each 8 collected bits emit a byte: "TWE" gives 18 bits, two bytes, and the last 2 bits are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string random_token() { return random_hex(16); }

}  // namespace qlm::platform
