// The device-code sign-in: its waits and back-off on an injected clock, the
// answers that end it, callbacks, the pairing-code retries; then the running
// sign-in in the application: reopening, cancelling and starting again
// while a flow is still on its way, the allow-list of the page it opens, and
// what a finished sign-in leaves behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "auth/entry.h"
#include "auth/flow.h"
#include "auth/sign_in.h"
#include "auth_fakes.h"
#include "../support/wait.h"
#include "core/supervisor.h"
#include "platform/fake/fake_platform.h"

namespace qlm::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

// run_device_flow on a fake clock: each wait that no callback ends moves the
// clock on by the whole wait.
struct FlowRun {
  // The fake API answers every start with make_start() unless a test changes its scripts.
  FakeAuthApi api;
  // `now` moves only when a wait times out: a callback that ends a wait leaves the clock where it
  // was.
  Time now{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> waits;
  // Per wait, a callback that ends it at once (nothing: the wait times out).
  std::deque<std::optional<AuthCallback>> callbacks;
  std::vector<ShellView> views;
  std::vector<std::string> opened;
  // One entry is used per call to the pairing hook. An empty deque answers no code, so the start
  // body then leaves out pairing_code.
  std::deque<std::optional<std::string>> pairing_codes;
  std::vector<bool> pairing_renews;
  bool cancelled = false;
  std::function<void()> on_wait;

  // Wires the flow to this struct. The pairing hook records its renew flag, the view and page
  // hooks record what they get, the cancel check reads `cancelled`, the clock reads `now`, and the
  // wait hook records its limit before answering.
  FlowOutcome run() {
    FlowEnv env{api,
                FlowHooks{[this](bool renew) {
                            pairing_renews.push_back(renew);
                            if (pairing_codes.empty()) return std::optional<std::string>();
                            auto c = pairing_codes.front();
                            pairing_codes.pop_front();
                            return c;
                          },
                          [this](const ShellView& v) { views.push_back(v); },
                          [this](const std::string& u) { opened.push_back(u); }, [this] { return cancelled; }},
                [this] { return now; },
                [this](std::chrono::milliseconds limit) -> CallbackChannel::Received {
                  waits.push_back(limit);
                  if (on_wait) on_wait();
                  // A nullopt entry uses up its slot and falls through to a timeout, which keeps
                  // the callbacks aligned one to one with the waits.
                  if (!callbacks.empty()) {
                    auto cb = callbacks.front();
                    callbacks.pop_front();
                    if (cb) return *cb;
                  }
                  now += limit;
                  return CallbackChannel::Timeout{};
                }};
    // The client info and secrets are fixed so that PairingCodeIsRenewedThenLeftOut can compare
    // the exact start body.
    return run_device_flow(env, ClientInfo{"desk", "linux", "Debian GNU/Linux 12 (bookworm)", "0.3.6", "x86_64"},
                           FlowSecrets{"state-1", "verifier-1", "challenge-1"});
  }
  // Converts each wait to whole seconds, truncating, for comparison with the expected lists.
  std::vector<int64_t> wait_seconds() const {
    std::vector<int64_t> out;
    for (auto w : waits) out.push_back(std::chrono::duration_cast<seconds>(w).count());
    return out;
  }
};

// std::get throws when the outcome holds Tokens, so a flow that was approved fails the test here.
SignInError::Kind error_kind(const FlowOutcome& o) { return std::get<SignInError>(o).kind; }

TEST(DeviceFlow, LifetimeAndIntervalsAreClamped) {
  struct Case {
    uint64_t expires_in, interval;
    size_t polls;
    int64_t wait;
  };
  // expires_in 5 counts as 10 s; interval 0 is 1 s, 45 is 30 s; a lifetime
  // of 2^64-1 s reaches the clock capped, not overflowed.
  const Case cases[] = {{5, 0, 10, 1}, {5, 2, 5, 2}, {60, 45, 2, 30}, {UINT64_MAX, 30, 6, 30}};
  // Tracing {5, 2, 5, 2}: the lifetime is raised to 10 s, and at 2 s a wait there are 5 polls
  // before the fake clock passes it. In the UINT64_MAX case the clock never reaches the end, so
  // only the scripted Expired answer on poll six stops the flow.
  for (const auto& c : cases) {
    FlowRun f;
    // Set as the fallback, so any retried start gets the same lifetime and interval.
    f.api.starts.fallback = make_start(c.expires_in, c.interval);
    if (c.expires_in == UINT64_MAX) {
      // Five pending answers, then the request expires at the service.
      f.api.polls.answers = {PollStatus{}, PollStatus{}, PollStatus{}, PollStatus{}, PollStatus{},
                             PollStatus{PollStatus::Kind::Expired, {}, {}}};
    }
    EXPECT_EQ(error_kind(f.run()), SignInError::Kind::Expired) << c.expires_in;
    EXPECT_EQ(f.api.poll_ids.size(), c.polls) << c.expires_in << "/" << c.interval;
    for (auto w : f.wait_seconds()) EXPECT_EQ(w, c.wait) << c.expires_in << "/" << c.interval;
    // The view shows the lifetime as answered.
    ASSERT_GE(f.views.size(), 2u);
    // views[0] is the starting view and views[1] is the waiting view. The waiting view carries
    // expires_in as the service sent it, not the clamped value, for example 5 and not 10.
    EXPECT_EQ(f.views[1], ShellView::waiting("K7QX2P", make_start().verification_uri_complete, c.expires_in));
  }
}

// The flow starts with a 2 s interval, and seven 503s come before one Pending.
TEST(DeviceFlow, FailuresBackOffAndPendingResetsTheCount) {
  FlowRun f;
  f.api.starts.fallback = make_start(3600, 2);
  const ApiResult<PollStatus> down = ApiError::http(503);
  f.api.polls.answers = {down, down, down, down, down, down, down, PollStatus{}, ApiError::transport(),
                         ApiError::bad_response(), PollStatus{PollStatus::Kind::Denied, {}, {}}};
  // Each wait's length is set by the answer before it, and the first wait uses the start interval.
  // Doubling 8 would give 16, which is held at 15.
  EXPECT_EQ(error_kind(f.run()), SignInError::Kind::Denied);
  // After failures 1..7: 2, 2, 2, 4, 8, 15, 15; Pending keeps the interval
  // and resets the count, so the next two failures do not double it.
  EXPECT_EQ(f.wait_seconds(), (std::vector<int64_t>{2, 2, 2, 2, 4, 8, 15, 15, 15, 15, 15}));
}

// Each case answers once, and then Expired ends the flow after the second wait.
TEST(DeviceFlow, TooManyRequestsAndSlowDown) {
  struct Case {
    ApiResult<PollStatus> answer;
    uint64_t start_interval;
    int64_t next_wait;
  };
  using K = PollStatus::Kind;
  // Retry-After is honoured within 2..60 s, and a 429 without it waits 10 s. slow_down without an
  // interval lifts 30 to 32. slow_down with an interval uses that interval, clamped to 1..30 s,
  // even when it is below the current 5.
  const Case cases[] = {
      {ApiError::http(429, "rate_limited", 1), 2, 2},
      {ApiError::http(429, "rate_limited", 600), 2, 60},
      {ApiError::http(429, "rate_limited", 30), 2, 30},
      {ApiError::http(429), 2, 10},
      {PollStatus{K::SlowDown, {}, {}}, 30, 32},
      {PollStatus{K::SlowDown, 0, {}}, 5, 1},
      {PollStatus{K::SlowDown, 45, {}}, 5, 30},
      {PollStatus{K::SlowDown, 7, {}}, 5, 7},
  };
  for (const auto& c : cases) {
    FlowRun f;
    f.api.starts.fallback = make_start(3600, c.start_interval);
    f.api.polls.answers = {c.answer, PollStatus{K::Expired, {}, {}}};
    EXPECT_EQ(error_kind(f.run()), SignInError::Kind::Expired);
    ASSERT_EQ(f.waits.size(), 2u);
    // wait_seconds()[0] is the start interval, and [1] is the wait chosen after the case's answer.
    EXPECT_EQ(f.wait_seconds()[1], c.next_wait) << c.start_interval;
  }
  // 429 and slow_down leave the failure count alone: three failures, a 429,
  // then the fourth failure already doubles.
  FlowRun f;
  f.api.starts.fallback = make_start(3600, 2);
  f.api.polls.answers = {ApiError::http(500), ApiError::http(500), ApiError::http(500),
                         ApiError::http(429, std::nullopt, 2), ApiError::http(500),
                         PollStatus{K::Expired, {}, {}}};
  f.run();
  // Failures one to three wait the 2 s interval, and the 429 answers with 2. The following 500 is
  // counted as failure four, so it waits 4.
  EXPECT_EQ(f.wait_seconds(), (std::vector<int64_t>{2, 2, 2, 2, 2, 4}));
}

TEST(DeviceFlow, PollAnswersThatEndTheSignIn) {
  using K = PollStatus::Kind;
  struct Case {
    ApiResult<PollStatus> answer;
    std::optional<SignInError> error;  // none: approved
  };
  // The poll errors invalid_code_verifier and request_not_found end with the generic "sign in
  // again" message, not a network error.
  const Case cases[] = {
      {PollStatus{K::Denied, {}, {}}, SignInError{SignInError::Kind::Denied, {}}},
      {PollStatus{K::TooManyAttempts, {}, {}}, SignInError{SignInError::Kind::TooManyAttempts, {}}},
      {PollStatus{K::Expired, {}, {}}, SignInError{SignInError::Kind::Expired, {}}},
      {PollStatus{K::Approved, {}, make_tokens("a", "r")}, std::nullopt},
      {ApiError::http(400, "invalid_code_verifier"), SignInError{SignInError::Kind::Message, "登录没有完成，请重新登录"}},
      {ApiError::http(404, "request_not_found"), SignInError{SignInError::Kind::Message, "登录没有完成，请重新登录"}},
  };
  for (const auto& c : cases) {
    FlowRun f;
    f.api.polls.answers = {c.answer};
    FlowOutcome o = f.run();
    if (c.error) {
      EXPECT_EQ(std::get<SignInError>(o), *c.error);
    } else {
      EXPECT_EQ(std::get<Tokens>(o).access_token, "a");
      // After an approval, the last view shown is the finishing view.
      EXPECT_EQ(f.views.back(), ShellView::finishing());
    }
  }
}

TEST(DeviceFlow, StartFailuresAndTheirMessages) {
  // A transport error, a 503 and an unreadable answer all end as Network. A 429 ends as
  // TooFrequent, and any other 4xx ends as the generic message.
  const std::pair<ApiError, SignInError> cases[] = {
      {ApiError::transport(), {SignInError::Kind::Network, {}}},
      {ApiError::http(429), {SignInError::Kind::TooFrequent, {}}},
      {ApiError::http(503), {SignInError::Kind::Network, {}}},
      {ApiError::bad_response(), {SignInError::Kind::Network, {}}},
      {ApiError::http(400, "invalid_request"), {SignInError::Kind::Message, "登录没有完成，请重新登录"}},
  };
  for (const auto& [err, want] : cases) {
    FlowRun f;
    f.api.starts.answers = {err};
    EXPECT_EQ(std::get<SignInError>(f.run()), want);
    // No start failure opens the page.
    EXPECT_TRUE(f.opened.empty());
  }
  EXPECT_EQ(sign_in_error_message({SignInError::Kind::Network, {}}), "连不上溪石舟，请检查网络后重试");
  EXPECT_EQ(sign_in_error_message({SignInError::Kind::TooFrequent, {}}), "操作太频繁，请稍后再试");
  EXPECT_EQ(sign_in_error_message({SignInError::Kind::Denied, {}}), "已在浏览器里拒绝登录");
  EXPECT_EQ(sign_in_error_message({SignInError::Kind::Expired, {}}), "登录请求已过期，请重新登录");
  // A cancel has no message to show: the optional is empty.
  EXPECT_FALSE(sign_in_error_message({SignInError::Kind::Cancelled, {}}));
}

// All three starts answer pairing_not_found. The first sends the stored code, the second asks for
// a renewed code, and the third is sent without one, so its failure ends the flow.
TEST(DeviceFlow, PairingCodeIsRenewedThenLeftOut) {
  FlowRun f;
  f.pairing_codes = {std::string("P-OLD"), std::string("P-NEW")};
  ApiError not_found = ApiError::http(404, "pairing_not_found");
  f.api.starts.answers = {not_found, not_found, not_found};
  EXPECT_EQ(std::get<SignInError>(f.run()), (SignInError{SignInError::Kind::Message, "登录没有完成，请重新登录"}));
  ASSERT_EQ(f.api.start_bodies.size(), 3u);
  EXPECT_EQ(f.api.start_bodies[0]["pairing_code"], "P-OLD");
  EXPECT_EQ(f.api.start_bodies[1]["pairing_code"], "P-NEW");
  EXPECT_FALSE(f.api.start_bodies[2].contains("pairing_code"));
  // The pairing hook is asked only twice: no third code is requested before the last start.
  EXPECT_EQ(f.pairing_renews, (std::vector<bool>{false, true}));
  // The body's keys go out sorted, the client's too.
  EXPECT_EQ(f.api.start_bodies[2].dump(),
            R"x({"client":{"app_version":"0.3.6","arch":"x86_64","hostname":"desk","os":"linux",)x"
            R"x("os_version":"Debian GNU/Linux 12 (bookworm)"},"code_challenge":"challenge-1",)x"
            R"x("code_challenge_method":"S256","state":"state-1"})x");
}

// Four waits, each ended or timed out by one entry, in this order: the "other" state is ignored, a
// timeout leads to the only poll, c1 is refused as invalid_code, and c2 gets the tokens.
TEST(DeviceFlow, CallbacksOfThisRunAndOfOthers) {
  // Another run's state is ignored; the poll schedule is not put off by it.
  FlowRun f;
  f.api.starts.fallback = make_start(600, 2);
  f.callbacks = {AuthCallback::with_code("other", "c0"), std::nullopt, AuthCallback::with_code("state-1", "c1"),
                 AuthCallback::with_code("state-1", "c2")};
  f.api.tokens.answers = {ApiError::http(400, "invalid_code"), make_tokens("a", "r")};
  FlowOutcome o = f.run();
  EXPECT_EQ(std::get<Tokens>(o).access_token, "a");
  EXPECT_EQ(f.api.token_codes, (std::vector<std::string>{"c1", "c2"}));
  // The flow's own verifier is sent with the exchange.
  EXPECT_EQ(f.api.token_verifiers[0], "verifier-1");
  EXPECT_EQ(f.api.poll_ids.size(), 1u);
  EXPECT_EQ(f.wait_seconds(), (std::vector<int64_t>{2, 2, 2, 2}));
  // A refused exchange leaves the view at finishing while it waits on.
  EXPECT_EQ(f.views.back(), ShellView::finishing());

  // A refused callback for this run's state ends the flow as Denied, and no poll or exchange is
  // needed.
  FlowRun refused;
  refused.callbacks = {AuthCallback::refused("state-1")};
  EXPECT_EQ(error_kind(refused.run()), SignInError::Kind::Denied);
  FlowRun broken;
  broken.callbacks = {AuthCallback::with_code("state-1", "c")};
  // Unlike invalid_code, a 503 on the exchange ends the flow, as Network.
  broken.api.tokens.answers = {ApiError::http(503)};
  EXPECT_EQ(error_kind(broken.run()), SignInError::Kind::Network);
}

TEST(DeviceFlow, CancelledFlowsStopAtTheirChecks) {
  // Cancelled while the start request ran: no page opened, no waiting view.
  FlowRun during_start;
  // The hook runs inside the fake's start, so the cancel lands while the start request is still
  // unanswered.
  during_start.api.on_start = [&](size_t) { during_start.cancelled = true; };
  EXPECT_EQ(error_kind(during_start.run()), SignInError::Kind::Cancelled);
  EXPECT_TRUE(during_start.opened.empty());
  EXPECT_EQ(during_start.views, (std::vector<ShellView>{ShellView::starting()}));
  // Cancelled during a wait: no further poll.
  FlowRun during_wait;
  // The first wait comes before the first poll, so a cancel during it leaves poll_ids empty.
  during_wait.on_wait = [&] { during_wait.cancelled = true; };
  EXPECT_EQ(error_kind(during_wait.run()), SignInError::Kind::Cancelled);
  EXPECT_TRUE(during_wait.api.poll_ids.empty());
}

TEST(DeviceFlow, SecretsAreFreshAndTheChallengeIsS256) {
  FlowSecrets a = FlowSecrets::make(), b = FlowSecrets::make();
  // A state of 32 characters, and a verifier and challenge of 43 each. Two calls must differ.
  EXPECT_EQ(a.state.size(), 32u);
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.verifier, b.verifier);
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The state uses only the URL-safe base64 alphabet without padding.
  EXPECT_EQ(a.state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(CallbackChannel, BoundedAndClosable) {
  CallbackChannel ch;
  // The channel takes exactly kMaxQueuedCallbacks sends, and the next one is refused rather than
  // queued.
  for (size_t i = 0; i < CallbackChannel::kMaxQueuedCallbacks; ++i) EXPECT_TRUE(ch.send(AuthCallback::refused("s")));
  EXPECT_FALSE(ch.send(AuthCallback::refused("s")));
  // A zero wait still returns a callback that is already queued.
  EXPECT_TRUE(std::holds_alternative<AuthCallback>(ch.receive_for(0ms)));
  ch.close();
  // After close, every send is refused.
  EXPECT_FALSE(ch.send(AuthCallback::refused("s")));
}

// Lets a test hold each start request until it says so.
struct StartGates {
  // Guards `entered`, `open` and `all_open`, and `cv` wakes both held starts and waiters.
  std::mutex mu;
  std::condition_variable cv;
  std::set<size_t> entered;
  std::set<size_t> open;
  bool all_open = false;
  // Called from the fake's start with its lock released. It marks the call as entered, wakes any
  // wait_entered, then blocks until that call, or every call, is released.
  void hold(size_t call) {
    std::unique_lock<std::mutex> lk(mu);
    entered.insert(call);
    cv.notify_all();
    cv.wait(lk, [&] { return all_open || open.count(call) > 0; });
  }
  // Returns once start call `call` is in flight, so the test can cancel or start again while it
  // hangs.
  void wait_entered(size_t call) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered.count(call) > 0; });
  }
  void release(size_t call) {
    std::lock_guard<std::mutex> g(mu);
    open.insert(call);
    cv.notify_all();
  }
  // Frees every held start, both now and later. The fixture's destructor relies on this so that no
  // sign-in thread stays blocked.
  void release_all() {
    std::lock_guard<std::mutex> g(mu);
    all_open = true;
    cv.notify_all();
  }
};

