#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QVideoSink>

#include <chrono>
#include <optional>
#include <vector>

#include "features/session/frame_converter.h"
#include "webrtc/video_renderer.h"

namespace pellory {

// Shows the latest frame of a video sink as image nodes of the scene, one per
// tile of the picture. Unlike VideoOutput it draws under the software scene
// graph, which is the fast path where OpenGL is only emulated (Xvfb, VMs,
// remote sessions); there each converted tile becomes its node's texture
// without a copy, and the scene draws only the tiles that changed (and what
// lies over them) into the window. The frame keeps its aspect ratio, centred
// on black.
class VideoFrameItem : public QQuickItem {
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
    QSize frameSize() const { return picture_.size; }
    webrtc::VideoRenderer* renderer() const { return renderer_; }
    void setRenderer(webrtc::VideoRenderer* renderer);

signals:
    void videoSinkChanged();
    void frameSizeChanged();
    void rendererChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void onFrame(const QVideoFrame& frame);
    // On the thread that renders the scene, once the frame it drew is done.
    void onRendered();

    QPointer<QVideoSink> sink_;
    QMetaObject::Connection frameConnection_;
    QMetaObject::Connection renderedConnection_;
    FramePicture picture_;
    // Per tile: changed since the scene last took it as a texture.
    std::vector<bool> tileChanged_;
    // The tile nodes must be laid out again (new size, new picture).
    bool layoutChanged_ = false;
    QPointer<webrtc::VideoRenderer> renderer_;
    // When the frame not yet drawn reached this item; a newer frame replaces
    // an undrawn one, and its time with it.
    std::optional<std::chrono::steady_clock::time_point> arrivedAt_;
    // The same, handed to the render thread with the frame's texture: the
    // scene draws it next. Only touched while the scene is synchronised and
    // on the render thread.
    std::optional<std::chrono::steady_clock::time_point> drawingArrivedAt_;
    FrameConverter converter_;
};

}  // namespace pellory
