// The Linux window shell: a GTK 3 window holding a WebKitGTK 4.1 web view.
#pragma once

#include "shell/window_shell.h"

namespace talvora::app {

class GtkWindowShell final : public WindowShell {
 public:
  Status run(const ShellSettings& settings) override;
};

}  // namespace talvora::app
