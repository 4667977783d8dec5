#pragma once

#include <QSize>

namespace pellory {

// The screen resolution (pixels) a small viewer asks the host to switch to,
// from the viewer's device pixel ratio and the logical size of its view.
QSize computeMobileTargetResolution(double devicePixelRatio, double width, double height);

}  // namespace pellory
