/*
 * Keeps one running instance per profile folder and gives later processes of the same user a
 * line-based socket to reach it. claim takes a lock file in the profile folder and, if it gets the
 * lock, listens on a socket whose name the constructor derived from that folder. serve reads one
 * request line per connection and dispatches it, and answerReload awaits the reloader that the
 * owner set. When the lock is taken, claim sends activate instead. presence, ask and lockHolder
 * only read the lock file or open a client connection, so they suit a separate process.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <exception>

#include <signal.h>

namespace pellory {

namespace {

// Both requests are short words, so a pending line longer than this without a newline is dropped.
constexpr qint64 kMaxRequestLine = 64;

}  // namespace

QString defaultProfileDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Pellory");
}

SingleInstance::SingleInstance(const QString& profileDir, const QString& runtimeDir,
                               QObject* parent)
    : QObject(parent), profileDir_(profileDir) {
    // Hashing the absolute path makes a relative and an absolute spelling of one folder give the
    // same name; only the first 16 hex digits of the SHA-256 are kept, giving a name like <runtime
    // dir>/pellory-<16 hex digits>.
    const auto digest = QCryptographicHash::hash(QDir(profileDir).absolutePath().toUtf8(),
                                                 QCryptographicHash::Sha256);
    // In the user's runtime directory (only the user can enter it), named
    // after the profile, so that two profiles of one user do not meet.
    QString dir = runtimeDir;
    // Fallbacks in order: the given directory, then the user's runtime location, then the
    // temporary directory.
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    serverName_ = dir + QStringLiteral("/pellory-") + QString::fromLatin1(digest.toHex().left(16));
}

QString SingleInstance::lockPath() const { return profileDir_ + QStringLiteral("/pellory.lock"); }

bool SingleInstance::claim() {
    QDir().mkpath(profileDir_);
    lock_ = std::make_unique<QLockFile>(lockPath());
    // Zero turns off the age rule, so a lock held for a long time by a live instance is not taken
    // over.
    lock_->setStaleLockTime(0);
    // tryLock waits up to 100 ms. On failure there are at most 30 tries, each allowing up to 1 s
    // to connect and then a 100 ms pause. The result is false whether or not activate was
    // delivered.
    if (!lock_->tryLock(100)) {
        // The first instance may still be starting and not listen yet.
        for (int attempt = 0; attempt < 30; ++attempt) {
            QLocalSocket socket;
            socket.connectToServer(serverName_);
            if (socket.waitForConnected(1000)) {
                socket.write("activate\n");
                socket.waitForBytesWritten(1000);
                socket.disconnectFromServer();
                break;
            }
            QThread::msleep(100);
        }
        return false;
    }
    // The lock is ours, so a socket of that name is left over from a crash.
    QLocalServer::removeServer(serverName_);
    // Only the owning user may connect to the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only logged and claim still returns true. Later starts then find the lock
    // but no listener, and presence reports silent.
    if (!server_.listen(serverName_)) {
        qWarning() << "single instance: cannot listen on" << serverName_ << server_.errorString();
    }
    // One signal may stand for several queued connections, so all of them are drained.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_.nextPendingConnection()) serve(socket);
    });
    return true;
}

// Each connection handles exactly one line, and the socket deletes itself once it disconnects.
void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto handle = [this, socket] {
        // A partial line waits for more data unless the buffer already holds more than
        // kMaxRequestLine bytes without a newline.
        if (!socket->canReadLine()) {
            // A line longer than any request is not one of ours.
            if (socket->bytesAvailable() > kMaxRequestLine) socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(kMaxRequestLine + 1).trimmed();
        // Unhooking before dispatch keeps further data on this socket from running the handler
        // again while a reload is awaited.
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        if (line == "activate") {
            socket->disconnectFromServer();
            emit activationRequested();
        } else if (line == "reload-unattended") {
            // answerReload writes the answer and closes the connection itself once the reload
            // ends.
            auto answer = answerReload(socket);
            Q_UNUSED(answer);
        } else {
            socket->write("error: unknown request\n");
            socket->disconnectFromServer();
        }
    };
    connect(socket, &QLocalSocket::readyRead, this, handle);
    // The request may have arrived with the connection.
    if (socket->bytesAvailable() > 0) handle();
}

QCoro::Task<> SingleInstance::answerReload(QLocalSocket* socket) {
    // The client may disconnect during the wait, and the socket then deletes itself; the QPointer
    // notices this.
    QPointer<QLocalSocket> alive(socket);
    // The value starts as a refusal, so without a reloader the client gets "error: the running
    // desk is still starting".
    std::optional<QString> problem = QStringLiteral("the running desk is still starting");
    if (reloader_) {
        try {
            auto reload = reloader_();
            // Nothing from the reloader means the settings are in force; a thrown exception
            // becomes the error text instead.
            problem = co_await std::move(reload);
        } catch (const std::exception& error) {
            problem = QString::fromUtf8(error.what());
        }
    }
    if (!alive) co_return;
    // simplified collapses line breaks so the answer stays one line: "key\nmissing" is sent as
    // "error: key missing".
    const QByteArray answer =
        problem ? "error: " + problem->simplified().toUtf8() + "\n" : QByteArray("ok\n");
    alive->write(answer);
    alive->disconnectFromServer();
}

// Reads the pid recorded in the lock file without taking the lock. An unreadable file, or a pid of
// zero or less, gives nothing.
std::optional<qint64> SingleInstance::lockHolder() const {
    QLockFile lock(lockPath());
    qint64 pid = 0;
    QString host;
    QString app;
    if (!lock.getLockInfo(&pid, &host, &app) || pid <= 0) return std::nullopt;
    return pid;
}

SingleInstance::Presence SingleInstance::presence(std::chrono::milliseconds connectLimit) const {
    const auto holder = lockHolder();
    // A lock whose process is gone is stale: the next start takes it over.
    if (!holder || (::kill(static_cast<pid_t>(*holder), 0) != 0 && errno == ESRCH)) {
        return Presence::none;
    }
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    // connectLimit bounds only the connect; a refused or timed-out connect means the holder lives
    // but does not listen.
    if (!socket.waitForConnected(static_cast<int>(connectLimit.count()))) return Presence::silent;
    socket.abort();
    return Presence::answering;
}

std::optional<QString> SingleInstance::ask(const QByteArray& request,
                                           std::chrono::milliseconds limit) const {
    // One budget covers the connect, the write and every read; left() gives what remains of limit,
    // never below 0.
    QElapsedTimer elapsed;
    elapsed.start();
    const auto left = [&] {
        return static_cast<int>(std::max<qint64>(0, limit.count() - elapsed.elapsed()));
    };
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(left())) return std::nullopt;
    socket.write(request + "\n");
    if (!socket.waitForBytesWritten(left())) return std::nullopt;
    // readyRead can arrive before a whole line has come, so this loops, and it gives up once no
    // time is left.
    while (!socket.canReadLine()) {
        if (left() == 0 || !socket.waitForReadyRead(left())) return std::nullopt;
    }
    // The answer is read up to 4096 bytes and trimmed of its newline.
    return QString::fromUtf8(socket.readLine(4096)).trimmed();
}

}  // namespace pellory
