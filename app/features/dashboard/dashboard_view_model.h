#pragma once

#include <QObject>
#include <QString>

#include <qcorotask.h>

namespace pellory {

class AppSettings;
class SignalingService;
class WebRtcSessionManager;

// What the dashboard shows and does beyond plain bindings to the engine:
// the signaling pill, the incoming request's sentence, which screen the
// shell shows, and connecting from the typed ID.
class DashboardViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString deskId READ deskId NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString signalingLabel READ signalingLabel NOTIFY changed)
    Q_PROPERTY(QString signalingColor READ signalingColor NOTIFY changed)
    Q_PROPERTY(bool sessionVisible READ sessionVisible NOTIFY changed)
    Q_PROPERTY(QString requestText READ requestText NOTIFY changed)
    Q_PROPERTY(QString passwordTitle READ passwordTitle NOTIFY changed)
    Q_PROPERTY(QString sessionStatus READ sessionStatus NOTIFY changed)

public:
    DashboardViewModel(AppSettings& settings, SignalingService& signaling,
                       WebRtcSessionManager& engine, QObject* parent = nullptr);

    QString deskId() const;
    QString deviceName() const;
    QString signalingLabel() const;
    QString signalingColor() const;
    // The session screen replaces the dashboard while this desk is the
    // viewing side of a session that has not ended.
    bool sessionVisible() const;
    QString requestText() const;
    QString passwordTitle() const;
    // The engine's status while a session is under way; the engine keeps its
    // last text after the end, which is no longer news.
    QString sessionStatus() const;

    // The "Connect" button and Enter in the ID field: the ID is normalized
    // (an input that normalizes to nothing does nothing), kept in the address
    // book, then the engine connects with the saved alias and password.
    Q_INVOKABLE void connectFromInput(const QString& input);
    // The signaling pill: try the server again now.
    Q_INVOKABLE void reconnect();

signals:
    void changed();

private:
    QCoro::Task<> connectTo(QString id);

    AppSettings& settings_;
    SignalingService& signaling_;
    WebRtcSessionManager& engine_;
};

}  // namespace pellory
