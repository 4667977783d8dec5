#include "features/session/video_frame_item.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QVideoFrame>

namespace pellory {

VideoFrameItem::VideoFrameItem(QQuickItem* parent)
    : QQuickItem(parent), converter_([this] {
          // Runs on the converter's thread; the item itself is only touched
          // on its own. Posted calls die with the item.
          QMetaObject::invokeMethod(this, &VideoFrameItem::onConverted, Qt::QueuedConnection);
      }) {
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
    converter_.submit(frame, std::chrono::steady_clock::now());
}

void VideoFrameItem::onConverted() {
    const QSize before = image_.size();
    if (!converter_.take(image_, arrivedAt_)) return;
    imageChanged_ = true;
    if (image_.size() != before) emit frameSizeChanged();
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
    background->setRect(area);
    auto* image = static_cast<QSGImageNode*>(background->firstChild());
    if (image_.isNull()) {
        delete image;
        return background;
    }
    const bool added = !image;
    if (added) {
        image = window()->createImageNode();
        image->setOwnsTexture(true);
        image->setFiltering(QSGTexture::Linear);
    }
    if (imageChanged_ || added) {
        // The texture shares the image's pixels (the software scene graph
        // takes an RGB32 image as it is); the previous texture goes, and with
        // it the last hold on the previous frame's buffer, which the converter
        // then reuses.
        image->setTexture(window()->createTextureFromImage(image_, QQuickWindow::TextureIsOpaque));
        imageChanged_ = false;
        drawingArrivedAt_ = arrivedAt_;
        arrivedAt_.reset();
    }
    const QSizeF target = image_.size().toSizeF().scaled(area.size(), Qt::KeepAspectRatio);
    image->setRect(
        QRectF(QPointF((area.width() - target.width()) / 2, (area.height() - target.height()) / 2),
               target));
    image->setSourceRect(QRectF(QPointF(0, 0), image_.size().toSizeF()));
    // Only a node with its texture may join the scene.
    if (added) background->appendChildNode(image);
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
