// The desktop platform as the application sees it: the main loop, windows
// with their webviews, the page bridge, and the small desktop services.
// Only src/platform/gtk includes GTK/WebKit headers; everything above this
// interface is plain C++ that the fake backend can drive without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cookies.h"
#include "platform/dialog.h"
#include "platform/secret_store.h"
#include "platform/notifier.h"
#include "platform/restart.h"
#include "platform/shortcut.h"
#include "platform/tray.h"

namespace qlm::platform {

// Ordered: records keep the order in which their fields are written.
using Json = nlohmann::ordered_json;

// The private scheme the application's own pages are served from, and the
// origin of those pages.
inline constexpr const char* kAssetScheme = "qlm";
inline constexpr const char* kAssetOrigin = "qlm://localhost";

// The name of the application's desktop entry, the login item's and the
// launcher's alike: desktops know the application by it.
inline constexpr const char* kDesktopEntryName = "com.quillmarsh.helper.desktop";

// An operation's failure, with the platform's own text.
struct Error {
  std::string message;
};

template <typename T>
struct Result {
  std::optional<T> value;
  Error error;
  bool ok() const { return value.has_value(); }
  static Result success(T v) { return Result{std::move(v), {}}; }
  static Result failure(std::string msg) { return Result{std::nullopt, Error{std::move(msg)}}; }
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1.0;
};

enum class PageLoadEvent { Started, Finished };

// What a page's download request carries to the application.
struct DownloadRequest {
  uint64_t id = 0;  // this download's own number, never reused in the process
  std::string url;
  // The engine's name for the file (from the page or the response); may be
  // empty.
  std::string suggested_name;
  // Stops the download once accepted, from any thread; the engine then
  // reports it failed through on_download_finished. Empty where the platform
  // cannot stop one.
  std::function<void()> cancel = nullptr;
};

// The end of a download the application accepted: once per download.
struct DownloadFinish {
  uint64_t id = 0;
  std::string url;
  // Where the engine was told to write it.
  std::optional<std::string> path;
  bool success = false;
};

// What a window's navigation hook decides about one navigation.
enum class NavigationVerdict {
  Allow,
  Refuse,
  // Refused, and an outside address: when it was the top document that was
  // to leave, the window's `on_outside_navigation` gets it. A frame's
  // navigation never reaches that hook.
  RefuseAsOutside,
};

// Hooks of one webview window. All are called on the main thread.
struct WindowHooks {
  // Every navigation in the window, of the top document and of frames alike
  // (the platform cannot always tell which before the request would leave),
  // redirects included.
  std::function<NavigationVerdict(const std::string& url)> on_navigation;
  // A navigation judged RefuseAsOutside turned out to be the top document's.
  // Without this hook such navigations are simply refused. With it, the
  // window's engine also refuses, before any request goes out, every
  // http(s) or mailto document outside `WindowConfig::web_origin`.
  std::function<void(const std::string& url)> on_outside_navigation;
  // A request for a new window, by a link's target or by window.open; the
  // platform always refuses the window itself.
  std::function<void(const std::string& url)> on_new_window;
  std::function<void(PageLoadEvent, const std::string& url)> on_page_load;
  // Return the destination path to accept the download, nullopt to cancel
  // it; without the hook every download is cancelled. The engine creates the
  // file exclusively: it never replaces anything already at that path.
  std::function<std::optional<std::string>(const DownloadRequest&)> on_download;
  std::function<void(const DownloadFinish&)> on_download_finished;
  // Bytes arrived for a download `on_download` accepted (by the id of its
  // request); called for every piece the engine receives.
  std::function<void(uint64_t id)> on_download_progress;
  // A key of `WindowConfig::accelerators` was pressed in the window; gets its id.
  std::function<void(const std::string& id)> on_accelerator;
};

// A key that acts while the window has the focus, before its page sees it
// ("CmdOrCtrl+Q"; the forms of shortcut.h).
struct WindowAccelerator {
  std::string id;
  std::string accelerator;
};

// Files dropped on a window reach its page, as the page's own drop events;
// one the page leaves becomes a navigation to the file, which the window's
// navigation hook judges.
struct WindowConfig {
  std::string label;
  // Path of a built-in page in the private scheme ("shell.html"), or an
  // absolute URL ("scheme://…"; tests only).
  std::string page;
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  std::optional<std::pair<double, double>> position;  // outer, logical
  // Without a position: centred on the screen; else the desktop places it.
  bool center = false;
  bool maximized = false;
  bool visible = true;
  std::string user_agent;                 // empty: the webview's own
  // The one web origin ("https://host[:port]") whose documents the window
  // may load over http(s); see WindowHooks::on_outside_navigation.
  std::string web_origin;
  std::vector<std::string> init_scripts;  // run at document start, top frame only
  std::vector<WindowAccelerator> accelerators;
  WindowHooks hooks;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Each operation may be called from any thread. A failure is reported by
  // the return value; callers usually ignore it.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
  virtual bool unminimize() = 0;
  virtual std::optional<bool> is_visible() = 0;
  // The window has the keyboard focus of the desktop.
  virtual std::optional<bool> is_focused() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<PhysicalPosition> outer_position() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;

  // The webview inside the window.
  virtual std::optional<std::string> url() = 0;
  virtual bool navigate(const std::string& url) = 0;
  virtual bool reload() = 0;
  virtual bool eval(const std::string& script) = 0;
};

enum class WindowEventKind { Moved, Resized, FocusGained, FocusLost, CloseRequested };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to true to keep the window open.
  bool* prevent_close = nullptr;
};

