#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QVideoFrame>

#include <algorithm>
#include <vector>

namespace pellory {

// The picture the view shows, cut into tiles of `kColumns` × `kRows` pixels
// (those at the right and bottom edges may be smaller), row by row. A remote
// desktop mostly stands still between two frames: only the tiles whose pixels
// changed are converted and drawn again, so a cursor, a caret or a clock does
// not cost a whole 1080p frame in conversion, in the window's drawing and in
// the copy to the display. Tiles span the width of most screens: each tile
// costs a little on its own in conversion and drawing, which narrower tiles
// would multiply when the whole picture moves (a video, a scrolled page).
struct FramePicture {
    // Even, so that a tile starts on a chroma sample.
    static constexpr int kColumns = 2048;
    static constexpr int kRows = 32;

    QSize size;                 // empty: no picture (none yet, or the stream ended)
    std::vector<QImage> tiles;  // RGB32

    static int tilesAcross(QSize size) { return (size.width() + kColumns - 1) / kColumns; }
    static int tileCount(QSize size) {
        return size.isEmpty() ? 0 : tilesAcross(size) * ((size.height() + kRows - 1) / kRows);
    }
    // Where tile `tile` lies in a picture of `size`.
    static QRect tileRect(QSize size, int tile) {
        const int x = (tile % tilesAcross(size)) * kColumns;
        const int y = (tile / tilesAcross(size)) * kRows;
        return {x, y, std::min(kColumns, size.width() - x), std::min(kRows, size.height() - y)};
    }
};

// Turns decoded frames into a picture, tile by tile, comparing each frame
// with the one before. Planar 4:2:0 frames (what the session's decoder
// delivers) are converted with libyuv's vectorised rows, a fraction of a
// millisecond for a whole 1080p frame, so the view does it on its own thread
// as each frame arrives; other formats take QVideoFrame::toImage().
class FrameConverter {
public:
    // Brings `picture` up to `frame` and returns the tiles it replaced: all
    // of them when the size changed or the frame cannot be compared with the
    // previous one. An invalid or unreadable frame empties the picture.
    // Replaced tiles get new images: one the scene still draws is never
    // written to.
    std::vector<int> update(FramePicture& picture, const QVideoFrame& frame);

private:
    QVideoFrame previous_;  // the frame `picture` shows, to compare the next with
};

}  // namespace pellory
