#include "features/session/frame_converter.h"

#include "features/session/yuv_to_rgb.h"

#include <QVideoFrameFormat>

#include <algorithm>
#include <cstring>

namespace pellory {

namespace {

bool planar420(const QVideoFrame& frame) {
    const auto format = frame.surfaceFormat().pixelFormat();
    return format == QVideoFrameFormat::Format_YUV420P || format == QVideoFrameFormat::Format_YV12;
}

// The first byte of `area`'s top-left corner in `plane` of a mapped frame.
const uchar* at(const QVideoFrame& frame, int plane, int x, int y) {
    return frame.bits(plane) + qsizetype(y) * frame.bytesPerLine(plane) + x;
}

// How many whole rows `plane` of a mapped frame has.
int rowsOf(const QVideoFrame& frame, int plane) {
    const int stride = frame.bytesPerLine(plane);
    return stride > 0 ? frame.mappedBytes(plane) / stride : 0;
}

// `area` of `plane` holds the same bytes in two mapped frames.
bool sameArea(const QVideoFrame& a, const QVideoFrame& b, int plane, QRect area) {
    for (int row = area.top(); row <= area.bottom(); ++row) {
        if (std::memcmp(at(a, plane, area.x(), row), at(b, plane, area.x(), row),
                        size_t(area.width())))
            return false;
    }
    return true;
}

}  // namespace

std::vector<int> FrameConverter::update(FramePicture& picture, const QVideoFrame& frame) {
    std::vector<int> changed;
    const auto nothing = [&] {
        previous_ = QVideoFrame();
        picture = {};
        return std::vector<int>();
    };
    const QSize size = frame.isValid() ? frame.size() : QSize();
    if (size.isEmpty()) return nothing();
    const bool resized = picture.size != size;
    if (resized) {
        picture.size = size;
        picture.tiles.assign(size_t(FramePicture::tileCount(size)), QImage());
    }
    const int count = int(picture.tiles.size());

    if (!planar420(frame)) {
        // Formats the decoder does not deliver: converted whole, then cut.
        const QImage whole = frame.toImage().convertToFormat(QImage::Format_RGB32);
        if (whole.size() != size) return nothing();
        for (int tile = 0; tile < count; ++tile) {
            picture.tiles[size_t(tile)] = whole.copy(FramePicture::tileRect(size, tile));
            changed.push_back(tile);
        }
        previous_ = QVideoFrame();
        return changed;
    }

    QVideoFrame current = frame;
    if (!current.map(QVideoFrame::ReadOnly)) return nothing();
    // YV12 carries V before U.
    const int u = current.surfaceFormat().pixelFormat() == QVideoFrameFormat::Format_YV12 ? 2 : 1;
    const int v = 3 - u;
    const bool bt709 =
        current.surfaceFormat().colorSpace() == QVideoFrameFormat::ColorSpace_BT709;
    // Qt lays out the chroma of an odd-height frame without its last row:
    // the bottom pixel row then takes the row above's chroma.
    const int chromaRows = std::min(rowsOf(current, u), rowsOf(current, v));
    if (chromaRows < size.height() / 2 || rowsOf(current, 0) < size.height()) {
        current.unmap();
        return nothing();  // not a frame of its stated size
    }
    QVideoFrame previous = previous_;
    const bool comparable =
        !resized && previous.isValid() && previous.size() == size &&
        previous.surfaceFormat().pixelFormat() == current.surfaceFormat().pixelFormat() &&
        previous.surfaceFormat().colorSpace() == current.surfaceFormat().colorSpace() &&
        previous.map(QVideoFrame::ReadOnly);
    for (int tile = 0; tile < count; ++tile) {
        const QRect r = FramePicture::tileRect(size, tile);
        // The chroma of the tile's rows and columns (odd edges round up).
        const int cx = r.x() / 2, cy = r.y() / 2;
        const int cw = (r.x() + r.width() + 1) / 2 - cx;
        const int ch = std::min((r.y() + r.height() + 1) / 2, chromaRows) - cy;
        if (comparable && sameArea(current, previous, 0, r) &&
            sameArea(current, previous, u, QRect(cx, cy, cw, ch)) &&
            sameArea(current, previous, v, QRect(cx, cy, cw, ch))) {
            continue;
        }
        QImage image(r.size(), QImage::Format_RGB32);
        const int withChroma = std::min(r.height(), 2 * ch);
        yuv420ToRgb32(at(current, 0, r.x(), r.y()), current.bytesPerLine(0), at(current, u, cx, cy),
                      current.bytesPerLine(u), at(current, v, cx, cy), current.bytesPerLine(v),
                      r.width(), withChroma, bt709, image.bits(), int(image.bytesPerLine()));
        if (withChroma < r.height()) {
            yuv420ToRgb32(at(current, 0, r.x(), r.bottom()), current.bytesPerLine(0),
                          at(current, u, cx, chromaRows - 1), current.bytesPerLine(u),
                          at(current, v, cx, chromaRows - 1), current.bytesPerLine(v), r.width(),
                          1, bt709, image.scanLine(r.height() - 1), int(image.bytesPerLine()));
        }
        picture.tiles[size_t(tile)] = std::move(image);
        changed.push_back(tile);
    }
    if (comparable) previous.unmap();
    current.unmap();
    previous_ = frame;
    return changed;
}

}  // namespace pellory
