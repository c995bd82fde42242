// The tray's picture and tooltip for a state.
#pragma once

#include <string>

#include "core/tray_level.h"
#include "platform/tray.h"

namespace qlm::tray {

// The logo with a status dot in its bottom-right corner: greyed at level 1,
// the dot's colour by level, a white ring around it. Pure; the dot scales with
// the picture's width. Only whole pixels of `picture` are touched.
platform::RgbaImage compose_tray_icon(core::TrayLevel level, const platform::RgbaImage& picture);

// "溪石舟 · 这台电脑在线" and the others; paused changes it only at level 0.
std::string tray_tooltip(core::TrayState state);

}  // namespace qlm::tray
