#pragma once

#include "view_controller.h"

namespace pellory::win32 {

// Registers the native plug-ins with the view controller's registry in the
// order the application expects them: file drag-and-drop, the secure
// credential store, the WebRTC stack, then the host agent.
void registerPlugins(ViewController& controller);

}  // namespace pellory::win32