// The running sign-in in the application, on the fake platform.
class SignInApp : public ::testing::Test {
 protected:
  // No pairing code is ever offered, so start bodies carry none. enter_console counts and
  // succeeds, and each view change is recorded under `mu` and wakes wait_view.
  SignInApp() {
    sign_in.pairing_code = [](bool, const std::function<bool()>&) { return std::optional<std::string>(); };
    sign_in.hooks.enter_console = [this] {
      ++entered;
      return true;
    };
    sign_in.hooks.show_main = [this] { ++shown; };
    sign_in.view_changed.connect([this](const ShellView& v) {
      std::lock_guard<std::mutex> g(mu);
      views.push_back(v);
      cv.notify_all();
    });
  }
  // Held starts are released before the cancel, so their threads can finish.
  ~SignInApp() override {
    gates.release_all();
    cancel_sign_in(sign_in);
  }

  // Waits until only `count` sign-in threads still run.
  void wait_threads(size_t count) { ASSERT_TRUE(sign_in.threads.wait_for(count, test::kWaitLimit)); }

  // Waits until the view becomes `want` (a sign-in thread sets it).
  bool wait_view(const ShellView& want) {
    // Uses the same mutex the view_changed slot takes before notifying, and checks current_view on
    // each wake until the limit.
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, test::kWaitLimit, [&] { return current_view(sign_in) == want; });
  }
  std::vector<std::string> opened() {
    // Pumps the fake platform first, so pages that the sign-in asked to open are counted.
    platform.pump();
    return platform.opened_urls();
  }

  platform::FakePlatform platform;
  console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
  core::CoreSupervisor core{"/nonexistent"};
  FakeAuthApi api;
  StartGates gates;
  // Built from the members declared above it. Moving it up would hand it members that are not yet
  // built.
  SignIn sign_in{platform, console, core, api, platform.secrets};
  std::atomic<int> entered{0};
  std::atomic<int> shown{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ShellView> views;
};

