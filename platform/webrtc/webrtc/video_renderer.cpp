/*
 * Forwards frames from the first video track of a source stream into a QVideoSink, either one set
 * by the UI or one it owns, and derives the shown frame size and a rolling frame rate from them.
 * The renderer only falls back to a sink of its own after initialize(); before that, a null sink
 * means frames are counted but not stored. Muting acts on the source's audio tracks and is
 * reapplied whenever the source changes.
 */
#include "webrtc/video_renderer.h"

#include <cmath>

namespace pellory::webrtc {

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer() { QObject::disconnect(frameConnection_); }

void VideoRenderer::initialize() {
    if (initialized_) return;
    if (!sink_) {
        ownSink_ = std::make_unique<QVideoSink>();
        sink_ = ownSink_.get();
    }
    initialized_ = true;
    emit changed();
}

// sink_ is a QPointer, so a UI sink destroyed elsewhere reads as null. Clearing the sink after
// initialize() falls back to the owned sink, creating it if needed.
void VideoRenderer::setVideoSink(QVideoSink* sink) {
    if (sink == sink_) return;
    sink_ = sink;
    if (!sink) {
        if (!ownSink_ && initialized_) ownSink_ = std::make_unique<QVideoSink>();
        sink_ = ownSink_.get();
    }
    emit changed();
}

// Statistics restart with each source. A null source blanks the sink with an empty frame, so the
// last picture does not stay on screen.
void VideoRenderer::setSource(StreamPtr stream) {
    QObject::disconnect(frameConnection_);
    source_ = std::move(stream);
    videoTrack_.reset();
    frameSize_ = {};
    frameRate_ = 0;
    recentStarts_.clear();
    if (source_) {
        auto videos = source_->getVideoTracks();
        if (!videos.empty()) {
            videoTrack_ = videos.front();
            frameConnection_ =
                connect(videoTrack_.get(), &MediaStreamTrack::frame, this, &VideoRenderer::onFrame);
        }
    }
    if (!source_ && sink_) sink_->setVideoFrame(QVideoFrame());
    applyMuted();
    emit changed();
}

void VideoRenderer::setMuted(bool muted) {
    if (muted == muted_) return;
    muted_ = muted;
    applyMuted();
    emit changed();
}

void VideoRenderer::applyMuted() {
    if (!source_) return;
    for (const auto& track : source_->getAudioTracks()) track->setEnabled(!muted_);
}

// Atomic counters, so the drawing view may call this from its own thread.
void VideoRenderer::notePresented(std::chrono::microseconds renderTime) {
    presentMicros_ += renderTime.count();
    ++framesPresented_;
}

// The rate is frames divided by the span of start times, in microseconds, kept to about one
// second: 31 frames 33,333 µs apart span 0.99999 s and give 30. A timestamp going backwards
// restarts the window, and a frame with a negative start time leaves the rate alone. changed()
// fires only on a new size or when the rate moves by at least 0.5.
void VideoRenderer::onFrame(const QVideoFrame& frame) {
    if (sink_) sink_->setVideoFrame(frame);
    ++framesRendered_;
    bool visibleChange = false;
    if (frame.size() != frameSize_) {
        frameSize_ = frame.size();
        visibleChange = true;
    }
    const qint64 start = frame.startTime();
    if (start >= 0) {
        if (!recentStarts_.empty() && start < recentStarts_.back()) recentStarts_.clear();
        recentStarts_.push_back(start);
        while (recentStarts_.size() > 1 && start - recentStarts_.front() > 1'000'000) {
            recentStarts_.pop_front();
        }
        double rate = 0;
        if (recentStarts_.size() > 1) {
            const double span = double(recentStarts_.back() - recentStarts_.front()) / 1e6;
            if (span > 0) rate = double(recentStarts_.size() - 1) / span;
        }
        if (std::abs(rate - frameRate_) >= 0.5) {
            frameRate_ = rate;
            visibleChange = true;
        }
    }
    if (visibleChange) emit changed();
    emit frameRendered();
}

}  // namespace pellory::webrtc
