/*
 * Draws one statistics series as a line with a translucent fill beneath it, split at gaps into
 * separate runs. graphRuns() scans the point list once and starts a new run after any non-finite
 * coordinate. paint() maps each run from the unit square into item pixels and strokes it, or draws
 * a dot for a lone point. Setting points or a colour schedules a repaint through update().
 */
#include "features/session/stats_graph_item.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace pellory {

// Example: (0, .2), (.1, NaN), (.2, .4), (.3, .5) gives the runs [(0, .2)] and [(.2, .4), (.3,
// .5)]. A non-finite x breaks a run just as a NaN y does.
std::vector<std::vector<QPointF>> graphRuns(const QVariantList& points) {
    std::vector<std::vector<QPointF>> runs;
    bool inRun = false;
    for (const auto& value : points) {
        const QPointF p = value.toPointF();
        if (!std::isfinite(p.x()) || !std::isfinite(p.y())) {
            inRun = false;
            continue;
        }
        if (!inRun) runs.emplace_back();
        runs.back().push_back(p);
        inRun = true;
    }
    return runs;
}

StatsGraphItem::StatsGraphItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// Unlike setColor, this emits and repaints on every assignment without comparing to the old list.
void StatsGraphItem::setPoints(const QVariantList& points) {
    points_ = points;
    emit pointsChanged();
    update();
}

void StatsGraphItem::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void StatsGraphItem::paint(QPainter* painter) {
    const double w = width();
    const double h = height();
    // Keep the line inside the item at full scale and at zero.
    const double inset = 1.5;
    // The y axis is flipped and squeezed by the inset. With h = 40, y = 1 maps to 1.5 and y = 0
    // maps to 38.5, while x spans the full width.
    const auto at = [&](QPointF p) {
        return QPointF(p.x() * w, inset + (1.0 - p.y()) * (h - 2 * inset));
    };
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color_, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter->setPen(pen);
    QColor fill = color_;
    fill.setAlphaF(0.18);
    for (const auto& run : graphRuns(points_)) {
        if (run.size() == 1) {
            painter->setBrush(color_);
            painter->drawEllipse(at(run.front()), 1.8, 1.8);
            // drawPath below fills with the current brush, so leaving it set would paint each
            // line's path solid.
            painter->setBrush(Qt::NoBrush);
            continue;
        }
        QPainterPath line(at(run.front()));
        for (std::size_t i = 1; i < run.size(); ++i) line.lineTo(at(run[i]));
        // The fill drops to the item's bottom edge h, not the inset baseline, beneath the run's
        // first and last x.
        QPainterPath area = line;
        area.lineTo(at(run.back()).x(), h);
        area.lineTo(at(run.front()).x(), h);
        area.closeSubpath();
        // The fill goes first so the stroke stays on top of it.
        painter->fillPath(area, fill);
        painter->drawPath(line);
    }
}

}  // namespace pellory
