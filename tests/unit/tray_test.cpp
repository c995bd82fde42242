// The tray as plain logic: the composed icon at its boundaries, the
// tooltips, the menu and where its clicks go, and the refresh against a fake
// status-bar item.
#include <gtest/gtest.h>

#include "platform/fake/fake_desktop.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"
#include "tray/tray_refresh.h"

namespace qlm::tray {
namespace {

using core::TrayLevel;
using core::TrayState;
using platform::RgbaImage;
using Px = std::array<uint8_t, 4>;

// Builds a w×h image of one colour, four bytes (RGBA) per pixel in row order, so its buffer holds
// w*h*4 bytes; an 8×8 image gives 256.
RgbaImage filled(uint32_t w, uint32_t h, Px colour) {
  RgbaImage img{w, h, {}};
  for (size_t i = 0; i < size_t(w) * h; ++i) img.pixels.insert(img.pixels.end(), colour.begin(), colour.end());
  return img;
}

// Reads the four bytes at offset (y*width + x)*4. There is no bounds check, so callers keep x and
// y inside the image and the buffer long enough for them.
Px pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
  size_t at = (size_t(y) * img.width + x) * 4;
  return {img.pixels[at], img.pixels[at + 1], img.pixels[at + 2], img.pixels[at + 3]};
}

constexpr Px kRed = {255, 0, 0, 255};
constexpr Px kWhite = {255, 255, 255, 255};

TEST(TrayIcon, LevelPicksTheDotAndOnlyNotConnectedGreysThePicture) {
  struct Case {
    TrayLevel level;
    Px dot;
    Px rest;
  };
  // The dot colour depends on the level. Only NotConnected changes the rest of the picture: red
  // becomes the grey {76,76,76,140}, while every other level leaves the logo's red untouched.
  const Case cases[] = {
      {TrayLevel::Online, {22, 163, 74, 255}, kRed},
      {TrayLevel::NotConnected, {156, 163, 175, 255}, {76, 76, 76, 140}},
      {TrayLevel::WaitingForYou, {245, 158, 11, 255}, kRed},
      {TrayLevel::NeedsAttention, {220, 38, 38, 255}, kRed},
  };
  // A 64-wide logo: the test's numbers fit a dot radius of 0.24w (15.36) and a white ring out to
  // 0.3w (19.2). Both are measured from pixel centres to a centre placed 19.2 in from the right
  // and bottom edges, at (44.8, 44.8).
  const RgbaImage logo = filled(64, 64, kRed);
  for (const auto& c : cases) {
    // Tags any failure with the level's number, because the loop body is shared by all four cases.
    SCOPED_TRACE(int(c.level));
    RgbaImage icon = compose_tray_icon(c.level, logo);
    ASSERT_EQ(icon.width, 64u);
    ASSERT_EQ(icon.height, 64u);
    ASSERT_EQ(icon.pixels.size(), logo.pixels.size());
    EXPECT_EQ(pixel(icon, 0, 0), c.rest);
    EXPECT_EQ(pixel(icon, 44, 44), c.dot);         // the centre (44.8, 44.8)
    EXPECT_EQ(pixel(icon, 63, 44), kWhite);        // the ring reaches the right edge
    EXPECT_EQ(pixel(icon, 44, 63), kWhite);        // and the bottom edge
    EXPECT_EQ(pixel(icon, 63, 63), c.rest);        // the corner lies outside the ring
    // Pixel centre (25.5, 44.5) lies about 19.3 from (44.8, 44.8), just past the ring's outer edge
    // of 19.2, so the logo shows through there.
    EXPECT_EQ(pixel(icon, 25, 44), c.rest);        // 19.3 from the centre
    EXPECT_EQ(pixel(icon, 26, 44), kWhite);        // 18.3
    EXPECT_EQ(pixel(icon, 30, 44), c.dot);         // 14.3
  }
}

TEST(TrayIcon, GreyingUsesWholeNumbersAndKeepsTransparency) {
  struct Case {
    Px in;
    Px out;
  };
  // Grey and alpha come out as whole numbers. Opaque pure red, green and blue give grey values 76,
  // 150 and 28, each with alpha 140. A fully transparent pixel stays at alpha 0, and the faintest
  // alpha of 1 drops to 0.
  const Case cases[] = {
      {{255, 0, 0, 255}, {76, 76, 76, 140}},
      {{0, 255, 0, 255}, {150, 150, 150, 140}},
      {{0, 0, 255, 255}, {28, 28, 28, 140}},
      {{255, 255, 255, 0}, {255, 255, 255, 0}},
      {{1, 1, 1, 1}, {1, 1, 1, 0}},
      {{10, 20, 30, 100}, {18, 18, 18, 55}},
  };
  for (const auto& c : cases) {
    RgbaImage icon = compose_tray_icon(TrayLevel::NotConnected, filled(64, 64, c.in));
    EXPECT_EQ(pixel(icon, 2, 2), c.out) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
}

// The comparison must be inclusive: a pixel centre at exactly the dot radius is painted with the
// dot colour, not the ring colour.
TEST(TrayIcon, ThePixelExactlyAtTheRadiusTakesTheDot) {
  // 25 wide: r = 6, ring 1.5, centre (17.5, 17.5); pixel (17, 23) lies 6 away.
  RgbaImage icon = compose_tray_icon(TrayLevel::Online, filled(25, 25, kRed));
  EXPECT_EQ(pixel(icon, 17, 23), (Px{22, 163, 74, 255}));
  EXPECT_EQ(pixel(icon, 17, 24), kWhite);  // 7, inside 7.5
  EXPECT_EQ(pixel(icon, 23, 23), kRed);    // 8.49
}

// The radii follow the width alone, so on a 64×32 image the dot keeps the 64-wide sizes. Its
// centre sits 19.2 above the bottom edge, at y = 12.8, and the dot runs off the top.
TEST(TrayIcon, BothRadiiComeFromTheWidth) {
  // 64 x 32: the dot keeps its size and sits at (44.8, 12.8).
  RgbaImage icon = compose_tray_icon(TrayLevel::NeedsAttention, filled(64, 32, kRed));
  EXPECT_EQ(pixel(icon, 44, 12), (Px{220, 38, 38, 255}));
  EXPECT_EQ(pixel(icon, 44, 0), (Px{220, 38, 38, 255}));  // 12.3 < r: the dot is cut at the top
  EXPECT_EQ(pixel(icon, 63, 12), kWhite);
  EXPECT_EQ(pixel(icon, 20, 12), kRed);
}

// 8×8×4 = 256 bytes, less 6, leaves 62 whole pixels and 2 stray bytes. The output keeps that exact
// length rather than padding to 64 pixels or writing past the end.
TEST(TrayIcon, AShortBufferIsNotOverrun) {
  RgbaImage odd = filled(8, 8, kRed);
  odd.pixels.resize(odd.pixels.size() - 6);  // not whole rows, not whole pixels
  RgbaImage icon = compose_tray_icon(TrayLevel::NotConnected, odd);
  EXPECT_EQ(icon.pixels.size(), odd.pixels.size());
  EXPECT_EQ(pixel(icon, 0, 0), (Px{76, 76, 76, 140}));
}

// The paused flag changes the text only at the Online level. Every other level shows the same
// tooltip whether or not receiving is paused.
TEST(TrayTooltip, PausedMattersOnlyWhenOnline) {
  struct Case {
    TrayState state;
    const char* text;
  };
  const Case cases[] = {
      {{TrayLevel::Online, false}, "溪石舟 · 这台电脑在线"},
      {{TrayLevel::Online, true}, "溪石舟 · 已暂停接收任务"},
      {{TrayLevel::NotConnected, false}, "溪石舟 · 这台电脑未连接"},
      {{TrayLevel::NotConnected, true}, "溪石舟 · 这台电脑未连接"},
      {{TrayLevel::WaitingForYou, false}, "溪石舟 · 等你操作"},
      {{TrayLevel::WaitingForYou, true}, "溪石舟 · 等你操作"},
      {{TrayLevel::NeedsAttention, false}, "溪石舟 · 需要处理"},
      {{TrayLevel::NeedsAttention, true}, "溪石舟 · 需要处理"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.state), c.text);
}

// The menu starts with sign-out disabled, and every check mark clear, including the pause check.
// The tray config starts at the NotConnected tooltip and uses the greyed icon.
TEST(TrayMenu, ItemsInOrderWithSignOutDisabledAndPauseUnchecked) {
  using Kind = platform::TrayMenuItem::Kind;
  struct Row {
    Kind kind;
    const char* id;
    const char* label;
    bool enabled;
  };
  const Row rows[] = {
      {Kind::Item, "new", "新建内容", true},       {Kind::Item, "open", "打开溪石舟", true},
      {Kind::Item, "reload", "刷新控制台", true},  {Kind::Item, "local", "打开这台电脑", true},
      {Kind::Separator, "", "", true},             {Kind::Check, "pause", "暂停接收任务", true},
      {Kind::Separator, "", "", true},             {Kind::Item, "sign_out", "退出登录", false},
      {Kind::Item, "quit", "退出溪石舟", true},
  };
  auto items = tray_menu_items();
  ASSERT_EQ(items.size(), std::size(rows));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].kind, rows[i].kind);
    EXPECT_EQ(items[i].id, rows[i].id);
    EXPECT_EQ(items[i].label, rows[i].label);
    EXPECT_EQ(items[i].enabled, rows[i].enabled);
    EXPECT_FALSE(items[i].checked);
  }
  auto config = tray_config(filled(64, 64, kRed));
  EXPECT_EQ(config.id, "main");
  EXPECT_EQ(config.tooltip, "溪石舟 · 这台电脑未连接");
  EXPECT_EQ(pixel(config.icon, 0, 0), (Px{76, 76, 76, 140}));
}

