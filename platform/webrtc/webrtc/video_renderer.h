#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

#include "webrtc/media.h"

namespace pellory::webrtc {

// The surface the viewer draws: shows the first video track of its source
// stream in a QVideoSink (QML's VideoOutput.videoSink), and reports the size
// and rate of the frames it shows. Frames arrive on the owner's thread.
class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY changed)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY changed)
    Q_PROPERTY(double frameRate READ frameRate NOTIFY changed)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY changed)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY changed)
public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // Makes the renderer ready to show frames: without a sink from the UI it
    // keeps its own, so frames stay observable.
    void initialize();
    bool initialized() const { return initialized_; }

    // Shows `stream` (its first video track); nullptr detaches the source.
    void setSource(StreamPtr stream);
    StreamPtr source() const { return source_; }
    bool hasSource() const { return source_ != nullptr; }

    QVideoSink* videoSink() const { return sink_; }
    void setVideoSink(QVideoSink* sink);

    QSize frameSize() const { return frameSize_; }
    // Frames per second over the last second of frame timestamps.
    double frameRate() const { return frameRate_; }
    qint64 framesRendered() const { return framesRendered_; }

    // The view that draws the frames reports each frame it finished drawing
    // with the time since the frame reached it (conversion, the wait for the
    // scene's next frame and the painting). Any thread.
    void notePresented(std::chrono::microseconds renderTime);
    qint64 framesPresented() const { return framesPresented_.load(); }
    double totalPresentSeconds() const { return double(presentMicros_.load()) / 1e6; }

    // Muting disables the source's audio tracks.
    bool muted() const { return muted_; }
    void setMuted(bool muted);

signals:
    void changed();
    void frameRendered();

private:
    void onFrame(const QVideoFrame& frame);
    void applyMuted();

    bool initialized_ = false;
    StreamPtr source_;
    TrackPtr videoTrack_;
    QMetaObject::Connection frameConnection_;
    QPointer<QVideoSink> sink_;
    std::unique_ptr<QVideoSink> ownSink_;
    QSize frameSize_;
    double frameRate_ = 0;
    qint64 framesRendered_ = 0;
    std::atomic<qint64> framesPresented_{0};
    std::atomic<qint64> presentMicros_{0};
    std::deque<qint64> recentStarts_;  // µs timestamps of the last second of frames
    bool muted_ = false;
};

}  // namespace pellory::webrtc
