#pragma once

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantList>

#include <vector>

namespace pellory {

// The runs of a series' points that are drawn as one line each: a point
// whose y is not a number is a gap that ends a run.
std::vector<std::vector<QPointF>> graphRuns(const QVariantList& points);

// A small line graph of one statistics series: points in the unit square
// (x 0 at the left, y 0 at the bottom) drawn over the item, with gaps where
// a point has no value. A run of a single point shows as a dot.
class StatsGraphItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY pointsChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit StatsGraphItem(QQuickItem* parent = nullptr);

    QVariantList points() const { return points_; }
    void setPoints(const QVariantList& points);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void pointsChanged();
    void colorChanged();

private:
    QVariantList points_;
    QColor color_{Qt::white};
};

}  // namespace pellory