// Records where each action ran: "name:" for a named thread, "unnamed:" for
// an unnamed one, nothing for inline.
struct Recorder {
  // The calls made, in order, each prefixed with where it ran at that moment.
  std::vector<std::string> log;
  bool session = false;
  // Set only while a run_off_main or spawn_unnamed work is running. An action called outside one
  // logs with no prefix, which stands for running inline on the caller.
  std::string where;

  TrayActions actions() {
    TrayActions a;
    // Runs the work at once on the calling thread. Only the `where` prefix records which kind of
    // thread the real code would have used, which keeps the test free of threads.
    a.run_off_main = [this](const std::string& name, std::function<void()> work) {
      where = name + ":";
      work();
      where.clear();
    };
    a.spawn_unnamed = [this](std::function<void()> work) {
      where = "unnamed:";
      work();
      where.clear();
    };
    a.navigate_console = [this](const std::string& r) { log.push_back(where + "navigate " + r); };
    a.spawn_reopen = [this](const std::string& r) { log.push_back(where + "reopen " + r); };
    a.spawn_reload_console = [this](const std::string& r) { log.push_back(where + "reload " + r); };
    a.show_local = [this](const std::string& r) { log.push_back(where + "local " + r); };
    a.toggle_pause = [this] { log.push_back(where + "pause"); };
    a.has_session = [this] {
      log.push_back(where + "lookup");
      return session;
    };
    a.show_main = [this] { log.push_back(where + "show_main"); };
    a.tray_sign_out = [this] { log.push_back(where + "sign_out"); };
    a.quit = [this] { log.push_back(where + "quit"); };
    return a;
  }
};

