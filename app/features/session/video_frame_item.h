#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVideoSink>

#include <chrono>
#include <optional>

#include "features/session/frame_converter.h"
#include "webrtc/video_renderer.h"

namespace pellory {

// Shows the latest frame of a video sink by painting it as an image. Unlike
// VideoOutput it draws under the software scene graph, which is the fast path
// where OpenGL is only emulated (Xvfb, VMs, remote sessions). The frame keeps
// its aspect ratio, centred on black.
class VideoFrameItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)
    // Told how long each frame took from reaching this item to being drawn.
    Q_PROPERTY(pellory::webrtc::VideoRenderer* renderer READ renderer WRITE setRenderer NOTIFY
                   rendererChanged)

public:
    explicit VideoFrameItem(QQuickItem* parent = nullptr);

    QVideoSink* videoSink() const { return sink_; }
    void setVideoSink(QVideoSink* sink);
    QSize frameSize() const { return image_.size(); }
    webrtc::VideoRenderer* renderer() const { return renderer_; }
    void setRenderer(webrtc::VideoRenderer* renderer);

    void paint(QPainter* painter) override;

signals:
    void videoSinkChanged();
    void frameSizeChanged();
    void rendererChanged();

private:
    void onFrame(const QVideoFrame& frame);
    void onConverted();

    QPointer<QVideoSink> sink_;
    QMetaObject::Connection frameConnection_;
    QImage image_;
    QPointer<webrtc::VideoRenderer> renderer_;
    // When the frame not yet drawn reached this item; a newer frame replaces
    // an undrawn one, and its time with it.
    std::optional<std::chrono::steady_clock::time_point> arrivedAt_;
    // Last: its thread stops before the members it reports into go.
    FrameConverter converter_;
};

}  // namespace pellory
