#pragma once
#include "shell/app_context.hpp"

namespace tirnel::shell {

// The 16×16 window icon as raw RGBA, generated at build time from desktop/icons/16x16.png.
const WindowIcon& window_icon();

}  // namespace tirnel::shell
