#include "features/session/video_frame_item.h"

#include <QPainter>
#include <QVideoFrame>

namespace pellory {

VideoFrameItem::VideoFrameItem(QQuickItem* parent)
    : QQuickPaintedItem(parent),
      converter_([this] {
          // Runs on the converter's thread; the item itself is only touched
          // on its own. Posted calls die with the item.
          QMetaObject::invokeMethod(this, &VideoFrameItem::onConverted, Qt::QueuedConnection);
      }) {
    setOpaquePainting(true);
    setFillColor(Qt::black);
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
    if (image_.size() != before) emit frameSizeChanged();
    update();
}

void VideoFrameItem::paint(QPainter* painter) {
    if (image_.isNull()) return;
    const QSizeF area = size();
    QSizeF target = image_.size().toSizeF().scaled(area, Qt::KeepAspectRatio);
    const QRectF rect((area.width() - target.width()) / 2, (area.height() - target.height()) / 2,
                      target.width(), target.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(rect, image_);
    if (arrivedAt_ && renderer_) {
        renderer_->notePresented(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - *arrivedAt_));
    }
    arrivedAt_.reset();
}

}  // namespace pellory