TEST_F(SignInApp, ReopeningOpensTheSamePageWithoutANewRequest) {
  // An interval of 1 s with a 600 s lifetime keeps the flow waiting while the test reopens.
  api.starts.fallback = make_start(600, 1);
  start_sign_in(sign_in);
  ASSERT_TRUE(wait_view(ShellView::waiting("K7QX2P", make_start().verification_uri_complete, 600)));
  // A second start while the flow is running opens the same page again without a new start
  // request.
  start_sign_in(sign_in);
  EXPECT_EQ(opened(), (std::vector<std::string>{make_start().verification_uri_complete,
                                                make_start().verification_uri_complete}));
  EXPECT_EQ(api.start_bodies.size(), 1u);
}

TEST_F(SignInApp, AStartAnsweredAfterACancelLeavesTheNewerSignInOnScreen) {
  // Every start is held at its gate. start_for answers call 0 with the default display code and
  // call 1 with NEWCODE1, so the two flows' views can be told apart.
  api.on_start = [&](size_t call) { gates.hold(call); };
  api.start_for = [](size_t call) -> ApiResult<StartResponse> {
    if (call == 0) return make_start();
    StartResponse s = make_start(600, 1);
    s.display_code = "NEWCODE1";
    return s;
  };
  start_sign_in(sign_in);
  gates.wait_entered(0);
  cancel_sign_in(sign_in);
  // The cancel shows the signed-out view at once, without waiting for the held start to return.
  EXPECT_EQ(current_view(sign_in), ShellView::signed_out());
  start_sign_in(sign_in);
  gates.release(1);
  const ShellView newer = ShellView::waiting("NEWCODE1", make_start().verification_uri_complete, 600);
  ASSERT_TRUE(wait_view(newer));
  // The cancelled flow's start is answered only now; its thread ends
  // without touching the view.
  gates.release(0);
  // Waiting for one remaining thread means the cancelled flow's thread has ended, so the view
  // checked next is final.
  wait_threads(1);
  EXPECT_EQ(current_view(sign_in), newer);
  // Only the newer flow opened its page.
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(SignInApp, AFailedStartAfterACancelKeepsTheCancelsView) {
  api.on_start = [&](size_t call) { gates.hold(call); };
  // Every start fails with a 503, which would map to the network message.
  api.starts.fallback = ApiError::http(503);
  start_sign_in(sign_in);
  gates.wait_entered(0);
  cancel_sign_in(sign_in);
  gates.release(0);
  wait_threads(0);
  // The failure would have said "连不上溪石舟…"; the cancel's view stays.
  EXPECT_EQ(views.back(), ShellView::signed_out());
  // Two views, the starting view and the cancel's signed-out view, so the failure added none.
  EXPECT_EQ(views.size(), 2u);
}

TEST_F(SignInApp, PagesOutsideTheAllowListAreNeitherOpenedNorKept) {
  // The hook accepts only the www host. A page on the console's own host still passes, while a
  // plain-http page or text that is not a URL fails.
  sign_in.hooks.allowed_https_url = [](const Url& u) { return u.host() == "www.quillmarsh.com"; };
  const std::pair<const char*, bool> cases[] = {
      {"https://app.quillmarsh.com/device?code=K7QX2P", true},
      {"https://www.quillmarsh.com/d?c=1", true},
      {"https://evil.example/device", false},
      {"http://app.quillmarsh.com/device", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    LoginFlow flow;
    open_verification_url(sign_in, flow, url);
    // A page is kept on the flow only when it is allowed, and only kept pages can be reopened.
    EXPECT_EQ(flow.verification_url.get().has_value(), allowed) << url;
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://app.quillmarsh.com/device?code=K7QX2P",
                                                "https://www.quillmarsh.com/d?c=1"}));
  // A flow whose page was not allowed goes on waiting; reopening opens nothing.
  StartResponse evil = make_start(600, 1);
  evil.verification_uri_complete = "https://evil.example/device";
  api.starts.fallback = evil;
  start_sign_in(sign_in);
  ASSERT_TRUE(wait_view(ShellView::waiting("K7QX2P", "https://evil.example/device", 600)));
  start_sign_in(sign_in);
  // Still two: neither the first open nor the reopen of the disallowed page opened anything.
  EXPECT_EQ(opened().size(), 2u);
}

