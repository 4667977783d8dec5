#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVideoSink>

namespace pellory {

// Shows the latest frame of a video sink by painting it as an image. Unlike
// VideoOutput it draws under the software scene graph, which is the fast path
// where OpenGL is only emulated (Xvfb, VMs, remote sessions). The frame keeps
// its aspect ratio, centred on black.
class VideoFrameItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)

public:
    explicit VideoFrameItem(QQuickItem* parent = nullptr);

    QVideoSink* videoSink() const { return sink_; }
    void setVideoSink(QVideoSink* sink);
    QSize frameSize() const { return image_.size(); }

    void paint(QPainter* painter) override;

signals:
    void videoSinkChanged();
    void frameSizeChanged();

private:
    void onFrame(const QVideoFrame& frame);

    QPointer<QVideoSink> sink_;
    QMetaObject::Connection frameConnection_;
    QImage image_;
};

}  // namespace pellory
