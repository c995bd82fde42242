// Whether the pages can only be drawn by software GL on this machine.
#pragma once

#include <filesystem>
#include <functional>

namespace qlm::platform {

// Where the facts come from; tests point them elsewhere.
struct DrawingSources {
  std::filesystem::path dri_dir = "/dev/dri";
  std::function<const char*(const char*)> env;  // empty: std::getenv
};

// True without a GPU render node this user may open (a virtual machine or a
// container without a GPU), or when Mesa is told to draw in software. GL
// compositing then runs on the CPU, and costs more there than drawing the
// pages directly.
bool software_gl_only(const DrawingSources& sources = {});

}  // namespace qlm::platform
