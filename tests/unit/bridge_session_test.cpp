/*
 * Tests a bridge session that sits between one page and the application. The session binds to the
 * first well-formed hello nonce of the current document. It turns "nonce type json" messages from
 * that nonce into calls, and uses admit to judge, from a message's head and total size alone,
 * whether it is read at all. It wraps answers and events in a delivery script that calls
 * kReceiveFunction, and hands bytes over as single-use, expiring blob tokens. new_document drops
 * the binding, blobs and listeners, so every test starts from the fixture's fresh document.
 */
#include "platform/bridge_session.h"

#include <gtest/gtest.h>

namespace qlm::platform {
namespace {

// Both nonces are 32 lowercase hexadecimal characters, the shape a hello must have. kOther plays a
// second frame, or the page of a later document.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// The wire form is the nonce, one space, then the message type; a hello carries no body.
std::string hello(const std::string& nonce) { return nonce + " hello"; }

// The id and cmd keys are always written, but args only when it is not null, so a call can arrive
// with no args key at all.
std::string invoke(const std::string& nonce, uint64_t id, const std::string& cmd,
                   Json args = nullptr) {
  Json m = {{"id", id}, {"cmd", cmd}};
  if (!args.is_null()) m["args"] = std::move(args);
  return nonce + " invoke " + m.dump();
}

// The message object inside a delivery script.
Json delivered(const std::string& script) {
  // A delivery script must be exactly the receive function's name, "(", one JSON value, then
  // ");void 0;". Cutting both ends off leaves the JSON that the tests parse.
  const std::string head = std::string(kReceiveFunction) + "(";
  const std::string tail = ");void 0;";
  // rfind with a start position of 0 only matches at the front, so this checks for a prefix.
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  return Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
}

class BridgeSessionTest : public ::testing::Test {
 protected:
  // Blob tokens come from this counter starting at 0, so the first blob is "token1", the second
  // "token2", and so on; the blob tests rely on this order.
  BridgeSessionTest() : session([this] { return "token" + std::to_string(++tokens); }) {
    // The session needs a document and its origin before a hello can bind it.
    session.new_document("qlm://localhost/index.html");
  }
  // Fixed once, so blob expiry is measured against the times each test passes in and not the wall
  // clock.
  BridgeSession::Clock::time_point now = BridgeSession::Clock::now();
  int tokens = 0;
  BridgeSession session;
};

TEST_F(BridgeSessionTest, FirstHelloBindsAndOnlyItsNonceCanCall) {
  // A call before any hello is dropped, not queued for later.
  EXPECT_FALSE(session.receive(invoke(kNonce, 1, "early")));  // before any hello
  // A hello binds the session but never yields a call itself.
  EXPECT_FALSE(session.receive(hello(kNonce)));
  EXPECT_TRUE(session.bound());

  auto call = session.receive(invoke(kNonce, 7, "echo", Json{{"a", 1}}));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "echo");
  EXPECT_EQ(call->args, (Json{{"a", 1}}));
  EXPECT_FALSE(call->raw_payload);
  // Each call records the document it came from, so answer_script can later refuse answers meant
  // for a replaced document.
  EXPECT_EQ(call->document, session.document());

  // A frame announcing itself later is ignored, and so are its calls.
  EXPECT_FALSE(session.receive(hello(kOther)));
  // Once bound, the session answers to no other nonce, whether it says hello or invokes.
  EXPECT_FALSE(session.receive(invoke(kOther, 8, "evil")));
  EXPECT_TRUE(session.receive(invoke(kNonce, 9, "still-fine")));
}

TEST_F(BridgeSessionTest, MissingArgsAreNull) {
  session.receive(hello(kNonce));
  auto call = session.receive(invoke(kNonce, 1, "plain"));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->args.is_null());
}