// Each click runs on its own kind of thread. "new" and "local" run on named threads. "open" and
// "reload" hand off through their own spawn actions. "pause" and "sign_out" run on an unnamed
// thread. "quit" runs inline. For sign-out, the session lookup decides between signing out and
// showing the main window. Unknown or empty ids do nothing at all.
TEST(TrayMenu, ClicksGoToTheirActionsOnTheirThreads) {
  struct Case {
    const char* id;
    bool session;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"new", false, {"tray-new:navigate /contents/new"}},
      {"open", false, {"reopen tray-open"}},
      {"reload", false, {"reload tray-reload"}},
      {"local", false, {"tray-local:local /"}},
      {"pause", false, {"unnamed:pause"}},
      {"sign_out", false, {"unnamed:lookup", "unnamed:show_main"}},
      {"sign_out", true, {"unnamed:lookup", "unnamed:sign_out"}},
      {"quit", false, {"quit"}},
      {"settings", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.session = c.session;
    on_tray_menu_event(r.actions(), c.id);
    EXPECT_EQ(r.log, c.log) << c.id;
  }
  Recorder r;
  // A click on the tray icon itself reopens the main window with its own reason, "tray-click", and
  // is distinct from the menu's "tray-open".
  on_tray_activate(r.actions());
  EXPECT_EQ(r.log, std::vector<std::string>{"reopen tray-click"});
}

struct RefreshFixture {
  // The fake tray starts from tray_config, so it already shows the NotConnected state. The
  // refresher is given the same logo to compose its icons from.
  std::shared_ptr<platform::FakeTray> tray = std::make_shared<platform::FakeTray>(tray_config(filled(64, 64, kRed)));
  TrayRefresher refresher{tray, filled(64, 64, kRed)};
};

// Even though the tray was built showing NotConnected, the refresher has no state recorded yet, so
// the first refresh still sends an update. Only a repeat of the same state is skipped.
TEST(TrayRefresh, TheFirstRefreshAppliesEvenTheStartingState) {
  RefreshFixture f;
  f.refresher.refresh({TrayLevel::NotConnected, false});
  EXPECT_EQ(f.tray->state().applied, 1u);
  f.refresher.refresh({TrayLevel::NotConnected, false});
  EXPECT_EQ(f.tray->state().applied, 1u);
  EXPECT_EQ(f.refresher.last_applied(), (TrayState{TrayLevel::NotConnected, false}));
}

