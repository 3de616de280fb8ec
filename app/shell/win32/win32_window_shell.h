// The Windows window shell: a Win32 window holding a WebView2 web view.
#pragma once

#include "shell/window_shell.h"

namespace talvora::app {

class Win32WindowShell final : public WindowShell {
 public:
  Status run(const ShellSettings& settings) override;
};

}  // namespace talvora::app
