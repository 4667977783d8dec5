#pragma once

#include <QIcon>

namespace pellory {

// The program's icon (window and tray), drawn at the sizes desktops ask for,
// so that no image plug-in or file is needed at run time.
QIcon appIcon();

}  // namespace pellory