TEST(TrayRefresh, EachChangeAppliesIconTooltipAndCheckMark) {
  struct Step {
    TrayState state;
    bool applies;
    const char* tooltip;
    Px dot;
  };
  // Step two repeats the state and sends nothing. Step three changes only the paused flag, which
  // is enough to send a new icon, tooltip and check mark. The applied count rises only on steps
  // marked `applies`.
  const Step steps[] = {
      {{TrayLevel::Online, true}, true, "溪石舟 · 已暂停接收任务", {22, 163, 74, 255}},
      {{TrayLevel::Online, true}, false, "溪石舟 · 已暂停接收任务", {22, 163, 74, 255}},
      {{TrayLevel::Online, false}, true, "溪石舟 · 这台电脑在线", {22, 163, 74, 255}},  // paused alone
      {{TrayLevel::WaitingForYou, true}, true, "溪石舟 · 等你操作", {245, 158, 11, 255}},
      {{TrayLevel::NeedsAttention, false}, true, "溪石舟 · 需要处理", {220, 38, 38, 255}},
  };
  RefreshFixture f;
  size_t applied = 0;
  for (const auto& s : steps) {
    f.refresher.refresh(s.state);
    if (s.applies) ++applied;
    auto st = f.tray->state();
    EXPECT_EQ(st.applied, applied);
    EXPECT_EQ(st.tooltip, s.tooltip);
    EXPECT_EQ(st.checked["pause"], s.state.paused);
    EXPECT_EQ(pixel(st.icon, 44, 44), s.dot);
  }
}

TEST(TrayRefresh, AFailedUpdateIsAppliedAgainByTheNextRefresh) {
  RefreshFixture f;
  f.tray->fail_updates = true;
  f.refresher.refresh({TrayLevel::Online, false});
  // A failed update leaves nothing recorded as applied, so the next refresh cannot mistake the
  // same state for one already shown and sends it again.
  EXPECT_FALSE(f.refresher.last_applied().has_value());
  f.tray->fail_updates = false;
  f.refresher.refresh({TrayLevel::Online, false});
  EXPECT_EQ(f.tray->state().applied, 1u);
  EXPECT_EQ(f.tray->state().tooltip, "溪石舟 · 这台电脑在线");
}

TEST(TrayRefresh, UpdatesReachTheTrayInOrderAndALateFailureOnlyCountsForItself) {
  RefreshFixture f;
  // With `deferred`, updates queue in the fake until apply_pending runs them in the order sent.
  // apply_pending returns how many it ran, up to its argument when one is given.
  f.tray->deferred = true;
  f.refresher.refresh({TrayLevel::Online, false});
  f.refresher.refresh({TrayLevel::NeedsAttention, false});
  f.tray->fail_updates = true;  // both fail on the main thread
  EXPECT_EQ(f.tray->apply_pending(), 2u);
  f.tray->fail_updates = false;
  // Neither queued update landed, so sending the same NeedsAttention state again is not skipped.
  f.refresher.refresh({TrayLevel::NeedsAttention, false});
  f.tray->apply_pending();
  EXPECT_EQ(f.tray->state().tooltip, "溪石舟 · 需要处理");

  // The first of two fails, the second lands: the tray is right, so the same
  // state is not sent again.
  f.refresher.refresh({TrayLevel::Online, true});
  f.refresher.refresh({TrayLevel::WaitingForYou, false});
  f.tray->fail_updates = true;
  // Runs only the first queued update (Online, paused), which fails. The second one, run below,
  // succeeds, and so it alone decides what counts as last applied.
  EXPECT_EQ(f.tray->apply_pending(1), 1u);
  f.tray->fail_updates = false;
  EXPECT_EQ(f.tray->apply_pending(1), 1u);
  // The tray already shows WaitingForYou from the update that landed, so this refresh queues
  // nothing.
  f.refresher.refresh({TrayLevel::WaitingForYou, false});
  EXPECT_EQ(f.tray->apply_pending(), 0u);
  EXPECT_EQ(f.tray->state().tooltip, "溪石舟 · 等你操作");
  EXPECT_EQ(f.refresher.last_applied(), (TrayState{TrayLevel::WaitingForYou, false}));
}

// Sign-out enabling goes straight to the tray item, with no refresh of the state needed. It starts
// disabled because the menu built by tray_config has it so.
TEST(TrayRefresh, SignOutItemFollowsTheSession) {
  RefreshFixture f;
  EXPECT_FALSE(f.tray->state().enabled["sign_out"]);
  f.refresher.set_sign_out_enabled(true);
  EXPECT_TRUE(f.tray->state().enabled["sign_out"]);
  f.refresher.set_sign_out_enabled(false);
  EXPECT_FALSE(f.tray->state().enabled["sign_out"]);
}

}  // namespace
}  // namespace qlm::tray