TEST_F(BridgeSessionTest, HelloWithAWeakNonceDoesNotBind) {
  // The refused nonces are empty, too short, uppercase, containing a letter outside hex, and 129
  // characters long.
  for (const std::string& bad : {std::string(""), std::string("abc"), std::string(31, 'a'),
                                 std::string(32, 'A'), std::string(31, 'a') + "g",
                                 std::string(129, 'a')}) {
    // A refused hello leaves the session unbound, so a later good hello can still bind it.
    session.receive(hello(bad));
    EXPECT_FALSE(session.bound()) << bad;
  }
  session.receive(hello(kNonce));
  EXPECT_TRUE(session.bound());
}

TEST_F(BridgeSessionTest, MalformedMessagesAreDropped) {
  session.receive(hello(kNonce));
  const std::string call = kNonce + " invoke ";
  // The head must be the nonce, exactly one space, a known type, one space and a JSON object. The
  // id must be a non-negative integer, cmd a non-empty string, and raw, when present, a base64
  // string. The whole message as a JSON object is refused too, as are args nested 600 deep.
  const std::vector<std::string> bad = {
      call + "not json",
      call + "[1,2]",
      R"(invoke {"id":1,"cmd":"x"})",                                         // no nonce
      R"( invoke {"id":1,"cmd":"x"})",
      kNonce + R"( {"id":1,"cmd":"x"})",                                      // no type
      kNonce + R"(  {"id":1,"cmd":"x"})",
      kNonce + " invoke",                                                     // no body
      call + R"({"cmd":"x"})",                                                // no id
      call + R"({"id":-1,"cmd":"x"})",
      call + R"({"id":1.5,"cmd":"x"})",
      call + R"({"id":"1","cmd":"x"})",
      call + R"({"id":1,"cmd":""})",
      call + R"({"id":1,"cmd":5})",
      call + R"({"id":1,"cmd":"x","raw":"**"})",
      call + R"({"id":1,"cmd":"x","raw":7})",
      kNonce + R"( answer {"id":1,"cmd":"x"})",
      R"(5 invoke {"id":1,"cmd":"x"})",
      // The whole message as JSON, nonce and type inside.
      R"({"n":")" + kNonce + R"(","t":"invoke","id":1,"cmd":"x"})",
      // Arguments nested past the limit: the page's call never reaches a command.
      call + R"({"id":1,"cmd":"x","args":)" + std::string(600, '[') + std::string(600, ']') + "}",
  };
  // Each of these is dropped without becoming a call.
  for (const auto& text : bad) EXPECT_FALSE(session.receive(text)) << text;
}

// The head alone decides whether the rest of a message is read at all.
TEST_F(BridgeSessionTest, OnlyThisDocumentsCallsAreReadWhole) {
  const std::string body = R"( {"id":1,"cmd":"x"})";
  // admit takes the message's full length apart from the text it looks at, so a caller can pass
  // just the first characters of a large message.
  auto admit = [&](const std::string& text) { return session.admit(text.size(), text); };
  // Before binding, only a bare hello is read; a hello with a body, or any invoke, is dropped.
  EXPECT_EQ(admit(hello(kNonce) + body), Admission::Drop);  // a hello has no body
  EXPECT_EQ(admit(invoke(kNonce, 1, "early")), Admission::Drop);
  // admit only judges; binding happens in receive.
  EXPECT_EQ(admit(hello(kNonce)), Admission::Read);
  session.receive(hello(kNonce));

  struct Case {
    std::string text;
    Admission expected;
  };
  // Once bound, only invokes from the bound nonce are read. Even a repeated hello from that nonce
  // is dropped.
  const std::vector<Case> cases = {
      {invoke(kNonce, 1, "echo"), Admission::Read},
      {invoke(kOther, 1, "echo"), Admission::Drop},
      {hello(kOther), Admission::Drop},
      {hello(kNonce), Admission::Drop},
      {kNonce + " answer" + body, Admission::Drop},
      {kNonce + "invoke" + body, Admission::Drop},
      {"not a message", Admission::Drop},
      {"", Admission::Drop},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(c.text), c.expected) << c.text;

  // Only the head is looked at: a long call is judged by its first characters.
  const std::string head = invoke(kNonce, 2, "upload", std::string(400, 'a')).substr(0, kMessageHeadChars);
  EXPECT_EQ(session.admit(kMaxPageMessageChars, head), Admission::Read);
  // The same head with kOther, which has the same length, written over the nonce is dropped.
  EXPECT_EQ(session.admit(kMaxPageMessageChars, kOther + head.substr(kOther.size())), Admission::Drop);
}

