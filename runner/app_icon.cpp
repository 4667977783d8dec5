/*
 * Paints the icon with QPainter at eight sizes and bundles them in one QIcon, so the platform can
 * pick the nearest size.
 */
#include "app_icon.h"

#include <QPainter>
#include <QPixmap>

namespace pellory {

namespace {

// Every coordinate is a fraction of the side, so all sizes share the same proportions; at 32 px
// the screen is a 21.76 by 14.72 rectangle placed at 5.12, 6.4.
QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal s = size;
    // A light-blue tile with a dark screen on its stand.
    p.setBrush(QColor(0x29, 0xb6, 0xf6));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    p.setBrush(QColor(0x0b, 0x10, 0x20));
    p.drawRoundedRect(QRectF(s * 0.16, s * 0.2, s * 0.68, s * 0.46), s * 0.06, s * 0.06);
    p.drawRect(QRectF(s * 0.43, s * 0.66, s * 0.14, s * 0.09));
    p.drawRoundedRect(QRectF(s * 0.3, s * 0.74, s * 0.4, s * 0.07), s * 0.03, s * 0.03);
    return pixmap;
}

}  // namespace

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(drawIcon(size));
    return icon;
}

}  // namespace pellory
