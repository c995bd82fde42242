// Global shortcuts through keybinder, which grabs the key on the X11 root
// window. Wayland offers no such grab, so registration fails there.
#include "platform/gtk/gtk_desktop.h"

// After our own headers: Xlib defines macros such as Status and None.
#include <gdk/gdkx.h>
#include <keybinder.h>

namespace qlm::platform::gtk {

namespace {

void on_key(const char*, void* data) {
  // keybinder reports presses only.
  (*static_cast<std::function<void(ShortcutState)>*>(data))(ShortcutState::Pressed);
}

class KeybinderShortcuts : public GlobalShortcuts {
 public:
  explicit KeybinderShortcuts(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

  std::string register_shortcut(const std::string& accelerator,
                                std::function<void(ShortcutState)> handler) override {
    auto keystring = gtk_accelerator(accelerator);
    if (!keystring) return "快捷键写法无法识别：" + accelerator;
    auto r = ctx_->call([keystring = *keystring, handler = std::move(handler)]() -> std::string {
      GdkDisplay* display = gdk_display_get_default();
      if (!display || !GDK_IS_X11_DISPLAY(display)) return "当前桌面不是 X11，不能注册全局快捷键";
      static bool initialised = false;
      if (!initialised) {
        keybinder_init();
        initialised = true;
      }
      // Bindings last as long as the process, and so do their handlers.
      auto data = std::make_unique<std::function<void(ShortcutState)>>(handler);
      if (!keybinder_bind(keystring.c_str(), on_key, data.get()))
        return "按键 " + keystring + " 已被其他程序占用或无法抓取";
      data.release();
      return {};
    });
    return r ? *r : "主循环已结束";
  }

 private:
  std::shared_ptr<Context> ctx_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts(std::shared_ptr<Context> ctx) {
  return std::make_unique<KeybinderShortcuts>(std::move(ctx));
}

}  // namespace qlm::platform::gtk
