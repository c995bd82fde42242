/*
 * Builds the per-process AppState and reaches it through the application's registry, either
 * requiring it or getting an empty pointer when it is not registered.
 */
#include "app/app_state.h"

namespace qlm {

AppState::AppState(std::shared_ptr<core::CoreSupervisor> core_sup, ShellSettings loaded)
    : core(std::move(core_sup)), settings(std::move(loaded)) {}

ShellSettings AppState::settings_copy() {
  std::lock_guard<std::mutex> g(settings_mu);
  return settings;
}

AppState& app_state(App& app) { return app.registry().get<AppState>("AppState"); }

std::shared_ptr<AppState> try_app_state(App& app) { return app.registry().try_get<AppState>(); }

}  // namespace qlm