TEST_F(BridgeSessionTest, OversizedMessagesAreDroppedAndToldOncePerDocument) {
  session.receive(hello(kNonce));
  const std::string head = invoke(kNonce, 1, "x");
  // The first message over the cap in a document gives Oversized, so the page can be told once.
  // Later ones are dropped silently, however large. A message exactly at the cap is still read.
  EXPECT_EQ(session.admit(kMaxPageMessageChars + 1, head), Admission::Oversized);
  EXPECT_EQ(session.admit(kMaxPageMessageChars + 1, head), Admission::Drop);
  EXPECT_EQ(session.admit(50'000'000, head), Admission::Drop);
  EXPECT_EQ(session.admit(kMaxPageMessageChars, head), Admission::Read);
  // A new document resets the once-per-document flag. Oversized comes even for a hello of an
  // unbound nonce, so size is judged before the head.
  session.new_document("qlm://localhost/index.html");
  EXPECT_EQ(session.admit(kMaxPageMessageChars + 1, hello(kOther)), Admission::Oversized);
}

// The cap leaves room for the largest call a page makes: the largest raw
// payload, base64, in a call of the bridge's framing.
TEST_F(BridgeSessionTest, TheLargestRawCallIsStillRead) {
  session.receive(hello(kNonce));
  // The widest call head: the largest integer a double holds exactly as the id, and the longest
  // command name.
  const std::string head = kNonce + R"( invoke {"id":9007199254740991,"cmd":"reference_upload_image","raw":")";
  // n bytes take ceil(n/3)*4 base64 characters; for example, n = 4 gives (4+2)/3*4 = 8. The extra
  // 2 covers the closing quote and brace.
  const size_t base64 = (kMaxRawPayloadBytes + 2) / 3 * 4;
  EXPECT_EQ(session.admit(head.size() + base64 + 2, head), Admission::Read);
}

TEST_F(BridgeSessionTest, RawPayloadArrivesAsBinary) {
  session.receive(hello(kNonce));
  Json m = {{"id", 3}, {"cmd", "upload"}, {"raw", "AAEC/w=="}};
  auto call = session.receive(kNonce + " invoke " + m.dump());
  ASSERT_TRUE(call);
  // With raw present, args holds the decoded bytes as a binary value instead of JSON, and
  // raw_payload is set.
  EXPECT_TRUE(call->raw_payload);
  ASSERT_TRUE(call->args.is_binary());
  EXPECT_EQ(call->args.get_binary(), (std::vector<uint8_t>{0, 1, 2, 255}));
}

TEST_F(BridgeSessionTest, NewDocumentForgetsTheOldOne) {
  session.receive(hello(kNonce));
  auto call = session.receive(invoke(kNonce, 1, "slow"));
  ASSERT_TRUE(call);
  session.add_listener("core://state");
  // An answer made of bytes stores a blob; the script carries only its token.
  ASSERT_TRUE(session.answer_script(call->document, 2, IpcAnswer::bytes({1, 2, 3}), now));
  ASSERT_EQ(session.blob_count(), 1u);

  // The new document's URL replaces the old one, and its binding, blobs and listeners are all
  // dropped.
  session.new_document("https://app.example.com/");
  EXPECT_EQ(session.url(), "https://app.example.com/");
  EXPECT_FALSE(session.bound());
  EXPECT_EQ(session.blob_count(), 0u);
  EXPECT_TRUE(session.listeners_for("core://state").empty());
  // The old document's nonce no longer calls, even before the new hello...
  EXPECT_FALSE(session.receive(invoke(kNonce, 2, "stale")));
  session.receive(hello(kOther));
  // ...nor after it; and the answer to its pending call is dropped.
  EXPECT_FALSE(session.receive(invoke(kNonce, 3, "stale")));
  // The call's document no longer matches, so its answer yields no script.
  EXPECT_FALSE(session.answer_script(call->document, call->id, IpcAnswer::success("late"), now));
  EXPECT_TRUE(session.receive(invoke(kOther, 4, "fresh")));
}

