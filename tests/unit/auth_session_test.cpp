// The stored session and the access tokens: the strict reading of the
// stored text, the cache's states over a secret store that may not answer
// yet, the 3300 s rule, how a web-session failure is judged, and refreshes
// racing sign-out and sign-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "auth/tokens.h"
#include "auth_fakes.h"
#include "platform/fake/fake_secret_store.h"

namespace qlm::auth {
namespace {

using namespace std::chrono_literals;
using platform::FakeSecretStore;
using Time = std::chrono::steady_clock::time_point;

// Covers the stored-session text format, SessionStore's cache over a fake secret store and a fake
// clock, and SessionTokens' refreshes, web-session error mapping and races. The store caches the
// first definite answer (a session, no item, or text it cannot read) but asks again while the
// keyring cannot answer, and it stops waiting after a clock-measured interval. Saves go to the
// cache first, and a write the keyring missed is retried by flush or by the next load.
// SessionTokens reads the store, caches an access token for under 3300 seconds, rotates the stored
// refresh token through the fake API, and must not undo a sign-out or sign-in made while a refresh
// is out. The threaded tests hold the fake refresh in flight with a Gate while the other thread
// acts.
TEST(StoredSessionText, StrictReading) {
  // Blanks around the object and unknown keys are accepted, and the array form is exactly
  // [refresh, session]. Any repeated key refuses the text, even an unrelated one, as do trailing
  // text or a second value, wrong types, a missing refresh_token, a three-element or empty array,
  // empty text and null.
  const std::pair<const char*, std::optional<StoredSession>> cases[] = {
      {R"({"refresh_token":"r","session_id":"s"})", StoredSession{"r", "s"}},
      {R"({"refresh_token":"r"})", StoredSession{"r", std::nullopt}},
      {R"({"refresh_token":"r","session_id":null})", StoredSession{"r", std::nullopt}},
      {" \n {\"refresh_token\":\"r\"}\t ", StoredSession{"r", std::nullopt}},
      {R"({"refresh_token":"r","other":{"x":[1]}})", StoredSession{"r", std::nullopt}},
      {R"(["r","s"])", StoredSession{"r", "s"}},
      {R"(["r",null])", StoredSession{"r", std::nullopt}},
      {R"({"session_id":"s"})", std::nullopt},
      {R"({"refresh_token":"r","refresh_token":"r2"})", std::nullopt},
      {R"({"refresh_token":"r","x":1,"x":2})", std::nullopt},
      {R"({"refresh_token":"r"} x)", std::nullopt},
      {R"({"refresh_token":"r"}{})", std::nullopt},
      {R"({"refresh_token":5})", std::nullopt},
      {R"({"refresh_token":"r","session_id":7})", std::nullopt},
      {R"(["r","s","t"])", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_session(text), want) << text;
  // session_id is always written, as null when absent, after refresh_token.
  EXPECT_EQ(serialize_session({"r", std::nullopt}), R"({"refresh_token":"r","session_id":null})");
  EXPECT_EQ(serialize_session({"r", "s"}), R"({"refresh_token":"r","session_id":"s"})");
  // A quote and a backslash survive the round trip, so serialize_session must escape them.
  EXPECT_EQ(parse_session(serialize_session({"r\"\\", "s"})), (StoredSession{"r\"\\", "s"}));
}

// A fake clock for the token cache and the keyring's wait.
struct FakeClock {
  // Starts at 1000 seconds. It is atomic because the refresher thread reads it while the test
  // thread may advance it.
  std::atomic<int64_t> seconds{1000};
  // The clock captures this, so the FakeClock must outlive every store or token cache built with
  // it.
  Clock clock() {
    return [this] { return Time(std::chrono::seconds(seconds.load())); };
  }
};

TEST(SessionStoreCache, DefiniteAnswersAreCachedAndUnreadableOnesRetried) {
  FakeSecretStore secrets;
  FakeClock time;
  SessionStore store(secrets, time.clock());
  using State = LoadedSession::State;
  EXPECT_EQ(store.peek(), SessionStore::Known::Unknown);

  // The Secret Service is not on the bus yet: not "no session", asked again.
  secrets.fail_next_reads(2);
  // A failed read gives Unavailable and caches nothing, so peek still reports Unknown and the next
  // load reads again.
  EXPECT_EQ(store.load().state, State::Unavailable);
  EXPECT_EQ(store.peek(), SessionStore::Known::Unknown);
  EXPECT_EQ(store.load().state, State::Unavailable);
  secrets.put(kSessionKey, R"({"refresh_token":"r"})");
  auto loaded = store.load();
  EXPECT_EQ(loaded.state, State::Session);
  EXPECT_EQ(loaded.session, (StoredSession{"r", std::nullopt}));
  // Two failed reads and one successful read.
  EXPECT_EQ(secrets.reads(), 3);
  // Read once: later loads come from the cache.
  EXPECT_EQ(store.load().state, State::Session);
  EXPECT_EQ(secrets.reads(), 3);
  EXPECT_EQ(store.peek(), SessionStore::Known::Session);
}

TEST(SessionStoreCache, NoItemAndUnreadableTextAreDefinite) {
  for (const char* stored : {"", "{\"session_id\":\"s\"}"}) {
    FakeSecretStore secrets;
    // The first entry is never put, so that case reads a store with no item. The second stores
    // text with no refresh_token.
    if (*stored) secrets.put(kSessionKey, stored);
    SessionStore store(secrets);
    EXPECT_EQ(store.load().state, LoadedSession::State::None) << stored;
    EXPECT_EQ(store.load().state, LoadedSession::State::None);
    // Both outcomes are definite, so the second load is answered from the cache.
    EXPECT_EQ(secrets.reads(), 1) << stored;
    EXPECT_EQ(store.peek(), SessionStore::Known::None);
  }
}

TEST(SessionStoreCache, LockedKeyringAsksToUnlockOncePerRun) {
  FakeSecretStore secrets;
  FakeClock time;
  secrets.put(kSessionKey, R"({"refresh_token":"r"})");
  secrets.set_locked(true);
  SessionStore store(secrets, time.clock());
  // The user dismissed the unlock prompt: later reads do not prompt again.
  EXPECT_EQ(store.load().state, LoadedSession::State::Unavailable);
  EXPECT_EQ(store.load().state, LoadedSession::State::Unavailable);
  // Only the first read of the locked keyring prompts. The second load still reads, but without a
  // prompt.
  EXPECT_EQ(secrets.prompted_reads(), 1);
  // Unlocked elsewhere meanwhile: found at the next use.
  secrets.set_locked(false);
  EXPECT_EQ(store.load().state, LoadedSession::State::Session);
}

TEST(SessionStoreCache, AKeyringThatCannotTellIsWaitedForOnlyAShortWhile) {
  using State = LoadedSession::State;
  struct Case {
    const char* name;
    bool absent;
    int64_t wait;  // seconds of "cannot tell" before the run goes on without
    Unread why;
  };
  // An absent keyring is given up on at the first load. A locked one is given 10 seconds.
  const Case cases[] = {
      {"no Secret Service at all", true, 0, Unread::NoKeyring},
      {"locked, prompt dismissed", false, 10, Unread::Locked},
  };
  for (const auto& c : cases) {
    FakeSecretStore secrets;
    FakeClock time;
    secrets.put(kSessionKey, R"({"refresh_token":"r"})");
    secrets.set_absent(c.absent);
    secrets.set_locked(!c.absent);
    SessionStore store(secrets, time.clock());
    // Starting at 1000, loads at 1000 and 1009 stay Unavailable. The load at 1010 decides None
    // with reason Locked.
    if (c.wait > 0) {
      EXPECT_EQ(store.load().state, State::Unavailable) << c.name;
      time.seconds += c.wait - 1;
      EXPECT_EQ(store.load().state, State::Unavailable) << c.name;
      time.seconds += 1;
    }
    const LoadedSession loaded = store.load();
    EXPECT_EQ(loaded.state, State::None) << c.name;
    EXPECT_EQ(loaded.unread, c.why) << c.name;
    // Decided for this run: no more reads at each use.
    const int reads = secrets.reads();
    EXPECT_EQ(store.load().state, State::None) << c.name;
    EXPECT_EQ(secrets.reads(), reads) << c.name;
    // Signing in then works from the cache although the write fails.
    EXPECT_TRUE(store.save({"r2", "s2"}).error) << c.name;
    EXPECT_EQ(store.load().session, (StoredSession{"r2", "s2"})) << c.name;
    EXPECT_EQ(store.load().unread, Unread::No) << c.name;
  }
}

TEST(SessionStoreCache, WhatTheKeyringMissedIsWrittenWhenItAnswers) {
  using F = SessionStore::Flushed;
  FakeSecretStore secrets;
  FakeClock time;
  secrets.set_absent(true);
  SessionStore store(secrets, time.clock());
  ASSERT_EQ(store.load().unread, Unread::NoKeyring);
  EXPECT_TRUE(store.save({"r1", "s1"}).error);
  // Only the newest session is kept as the pending write.
  EXPECT_TRUE(store.save({"r2", "s1"}).error);  // a refresh rotated it meanwhile
  EXPECT_TRUE(store.behind());
  EXPECT_EQ(store.flush(), F::Behind);
  // The keyring comes: the newest session goes in, once.
  secrets.set_absent(false);
  // Once the keyring answers, flush writes r2, and a later flush finds nothing left to write.
  EXPECT_EQ(store.flush(), F::Written);
  EXPECT_EQ(secrets.stored(kSessionKey), serialize_session({"r2", "s1"}));
  EXPECT_FALSE(store.behind());
  EXPECT_EQ(store.flush(), F::Nothing);

  // Locked while signed in: the next use writes it once unlocked.
  secrets.set_locked(true);
  EXPECT_TRUE(store.save({"r3", "s1"}).error);
  secrets.set_locked(false);
  // A plain load also performs the pending write once the keyring is unlocked.
  EXPECT_EQ(store.load().session, (StoredSession{"r3", "s1"}));
  EXPECT_EQ(secrets.stored(kSessionKey), serialize_session({"r3", "s1"}));

  // A sign-out while the keyring is away replaces the pending write: the
  // session must not come back at the next start.
  secrets.set_locked(true);
  EXPECT_TRUE(store.save({"r4", "s1"}).error);
  // remove replaces the pending r4 write with a pending removal, so the flush deletes the item.
  store.remove();
  secrets.set_locked(false);
  EXPECT_EQ(store.flush(), F::Written);
  EXPECT_FALSE(secrets.stored(kSessionKey));
  EXPECT_EQ(store.load().state, LoadedSession::State::None);
}

TEST(SessionStoreCache, AKeyringThatCouldNotBeReadIsReadWhenItAnswers) {
  using F = SessionStore::Flushed;
  for (bool signed_in_meanwhile : {false, true}) {
    FakeSecretStore secrets;
    FakeClock time;
    secrets.put(kSessionKey, R"({"refresh_token":"stored"})");
    secrets.set_absent(true);
    SessionStore store(secrets, time.clock());
    ASSERT_EQ(store.load().state, LoadedSession::State::None);
    // The generation is recorded so the found branch can check that reading the keyring's session
    // counts as a change.
    const uint64_t before = store.generation();
    if (signed_in_meanwhile) store.save({"new", std::nullopt});
    secrets.set_absent(false);
    // With a pending save, flush writes it and never reads the older stored text. With nothing
    // pending, it reads the keyring and reports Found.
    const F flushed = store.flush();
    if (signed_in_meanwhile) {
      // The sign-in of this run wins over what the keyring held.
      EXPECT_EQ(flushed, F::Written);
      EXPECT_EQ(store.load().session, (StoredSession{"new", std::nullopt}));
      EXPECT_EQ(secrets.stored(kSessionKey), serialize_session({"new", std::nullopt}));
    } else {
      EXPECT_EQ(flushed, F::Found);
      EXPECT_EQ(store.load().session, (StoredSession{"stored", std::nullopt}));
      EXPECT_GT(store.generation(), before);
    }
  }
}

TEST(SessionStoreCache, SaveCachesFirstAndRemoveCachesNone) {
  FakeSecretStore secrets;
  SessionStore store(secrets);
  secrets.set_locked(true);
  // With the keyring locked, saved is still true while error carries the store's message, because
  // the cache was updated before the write.
  SaveResult saved = store.save({"r2", "s2"});
  EXPECT_TRUE(saved.saved);
  EXPECT_EQ(saved.error, "钥匙串已锁定");
  // The rest of the run sees the new session although the write failed.
  EXPECT_EQ(store.load().session, (StoredSession{"r2", "s2"}));
  // The save made the cache definite, so the load never reads the keyring.
  EXPECT_EQ(secrets.reads(), 0);

  secrets.set_locked(false);
  EXPECT_FALSE(store.save({"r3", std::nullopt}).error);
  EXPECT_EQ(secrets.stored(kSessionKey), R"({"refresh_token":"r3","session_id":null})");
  const uint64_t before = store.generation();
  // remove deletes the item, caches None and advances the generation.
  store.remove();
  EXPECT_EQ(store.load().state, LoadedSession::State::None);
  EXPECT_FALSE(secrets.stored(kSessionKey));
  EXPECT_GT(store.generation(), before);
  // A stale writer is refused.
  EXPECT_FALSE(store.save_if_current({"old", std::nullopt}, before).saved);
  // Both conditional calls compare against the generation from before remove and are refused, so
  // the removal stands.
  EXPECT_FALSE(store.remove_if_current(before));
  EXPECT_EQ(store.load().state, LoadedSession::State::None);
}

class Tokens_ : public ::testing::Test {
 protected:
  // Each fixture test stores its refresh token with session id s-1 unless told otherwise.
  void store_session(const std::string& refresh, std::optional<std::string> id = "s-1") {
    secrets.put(kSessionKey, serialize_session({refresh, std::move(id)}));
  }
  // Gives nullopt both when no item is stored and when the stored text cannot be parsed.
  std::optional<StoredSession> stored() {
    auto text = secrets.stored(kSessionKey);
    return text ? parse_session(*text) : std::nullopt;
  }

  FakeAuthApi api;
  FakeSecretStore secrets;
  FakeClock time;
  // Declared after api, secrets and time because members are built in declaration order and tokens
  // keeps references to all three.
  SessionTokens tokens{api, secrets, time.clock()};
};

// At 1000 the first call refreshes r1 and caches a1. At 4299, after 3299 seconds, a1 is still
// served without a refresh. At 4300 it has expired, so the next call refreshes with the rotated
// r2, gets a2 and stores r3 with the kept id s-1.
TEST_F(Tokens_, CachedTokenLivesFewerThan3300WholeSeconds) {
  store_session("r1");
  api.refreshes.answers = {make_tokens("a1", "r2"), make_tokens("a2", "r3")};
  EXPECT_EQ(std::get<std::string>(tokens.get_or_refresh_token(std::nullopt)), "a1");
  time.seconds += 3299;
  EXPECT_EQ(tokens.cached_access_token(), "a1");
  EXPECT_EQ(std::get<std::string>(tokens.get_or_refresh_token(std::nullopt)), "a1");
  EXPECT_EQ(api.refresh_count(), 1u);
  time.seconds += 1;
  EXPECT_FALSE(tokens.cached_access_token());
  EXPECT_EQ(std::get<std::string>(tokens.get_or_refresh_token(std::nullopt)), "a2");
  EXPECT_EQ(api.refreshed, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(stored(), (StoredSession{"r3", "s-1"}));
}

TEST_F(Tokens_, RefreshOutcomes) {
  struct Case {
    ApiResult<Tokens> answer;
    std::optional<AccessError> error;
    std::optional<StoredSession> left;
  };
  // Only a 401 with invalid_refresh_token signs out and deletes the stored session. A 400, a 503,
  // a bad response or a transport failure gives unavailable and leaves r1 stored. A success
  // without a session id keeps the old one.
  const Case cases[] = {
      {make_tokens("a", "r2", std::nullopt), std::nullopt, StoredSession{"r2", "s-old"}},  // keeps the session id
      {make_tokens("a", "r2", "s-new"), std::nullopt, StoredSession{"r2", "s-new"}},
      {ApiError::http(401, "invalid_refresh_token"), AccessError::signed_out(), std::nullopt},
      {ApiError::http(400), AccessError::unavailable(), StoredSession{"r1", "s-old"}},
      {ApiError::http(503), AccessError::unavailable(), StoredSession{"r1", "s-old"}},
      {ApiError::bad_response(), AccessError::unavailable(), StoredSession{"r1", "s-old"}},
      {ApiError::transport(), AccessError::unavailable(), StoredSession{"r1", "s-old"}},
  };
  for (const auto& c : cases) {
    FakeAuthApi api;
    FakeSecretStore secrets;
    secrets.put(kSessionKey, serialize_session({"r1", "s-old"}));
    // Each case uses its own api and store, built without a clock; the fixture's members are
    // unused here.
    SessionTokens t(api, secrets);
    api.refreshes.answers = {c.answer};
    auto r = t.get_or_refresh_token(std::nullopt);
    if (c.error) {
      EXPECT_EQ(std::get<AccessError>(r), *c.error);
    } else {
      EXPECT_EQ(std::get<std::string>(r), "a");
    }
    auto text = secrets.stored(kSessionKey);
    EXPECT_EQ(text ? parse_session(*text) : std::nullopt, c.left);
  }
}

TEST_F(Tokens_, NoSessionIsSignedOutAndAnUnreadableKeyringIsUnavailable) {
  // An empty keyring means signed out. A failed read means unavailable, and no refresh is sent in
  // that case.
  EXPECT_EQ(std::get<AccessError>(tokens.get_or_refresh_token(std::nullopt)), AccessError::signed_out());
  FakeAuthApi api2;
  FakeSecretStore secrets2;
  secrets2.fail_next_reads(1);
  SessionTokens t2(api2, secrets2);
  EXPECT_EQ(std::get<AccessError>(t2.get_or_refresh_token(std::nullopt)), AccessError::unavailable());
  EXPECT_EQ(api2.refresh_count(), 0u);
}

TEST_F(Tokens_, AFailedKeyringWriteStillCachesTheRefreshedToken) {
  store_session("r1");
  // Every keyring write fails from here on. The refresh must still succeed, log one line to stderr
  // and cache both the access token and the rotated r2.
  secrets.fail_writes("拒绝写入");
  api.refreshes.answers = {make_tokens("a1", "r2")};
  testing::internal::CaptureStderr();
  EXPECT_EQ(std::get<std::string>(tokens.get_or_refresh_token(std::nullopt)), "a1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[auth] 钥匙串写入失败\n");
  EXPECT_EQ(tokens.cached_access_token(), "a1");
  EXPECT_EQ(tokens.store.load().session, (StoredSession{"r2", "s-1"}));
}

TEST_F(Tokens_, WebSessionFailureMapping) {
  using W = ApiResult<WebSession>;
  WebSession ok;
  ok.enter_url = "https://app.quillmarsh.com/enter?t=1";
  struct Case {
    const char* name;
    std::vector<W> answers;                  // web-session answers in order
    std::vector<ApiResult<Tokens>> refresh;  // refresh answers in order
    std::optional<AccessError> error;
    bool session_kept;
    size_t refreshes;
  };
  // A session_revoked answer, as 403 or 400, signs out and removes the session. tenant_suspended
  // and a plain 403 give fixed messages and keep it. A 401 leads to one refresh and one retry with
  // the new token, and a second 401 signs out. A refused refresh signs out, while a refresh with
  // no answer stays unavailable. A 502, a bad answer or a 429 gives unavailable with no refresh.
  const Case cases[] = {
      {"success", {ok}, {}, std::nullopt, true, 0},
      {"no answer", {ApiError::transport()}, {}, AccessError::unavailable(), true, 0},
      {"revoked as 403", {ApiError::http(403, "session_revoked")}, {}, AccessError::signed_out(), false, 0},
      {"revoked as 400", {ApiError::http(400, "session_revoked")}, {}, AccessError::signed_out(), false, 0},
      {"suspended", {ApiError::http(403, "tenant_suspended")}, {}, AccessError::text("你的团队已停用，请联系管理员"), true, 0},
      {"forbidden", {ApiError::http(403)}, {}, AccessError::text("没有权限打开溪石舟"), true, 0},
      {"401 then success", {ApiError::http(401), ok}, {make_tokens("a2", "r2")}, std::nullopt, true, 1},
      {"401 twice", {ApiError::http(401), ApiError::http(401)}, {make_tokens("a2", "r2")}, AccessError::signed_out(),
       false, 1},
      {"401 then refresh refused", {ApiError::http(401)}, {ApiError::http(401)}, AccessError::signed_out(), false, 1},
      {"401 then refresh down", {ApiError::http(401)}, {ApiError::transport()}, AccessError::unavailable(), true, 1},
      {"401 then revoked", {ApiError::http(401), ApiError::http(401, "session_revoked")}, {make_tokens("a2", "r2")},
       AccessError::signed_out(), false, 1},
      {"gateway", {ApiError::http(502)}, {}, AccessError::unavailable(), true, 0},
      {"bad answer", {ApiError::bad_response()}, {}, AccessError::unavailable(), true, 0},
      {"429", {ApiError::http(429, std::nullopt, 5)}, {}, AccessError::unavailable(), true, 0},
  };
  for (const auto& c : cases) {
    FakeAuthApi api;
    FakeSecretStore secrets;
    secrets.put(kSessionKey, serialize_session({"r1", "s"}));
    SessionTokens t(api, secrets);
    // A falsy result means the sign-in was stored. It also caches a1, so the first web-session
    // call goes out without a refresh.
    ASSERT_FALSE(t.store_sign_in(make_tokens("a1", "r1", "s")));
    api.web_sessions.answers.assign(c.answers.begin(), c.answers.end());
    api.refreshes.answers.assign(c.refresh.begin(), c.refresh.end());
    auto r = t.with_access_token(false);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<AccessError>(r)) << c.name;
      EXPECT_EQ(std::get<AccessError>(r), *c.error) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<WebSession>(r)) << c.name;
    }
    EXPECT_EQ(secrets.stored(kSessionKey).has_value(), c.session_kept) << c.name;
    EXPECT_EQ(api.refresh_count(), c.refreshes) << c.name;
    // Whenever the session is dropped, the cached access token must be dropped with it.
    if (!c.session_kept) {
      EXPECT_FALSE(t.cached_access_token()) << c.name;
    }
  }
}

TEST_F(Tokens_, WithoutACachedTokenTheFirstRefreshIsUsed) {
  store_session("r1");
  WebSession ok;
  ok.enter_url = "https://x";
  api.refreshes.answers = {make_tokens("fresh", "r2")};
  api.web_sessions.answers = {ok};
  EXPECT_TRUE(std::holds_alternative<WebSession>(tokens.with_access_token(true)));
  // Only the refreshed token reached the web-session call, so no request went out with a missing
  // or stale token.
  EXPECT_EQ(api.web_session_tokens, (std::vector<std::string>{"fresh"}));
}

// Holds the fake service's refresh until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Marks the thread as entered and wakes wait_entered, then blocks until release. open is never
  // reset, so every later hold passes straight through.
  void hold() {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  // Returns once any thread has reached hold, which proves that the held request is in flight.
  void wait_entered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(Tokens_, TwoRefusedCallersCauseOneRefresh) {
  store_session("r1");
  ASSERT_FALSE(tokens.store_sign_in(make_tokens("old", "r1")));
  WebSession ok;
  ok.enter_url = "https://x";
  Gate both;
  std::atomic<int> arrived{0};
  // Both web-session requests are in flight before either answers 401.
  api.on_web_session = [&] {
    if (++arrived == 2) both.release();
    both.hold();
  };
  // The answer depends on the token sent: old gets 401 and any other token succeeds.
  api.web_session_for = [ok](const std::string& token) -> ApiResult<WebSession> {
    if (token == "old") return ApiError::http(401);
    return ok;
  };
  // Only one refresh answer is queued, and the count check below confirms that the second refused
  // caller reused the first caller's refresh.
  api.refreshes.answers = {make_tokens("new", "r2")};
  AccessResult<WebSession> a, b;
  std::thread ta([&] { a = tokens.with_access_token(false); });
  std::thread tb([&] { b = tokens.with_access_token(false); });
  ta.join();
  tb.join();
  EXPECT_TRUE(std::holds_alternative<WebSession>(a));
  EXPECT_TRUE(std::holds_alternative<WebSession>(b));
  EXPECT_EQ(api.refresh_count(), 1u);
}

// Runs `meanwhile` on this thread while another thread's refresh, answered
// `answer`, is held in flight; the refresh's result.
AccessResult<std::string> during_refresh(FakeAuthApi& api, SessionTokens& tokens, ApiResult<Tokens> answer,
                                         const std::function<void()>& meanwhile) {
  Gate gate;
  // The callback and the thread capture gate and result by reference, so the refresher is joined
  // before they go out of scope.
  api.on_refresh = [&] { gate.hold(); };
  api.refreshes.answers = {std::move(answer)};
  AccessResult<std::string> result;
  std::thread refresher([&] { result = tokens.get_or_refresh_token(std::nullopt); });
  // meanwhile runs only after the refresh is inside the fake service, so it surely overlaps the
  // request.
  gate.wait_entered();
  meanwhile();
  gate.release();
  refresher.join();
  return result;
}

TEST_F(Tokens_, SignOutDuringARefreshIsNotUndone) {
  store_session("r1");
  // The late success answer is dropped: the caller gets signed_out, and no stored item or cached
  // token comes back.
  auto result = during_refresh(api, tokens, make_tokens("a-late", "r-late"), [&] { tokens.forget_session(); });
  EXPECT_EQ(std::get<AccessError>(result), AccessError::signed_out());
  EXPECT_FALSE(secrets.stored(kSessionKey));
  EXPECT_FALSE(tokens.cached_access_token());
  EXPECT_EQ(tokens.store.load().state, LoadedSession::State::None);
}

TEST_F(Tokens_, ANewSignInDuringARefreshIsNotUndone) {
  const Tokens signed_in = make_tokens("a-new", "r-new", "s-new");
  // Whether the late refresh succeeded or was refused, the new session stays
  // and the caller gets its token.
  for (const ApiResult<Tokens>& late : {ApiResult<Tokens>(make_tokens("a-late", "r-late")),
                                        ApiResult<Tokens>(ApiError::http(401, "invalid_refresh_token"))}) {
    FakeAuthApi api;
    FakeSecretStore secrets;
    secrets.put(kSessionKey, serialize_session({"r1", "s-1"}));
    SessionTokens tokens(api, secrets);
    // The sign-in happens while the old refresh is out. Afterwards the caller gets a-new, and
    // neither the late token nor the late refusal replaces the new session.
    auto result = during_refresh(api, tokens, late, [&] { ASSERT_FALSE(tokens.store_sign_in(signed_in)); });
    EXPECT_EQ(std::get<std::string>(result), "a-new");
    EXPECT_EQ(secrets.stored(kSessionKey), serialize_session({"r-new", "s-new"}));
    EXPECT_EQ(tokens.cached_access_token(), "a-new");
  }
}

TEST_F(Tokens_, ARefreshOutlivesItsCallersAndIsNeverSentTwice) {
  store_session("r1");
  // Callers that stop waiting at once, as one past its deadline does.
  SessionTokens impatient(api, secrets, time.clock(), std::chrono::milliseconds(0));
  Gate gate;
  api.on_refresh = [&] { gate.hold(); };
  api.refreshes.answers = {make_tokens("a-late", "r2")};
  EXPECT_EQ(std::get<AccessError>(impatient.get_or_refresh_token(std::nullopt)), AccessError::unavailable());
  gate.wait_entered();
  // Another caller while the answer is still out: the same token is not
  // sent again.
  EXPECT_EQ(std::get<AccessError>(impatient.get_or_refresh_token(std::nullopt)), AccessError::unavailable());
  // With a zero wait, settle_refresh reports false because the answer has not come.
  EXPECT_FALSE(impatient.settle_refresh(std::chrono::milliseconds(0)));
  // The late answer is kept: rotated token stored, access token cached.
  gate.release();
  // The long wait returns true once the late answer is handled: r2 is stored, a-late is cached for
  // the next call, and r1 was the only token ever sent.
  EXPECT_TRUE(impatient.settle_refresh(std::chrono::hours(1)));
  EXPECT_EQ(stored(), (StoredSession{"r2", "s-1"}));
  EXPECT_EQ(std::get<std::string>(impatient.get_or_refresh_token(std::nullopt)), "a-late");
  EXPECT_EQ(api.refreshed, (std::vector<std::string>{"r1"}));
}

}  // namespace
}  // namespace qlm::auth
