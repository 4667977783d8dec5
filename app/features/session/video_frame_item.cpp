#include "features/session/video_frame_item.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QVideoFrame>

#include <cmath>

namespace pellory {

VideoFrameItem::VideoFrameItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
}

void VideoFrameItem::setVideoSink(QVideoSink* sink) {
    if (sink_ == sink) return;
    disconnect(frameConnection_);
    sink_ = sink;
    if (sink_) {
        frameConnection_ =
            connect(sink_, &QVideoSink::videoFrameChanged, this, &VideoFrameItem::onFrame);
        onFrame(sink_->videoFrame());
    }
    emit videoSinkChanged();
}

void VideoFrameItem::setRenderer(webrtc::VideoRenderer* renderer) {
    if (renderer_ == renderer) return;
    renderer_ = renderer;
    emit rendererChanged();
}

void VideoFrameItem::onFrame(const QVideoFrame& frame) {
    const auto arrivedAt = std::chrono::steady_clock::now();
    const QSize before = picture_.size;
    const std::vector<int> changed = converter_.update(picture_, frame);
    if (picture_.size != before) {
        tileChanged_.assign(picture_.tiles.size(), true);
        layoutChanged_ = true;
        emit frameSizeChanged();
    } else if (changed.empty()) {
        return;  // the same pixels as shown
    }
    for (const int tile : changed) tileChanged_[size_t(tile)] = true;
    arrivedAt_ = picture_.size.isEmpty() ? std::nullopt : std::optional(arrivedAt);
    update();
    // Qt's X11 plug-in holds a window's repaint request for 5 ms (idle time
    // for the event loop, which also paces animations where there is no
    // vertical sync); a remote screen's frame is drawn at the next turn of the
    // event loop instead.
    if (QQuickWindow* w = window())
        QCoreApplication::postEvent(w, new QEvent(QEvent::UpdateRequest), Qt::HighEventPriority);
}

void VideoFrameItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    layoutChanged_ = true;
    update();
}

void VideoFrameItem::itemChange(ItemChange change, const ItemChangeData& data) {
    if (change == ItemSceneChange) {
        disconnect(renderedConnection_);
        if (data.window) {
            // Emitted by the thread that renders, which may not be ours.
            renderedConnection_ = connect(data.window, &QQuickWindow::afterRendering, this,
                                          &VideoFrameItem::onRendered, Qt::DirectConnection);
        }
    }
    QQuickItem::itemChange(change, data);
}

QSGNode* VideoFrameItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // Runs while the item's thread waits for the scene to take its state.
    auto* background = static_cast<QSGRectangleNode*>(old);
    if (!background) {
        background = window()->createRectangleNode();
        background->setColor(Qt::black);
    }
    const QRectF area = boundingRect();
    // The software scene graph marks the rectangle for repainting on every
    // setRect, even an unchanged one.
    if (background->rect() != area) background->setRect(area);
    const size_t count = picture_.tiles.size();
    if (size_t(background->childCount()) != count) {
        while (QSGNode* child = background->firstChild()) {
            background->removeChildNode(child);
            delete child;
        }
    }
    if (count == 0) return background;
    const bool adding = background->childCount() == 0;
    std::vector<QSGImageNode*> nodes;
    nodes.reserve(count);
    if (adding) {
        for (size_t tile = 0; tile < count; ++tile) {
            QSGImageNode* node = window()->createImageNode();
            node->setOwnsTexture(true);
            node->setFiltering(QSGTexture::Linear);
            nodes.push_back(node);
        }
    } else {
        for (QSGNode* child = background->firstChild(); child; child = child->nextSibling())
            nodes.push_back(static_cast<QSGImageNode*>(child));
    }
    bool drawn = false;
    for (size_t tile = 0; tile < count; ++tile) {
        if (!adding && !tileChanged_[tile]) continue;
        // The texture shares the tile image's pixels (the software scene
        // graph takes an RGB32 image as it is); the previous texture goes,
        // and with it the last hold on the tile's previous image.
        nodes[tile]->setTexture(
            window()->createTextureFromImage(picture_.tiles[tile], QQuickWindow::TextureIsOpaque));
        tileChanged_[tile] = false;
        drawn = true;
    }
    if (adding || layoutChanged_) {
        // Tile edges fall on whole pixels, so that neighbouring tiles neither
        // overlap nor leave a gap when the picture is scaled.
        const QSizeF size = picture_.size.toSizeF();
        const QSizeF fitted = size.scaled(area.size(), Qt::KeepAspectRatio);
        const QPointF origin((area.width() - fitted.width()) / 2,
                             (area.height() - fitted.height()) / 2);
        const double sx = fitted.width() / size.width(), sy = fitted.height() / size.height();
        for (size_t tile = 0; tile < count; ++tile) {
            const QRect r = FramePicture::tileRect(picture_.size, int(tile));
            const QPointF topLeft(std::round(origin.x() + r.left() * sx),
                                  std::round(origin.y() + r.top() * sy));
            const QPointF bottomRight(std::round(origin.x() + (r.left() + r.width()) * sx),
                                      std::round(origin.y() + (r.top() + r.height()) * sy));
            nodes[tile]->setRect(QRectF(topLeft, bottomRight));
            nodes[tile]->setSourceRect(QRectF(QPointF(0, 0), r.size().toSizeF()));
        }
        layoutChanged_ = false;
    }
    if (drawn) {
        drawingArrivedAt_ = arrivedAt_;
        arrivedAt_.reset();
    }
    // Only nodes with their textures may join the scene.
    if (adding) {
        for (QSGImageNode* node : nodes) background->appendChildNode(node);
    }
    return background;
}

void VideoFrameItem::onRendered() {
    if (!drawingArrivedAt_) return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - *drawingArrivedAt_);
    drawingArrivedAt_.reset();
    // The renderer belongs to the item's thread.
    QMetaObject::invokeMethod(
        this,
        [this, took] {
            if (renderer_) renderer_->notePresented(took);
        },
        Qt::QueuedConnection);
}

}  // namespace pellory