TEST_F(BridgeSessionTest, UrlFollowsOnlyChangesWithinTheOrigin) {
  // A same-origin change, such as a history-API fragment, updates the URL.
  session.set_url("qlm://localhost/index.html#/tasks");  // history API, fragment
  EXPECT_EQ(session.url(), "qlm://localhost/index.html#/tasks");
  // A native load shows its address early; the old document stays in charge.
  session.set_url("https://app.example.com/dashboard");
  EXPECT_EQ(session.url(), "qlm://localhost/index.html#/tasks");
  session.set_url("about:blank");
  EXPECT_EQ(session.url(), "qlm://localhost/index.html#/tasks");
  session.new_document("https://app.example.com/dashboard");
  EXPECT_EQ(session.origin(), "https://app.example.com");
  // An explicit :443 counts as the same origin as the bare https origin.
  session.set_url("https://app.example.com:443/tasks/1");
  EXPECT_EQ(session.url(), "https://app.example.com:443/tasks/1");
  session.set_url("https://evil.example.com/");
  EXPECT_EQ(session.url(), "https://app.example.com:443/tasks/1");
}

TEST_F(BridgeSessionTest, AnswersCarryTheNonceAndSafeJson) {
  session.receive(hello(kNonce));
  auto call = session.receive(invoke(kNonce, 5, "echo"));
  ASSERT_TRUE(call);
  // U+2028 and U+2029 are line terminators in older JavaScript string literals; "</script>",
  // quotes and a backslash are included as well. The script must carry none of the two raw
  // separators, and the value must still parse back unchanged.
  const std::string tricky = "a\u2028b\u2029c</script>\"'\\";
  auto script = session.answer_script(call->document, call->id, IpcAnswer::success(Json{{"s", tricky}}), now);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->find("\u2028"), std::string::npos);
  EXPECT_EQ(script->find("\u2029"), std::string::npos);
  Json msg = delivered(*script);
  EXPECT_EQ(msg["n"], kNonce);
  EXPECT_EQ(msg["t"], "answer");
  EXPECT_EQ(msg["id"], 5);
  EXPECT_EQ(msg["ok"], true);
  EXPECT_EQ(msg["value"]["s"], tricky);

  // An id that no received call used still gets a failure script here.
  auto err = session.answer_script(call->document, 6, IpcAnswer::failure(Json{{"code", "forbidden"}}), now);
  ASSERT_TRUE(err);
  EXPECT_EQ(delivered(*err)["ok"], false);
  EXPECT_EQ(delivered(*err)["value"]["code"], "forbidden");
}

TEST_F(BridgeSessionTest, InvalidUtf8InAnAnswerDoesNotThrow) {
  session.receive(hello(kNonce));
  std::optional<std::string> script;
  // Bytes that are not valid UTF-8 still produce a script, and the value arrives as a string.
  EXPECT_NO_THROW(script = session.answer_script(session.document(), 1,
                                                 IpcAnswer::success(std::string("bad \xFF byte")), now));
  ASSERT_TRUE(script);
  EXPECT_TRUE(delivered(*script)["value"].is_string());
}

