#pragma once

#include <QObject>
#include <QString>
#include <QVideoFrame>

#include <memory>
#include <vector>

#include "webrtc/types.h"

namespace pellory::webrtc {

// A media track: captured (host screen) or received (remote video/audio).
// Received video tracks hand their decoded frames out through `frame`, on the
// owner's thread.
class MediaStreamTrack : public QObject {
    Q_OBJECT
public:
    enum class ReadyState { Live, Ended };

    virtual QString id() const = 0;
    virtual MediaKind kind() const = 0;
    virtual QString label() const = 0;
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual ReadyState readyState() const = 0;
    // Ends the track for good: a captured track stops capturing.
    virtual void stop() = 0;

signals:
    void ended();
    void frame(const QVideoFrame& frame);
};
using TrackPtr = std::shared_ptr<MediaStreamTrack>;

// A plain container of tracks, as in the W3C MediaStream.
class MediaStream {
public:
    explicit MediaStream(QString id) : id_(std::move(id)) {}
    const QString& id() const { return id_; }
    const std::vector<TrackPtr>& getTracks() const { return tracks_; }
    std::vector<TrackPtr> getVideoTracks() const { return byKind(MediaKind::Video); }
    std::vector<TrackPtr> getAudioTracks() const { return byKind(MediaKind::Audio); }
    void addTrack(TrackPtr track);
    void removeTrack(const TrackPtr& track);

private:
    std::vector<TrackPtr> byKind(MediaKind kind) const;
    QString id_;
    std::vector<TrackPtr> tracks_;
};
using StreamPtr = std::shared_ptr<MediaStream>;

// An empty local media stream, e.g. the client's "pel-remote".
StreamPtr createLocalMediaStream(const QString& label);

}  // namespace pellory::webrtc
