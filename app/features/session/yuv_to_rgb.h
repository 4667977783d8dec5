#pragma once

#include <QImage>
#include <QVideoFrame>

namespace pellory {

// Draws a decoded frame into `image` (QImage::Format_RGB32, reused when it
// already has the frame's size) on the CPU. Planar 4:2:0 frames, which is
// what the session's decoder delivers, are converted here with libyuv's
// vectorised rows; QVideoFrame::toImage() would convert them through an OpenGL
// context, which on machines without a GPU is a software rasteriser that
// costs about a core at 1080p30. Other formats take toImage().
// False when the frame cannot be read.
bool frameToImage(const QVideoFrame& frame, QImage& image);

// The conversion itself: limited-range BT.601 (or BT.709) 4:2:0 planes to
// 0xffRRGGBB pixels; odd widths and heights take the last chroma sample.
void yuv420ToRgb32(const uchar* y, int yStride, const uchar* u, int uStride, const uchar* v,
                   int vStride, int width, int height, bool bt709, uchar* out, int outStride);

}  // namespace pellory
