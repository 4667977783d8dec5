#pragma once

namespace pellory {

// Makes the screens' C++ types known to QML under "Pellory 1.0".
void registerScreenTypes();

}  // namespace pellory
