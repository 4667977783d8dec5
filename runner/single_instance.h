#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pellory {

// The folder of the program's preferences and lock: <config dir>/Pellory.
QString defaultProfileDir();

// One running program per user profile. The first instance holds a lock file
// in its configuration folder and listens on a local socket in the runtime
// directory named after that folder; a later start finds the lock taken, asks
// the first instance to come forward and leaves. A lock or socket left by a
// crashed instance is stale and taken over.
//
// The socket speaks one request line per connection:
//   "activate"           show the window (no answer)
//   "reload-unattended"  read the unattended-access settings again; answered
//                        with one line, "ok" or "error: <text>"
// The socket is owner-only (and the runtime directory is the user's alone),
// so only the same user can ask.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Reads the unattended-access settings again: nothing when they are in
    // force, or what went wrong, in words for the requester.
    using UnattendedReloader = std::function<QCoro::Task<std::optional<QString>>()>;

    // `runtimeDir` holds the socket; empty means the user's runtime directory.
    explicit SingleInstance(const QString& profileDir, const QString& runtimeDir = {},
                            QObject* parent = nullptr);

    // True for the first instance. For a later one, the first instance has
    // been asked to show its window.
    bool claim();

    // Answers "reload-unattended". Until one is set the request is refused.
    void setUnattendedReloader(UnattendedReloader reloader) { reloader_ = std::move(reloader); }

    // --- for another process of the same user (the command line) ---
    enum class Presence {
        none,       // no running instance holds the profile
        answering,  // a running instance listens on the socket
        silent,     // the lock is held by a live process, but nothing listens
    };
    Presence presence(std::chrono::milliseconds connectLimit) const;
    // Sends `request` and waits for the one-line answer; nothing when no
    // answer came within `limit`.
    std::optional<QString> ask(const QByteArray& request, std::chrono::milliseconds limit) const;
    // The process that holds the lock, when it is known.
    std::optional<qint64> lockHolder() const;

signals:
    // Another start asked this instance to show itself.
    void activationRequested();

private:
    void serve(class QLocalSocket* socket);
    QCoro::Task<> answerReload(QLocalSocket* socket);
    QString lockPath() const;

    QString profileDir_;
    QString serverName_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    UnattendedReloader reloader_;
};

}  // namespace pellory