// A call from a page through the bridge. The platform has already bound it to
// the calling webview and checked its per-document nonce; `url` is the
// webview's URL at the moment of the call, read natively.
struct IpcRequest {
  std::string window_label;
  std::string webview_label;
  std::optional<std::string> url;
  std::string command;  // an application command, or "plugin:<module>|<op>"
  Json args;            // the payload object (null when absent)
  bool raw_payload = false;  // the page sent bytes instead of an object
};

// The answer of one call: a JSON value, or raw bytes (large binary answers).
struct IpcAnswer {
  bool ok = true;
  std::variant<Json, std::vector<uint8_t>> value;

  static IpcAnswer success(Json v) { return IpcAnswer{true, std::move(v)}; }
  static IpcAnswer bytes(std::vector<uint8_t> b) { return IpcAnswer{true, std::move(b)}; }
  static IpcAnswer failure(Json v) { return IpcAnswer{false, std::move(v)}; }
};

using IpcResponder = std::function<void(IpcAnswer)>;

enum class IpcDisposition {
  Answered,          // the application answered (or will answer) through the responder
  RunFrameworkOp,    // allowed framework operation: the platform performs it
};

using IpcHandler = std::function<IpcDisposition(const IpcRequest&, IpcResponder)>;

// A served asset of the private scheme.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using AssetHandler = std::function<AssetResponse(const std::string& path)>;

enum class RunEvent { Ready, Exit, Reopen };

// Launch at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<bool> enable() = 0;
  virtual Result<bool> disable() = 0;
};

// Links of the application's own URL schemes: the desktop starts this
// executable with the link as its argument.
class UrlSchemes {
 public:
  virtual ~UrlSchemes() = default;
  // Makes this executable the user's handler of links of `schemes`; answers
  // true. Blocking (files, the desktop's defaults): never on the main thread.
  virtual Result<bool> register_schemes(const std::vector<std::string>& schemes) = 0;
};

// The application and its main loop.
class Platform {
 public:
  virtual ~Platform() = default;

  // Handlers, installed before run().
  virtual void set_ipc_handler(IpcHandler handler) = 0;
  virtual void set_asset_handler(AssetHandler handler) = 0;
  virtual void set_window_event_handler(
      std::function<void(Window&, WindowEvent&)> handler) = 0;

  // Runs the main loop; `on_run_event` gets Ready once (the setup point), Exit
  // when the loop ends, Reopen when the desktop asks to reopen the app.
  // Returns the exit code the loop was asked to end with.
  virtual int run(std::function<void(RunEvent)> on_run_event) = 0;
  // Asks the loop to end; callable from any thread.
  virtual void request_exit(int code) = 0;
  // Runs `fn` on the main thread soon; callable from any thread. Once the
  // loop has ended, work is dropped: destroyed without running. False when
  // `fn` was dropped at once. (platform/main_thread.h waits on such work.)
  virtual bool post_to_main(std::function<void()> fn) = 0;

  // Windows. Creation happens on the main thread (the call is forwarded when
  // made elsewhere). The returned window lives until the process ends.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual std::optional<std::vector<Monitor>> monitors() = 0;

  // Delivers an event to the listening pages: of every window when
  // `target_label` is empty, else only of the windows with that label.
  virtual bool emit(const std::string& event, const Json& payload,
                    const std::string& target_label = "") = 0;

  // The icon of every window: 8-bit RGBA rows, top first.
  virtual void set_default_window_icon(const std::vector<uint8_t>& rgba, int width, int height) = 0;

  // Hands a URL to the desktop's default handler.
  virtual bool open_url(const std::string& url) = 0;
  // The count on the application's launcher icon, 0 for none. Only desktops
  // that listen for launcher entries show it; callable from any thread.
  virtual void set_badge_count(uint32_t count) = 0;
  // Shows an existing file selected in the file manager, or failing that
  // opens its folder; never through a shell. Call on the main thread;
  // `done` runs there later with whether either worked.
  virtual void reveal_file(const std::string& path, std::function<void(bool ok)> done) = 0;

  virtual Autostart& autostart() = 0;
  virtual UrlSchemes& url_schemes() = 0;

  // The desktop's secret store (blocking; never on the main thread).
  virtual SecretStore& secret_store() = 0;

  // Keeps the webviews' website data (cookies, storage) under `data_dir`,
  // across runs, and their caches under `cache_dir`. Only before the first
  // window; false when that is too late or the directories cannot be used
  // (the webviews then keep the engine's defaults).
  virtual bool use_website_data_dirs(const std::string& data_dir, const std::string& cache_dir) = 0;
  // The webviews' cookies (cookies.h).
  virtual CookieStore& cookies() = 0;
  // Asks `question` in a modal dialog on the main thread and returns at
  // once; nobody waits for the user. `done` runs once: on the main thread
  // with the answer, or with nothing when the dialog could not be shown or
  // the loop ended first (at once when it had ended already). Any thread.
  virtual void ask(const Question& question, std::function<void(std::optional<Answer>)> done) = 0;

  // Development builds only: the webviews trust certificates issued by the
  // authority in `ca_file` (PEM), for pages of `host` only. False when the
  // file cannot be read.
  virtual bool trust_authority_for_host(const std::string& ca_file, const std::string& host) = 0;

  // ---- Status-bar item, global shortcuts, notifications ----
  // The item stays until the returned handle is dropped; callable from any
  // thread.
  virtual Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  // Desktop notifications (notifier.h).
  virtual Notifier& notifier() = 0;
  // Starting an installed update, or this version again, once the loop has
  // ended (restart.h).
  virtual Restart& restart() = 0;
};

}  // namespace qlm::platform
