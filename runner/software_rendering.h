#pragma once

namespace pellory {

// Chooses Qt Quick's software scene graph when OpenGL is only emulated on the
// CPU (llvmpipe, softpipe, SwiftShader) or missing: video drawn as images is
// far cheaper there than through an emulated GPU. Must run after the
// application object exists and before the first window. An explicit
// QT_QUICK_BACKEND wins.
void chooseSceneGraphBackend();

}  // namespace pellory
