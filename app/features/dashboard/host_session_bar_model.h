#pragma once

#include <QObject>
#include <QString>

#include "base/clock.h"

namespace pellory {

class WebRtcSessionManager;

// The bar of a session in which another desk views this one: who, for how
// long, what they may do, and the way to end it. Shown from the approval on
// until the session ends; while connected it re-reads the clock every second.
class HostSessionBarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString qualityText READ qualityText NOTIFY changed)
    Q_PROPERTY(bool allowControl READ allowControl NOTIFY changed)
    Q_PROPERTY(bool allowFileTransfer READ allowFileTransfer NOTIFY changed)

public:
    HostSessionBarModel(WebRtcSessionManager& engine, Clock& clock, QObject* parent = nullptr);

    bool shown() const;
    bool connected() const;
    QString text() const;
    QString qualityText() const;
    bool allowControl() const;
    bool allowFileTransfer() const;
    bool ticking() const { return ticker_.active(); }

    // "Disconnect" when connected, "Cancel" before.
    Q_INVOKABLE void end();
    Q_INVOKABLE void setAllowControl(bool value);
    Q_INVOKABLE void setAllowFileTransfer(bool value);

signals:
    void changed();

private:
    void onEngineChanged();
    QString peerText() const;

    WebRtcSessionManager& engine_;
    Clock& clock_;
    TimerHandle ticker_;
};

}  // namespace pellory