TEST_F(BridgeSessionTest, BytesTravelAsASingleUseToken) {
  session.receive(hello(kNonce));
  // With 3 MiB of bytes and a script under 300 characters, the bytes can only travel by blob
  // token.
  std::vector<uint8_t> big(3 * 1024 * 1024, 0x5a);
  auto script = session.answer_script(session.document(), 9, IpcAnswer::bytes(big), now);
  ASSERT_TRUE(script);
  EXPECT_LT(script->size(), 300u);  // the bytes themselves are not in the script
  Json msg = delivered(*script);
  EXPECT_EQ(msg["blob"], std::string(kBlobUrlPrefix) + "token1");
  EXPECT_FALSE(msg.contains("value"));

  // An unknown token is refused, and the refusal does not use up token1.
  EXPECT_FALSE(session.take_blob("token2", now));
  auto bytes = session.take_blob("token1", now + std::chrono::seconds(1));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, big);
  // A taken blob is removed, so a second take fails.
  EXPECT_FALSE(session.take_blob("token1", now));  // once only
}

TEST_F(BridgeSessionTest, UnfetchedBytesExpire) {
  session.receive(hello(kNonce));
  ASSERT_TRUE(session.answer_script(session.document(), 1, IpcAnswer::bytes({1}), now));
  // The second blob is issued half a lifetime after the first.
  ASSERT_TRUE(session.answer_script(session.document(), 2, IpcAnswer::bytes({2}), now + kBlobLifetime / 2));
  // At exactly one lifetime the first blob has expired, while the second, only half a lifetime
  // old, is still taken. Afterwards the count is 0, so the expired blob was removed as well as the
  // taken one.
  EXPECT_FALSE(session.take_blob("token1", now + kBlobLifetime));
  EXPECT_TRUE(session.take_blob("token2", now + kBlobLifetime));
  EXPECT_EQ(session.blob_count(), 0u);
}

TEST_F(BridgeSessionTest, EventsReachOnlyListenersOfThatEvent) {
  // With no listeners yet there is nothing to deliver.
  EXPECT_FALSE(session.event_script("a", 1));
  session.receive(hello(kNonce));
  // Each listener gets its own id. An event's message lists the ids of that event's listeners in
  // the order they were added.
  uint64_t a1 = session.add_listener("a");
  uint64_t b1 = session.add_listener("b");
  uint64_t a2 = session.add_listener("a");
  EXPECT_NE(a1, a2);

  auto script = session.event_script("a", Json{{"x", 1}});
  ASSERT_TRUE(script);
  Json msg = delivered(*script);
  EXPECT_EQ(msg["t"], "event");
  EXPECT_EQ(msg["event"], "a");
  EXPECT_EQ(msg["ids"], (Json{a1, a2}));
  EXPECT_EQ(msg["payload"], (Json{{"x", 1}}));
  EXPECT_FALSE(session.event_script("c", 1));

  // Removal needs both the event and the id to match.
  EXPECT_FALSE(session.remove_listener("a", b1));  // id of another event
  EXPECT_TRUE(session.remove_listener("a", a1));
  EXPECT_FALSE(session.remove_listener("a", a1));
  EXPECT_EQ(delivered(*session.event_script("a", 1))["ids"], (Json{a2}));
  EXPECT_TRUE(session.remove_listener("a", a2));
  // Once an event has no listeners left, it yields no script.
  EXPECT_FALSE(session.event_script("a", 1));
}

// Padding is handled. A length that is not a multiple of 4, or a character outside the standard
// alphabet such as '-', gives no value.
TEST(BridgeHelpers, Base64Decode) {
  EXPECT_EQ(base64_decode(""), std::vector<uint8_t>{});
  EXPECT_EQ(base64_decode("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(base64_decode("TWE="), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(base64_decode("TQ=="), (std::vector<uint8_t>{'M'}));
  EXPECT_FALSE(base64_decode("T"));
  EXPECT_FALSE(base64_decode("TW-u"));
}

// Tokens have the same shape as a nonce that a hello accepts: 32 lowercase hexadecimal characters.
TEST(BridgeHelpers, RandomTokensAreLongAndFresh) {
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qlm::platform
