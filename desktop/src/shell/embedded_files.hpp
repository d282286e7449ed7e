#pragma once
// The web UI's files, compressed at build time from the UI build's output folder.
#include <span>

#include "shell/app_context.hpp"

namespace tirnel::shell {

std::span<const EmbeddedFile> embedded_files();

}  // namespace tirnel::shell