TEST_F(SignInApp, ACallbackLinkFinishesTheSignIn) {
  testing::internal::CaptureStderr();
  // With no flow in progress, the callback is only logged to stderr and dropped.
  deliver_auth_callback(sign_in, AuthCallback::with_code("s", "c"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[auth] 没有进行中的登录，忽略回调\n");
  EXPECT_EQ(shown, 0);

  // A 30 s interval keeps the flow in its first wait until the callback ends it.
  api.starts.fallback = make_start(600, 30);
  api.tokens.answers = {make_tokens("a-cb", "r-cb")};
  auto flow = std::make_shared<LoginFlow>();
  // The flow is made current before its thread runs, as run_sign_in expects for a flow whose
  // result is kept.
  sign_in.login_flow.set(flow);
  FlowSecrets secrets{"state-x", "verifier-x", code_challenge_s256("verifier-x")};
  std::thread t([&] { run_sign_in(sign_in, flow, secrets); });
  ASSERT_TRUE(wait_view(ShellView::waiting("K7QX2P", make_start().verification_uri_complete, 600)));
  deliver_auth_callback(sign_in, AuthCallback::with_code("state-x", "code-1"));
  t.join();
  EXPECT_EQ(api.token_codes, (std::vector<std::string>{"code-1"}));
  // After the exchange, the access token is held in the session's cache.
  EXPECT_EQ(sign_in.session.cached_access_token(), "a-cb");
}

TEST_F(SignInApp, EndingsOfTheCurrentFlow) {
  using K = PollStatus::Kind;
  struct Case {
    ApiResult<PollStatus> poll;
    ShellView last;
    bool stored;
  };
  // Only the approval stores a session, enters the console and shows the main window. Every case
  // clears the current flow. A 410 maps to the generic message on the signed-out view.
  const Case cases[] = {
      {PollStatus{K::Approved, {}, make_tokens("a1", "r1", "s1")}, ShellView::finishing(), true},
      {PollStatus{K::TooManyAttempts, {}, {}}, ShellView::cancelled("核对码多次输错，这次登录已取消"), false},
      {PollStatus{K::Denied, {}, {}}, ShellView::signed_out("已在浏览器里拒绝登录"), false},
      {ApiError::http(410), ShellView::signed_out("登录没有完成，请重新登录"), false},
  };
  for (const auto& c : cases) {
    platform::FakePlatform p;
    FakeAuthApi a;
    SignIn s{p, console, core, a, p.secrets};
    int entries = 0, shows = 0;
    s.hooks.enter_console = [&] { return ++entries, true; };
    s.hooks.show_main = [&] { ++shows; };
    // A stamp is set beforehand, so the check shows that only a kept approval clears it.
    s.last_auto_sign_in.set(std::chrono::steady_clock::now());
    s.pairing_code = [](bool, const std::function<bool()>&) { return std::optional<std::string>(); };
    // Interval 0 is raised to the 1 s minimum, so each case polls once after a short wait.
    a.starts.fallback = make_start(600, 0);
    a.polls.answers = {c.poll};
    auto flow = std::make_shared<LoginFlow>();
    s.login_flow.set(flow);
    run_sign_in(s, flow, FlowSecrets::make());
    EXPECT_EQ(current_view(s), c.last);
    EXPECT_FALSE(s.login_flow.get());
    EXPECT_EQ(p.secrets.stored(kSessionKey).has_value(), c.stored);
    EXPECT_EQ(entries, c.stored ? 1 : 0);
    EXPECT_EQ(shows, c.stored ? 1 : 0);
    EXPECT_EQ(s.last_auto_sign_in.get().has_value(), !c.stored);
    if (c.stored) {
      // The stored session holds the refresh token and session id. The access token is kept only
      // in memory.
      EXPECT_EQ(p.secrets.stored(kSessionKey), R"({"refresh_token":"r1","session_id":"s1"})");
      EXPECT_EQ(s.session.cached_access_token(), "a1");
    }
  }
}

TEST_F(SignInApp, AnApprovalForAFlowNoLongerCurrentIsRevokedNotKept) {
  api.starts.fallback = make_start(600, 0);
  api.polls.answers = {PollStatus{PollStatus::Kind::Approved, {}, make_tokens("a-old", "r-old")}};
  auto flow = std::make_shared<LoginFlow>();
  sign_in.login_flow.set(std::make_shared<LoginFlow>());  // replaced by a newer one
  run_sign_in(sign_in, flow, FlowSecrets::make());
  EXPECT_TRUE(views.empty());
  EXPECT_FALSE(platform.secrets.stored(kSessionKey));
  // The approved tokens are revoked, and no view, stored session or console entry follows.
  EXPECT_EQ(api.revoked, (std::vector<std::pair<std::string, std::string>>{{"a-old", "r-old"}}));
  EXPECT_EQ(entered, 0);
}

TEST_F(SignInApp, StartUpEntryShowsTheSignInPageWithoutASession) {
  int pages = 0;
  sign_in.hooks.show_shell_page = [&] { ++pages; };
  // The hook calls the real enter_console, so the sign-in page counted below comes from it.
  sign_in.hooks.enter_console = [this] { return enter_console(sign_in); };
  // The keyring answers only at the third try; meanwhile nothing is shown.
  platform.secrets.fail_next_reads(2);
  EXPECT_FALSE(enter_console(sign_in));
  EXPECT_FALSE(enter_console(sign_in));
  EXPECT_TRUE(views.empty());
  EXPECT_TRUE(enter_console(sign_in));
  EXPECT_EQ(views, (std::vector<ShellView>{ShellView::signed_out()}));
  EXPECT_EQ(pages, 1);
}

}  // namespace
}  // namespace qlm::auth
