#pragma once

#include <QtGlobal>

namespace pellory {

// Limited-range BT.601 (or BT.709) 4:2:0 planes to 0xffRRGGBB pixels
// (QImage::Format_RGB32) on the CPU; odd widths and heights take the last
// chroma sample. The session's decoder delivers planar 4:2:0, converted here
// with libyuv's vectorised rows: QVideoFrame::toImage() would convert through
// an OpenGL context, which on machines without a GPU is a software rasteriser
// that costs about a core at 1080p30.
void yuv420ToRgb32(const uchar* y, int yStride, const uchar* u, int uStride, const uchar* v,
                   int vStride, int width, int height, bool bt709, uchar* out, int outStride);

}  // namespace pellory
