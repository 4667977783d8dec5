#include "single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace pellory {

SingleInstance::SingleInstance(const QString& profileDir, QObject* parent)
    : QObject(parent), profileDir_(profileDir) {
    const auto digest = QCryptographicHash::hash(QDir(profileDir).absolutePath().toUtf8(),
                                                 QCryptographicHash::Sha256);
    // In the user's runtime directory (only the user can enter it), named
    // after the profile, so that two profiles of one user do not meet.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    serverName_ =
        dir + QStringLiteral("/pellory-") + QString::fromLatin1(digest.toHex().left(16));
}

bool SingleInstance::claim() {
    QDir().mkpath(profileDir_);
    lock_ = std::make_unique<QLockFile>(profileDir_ + QStringLiteral("/pellory.lock"));
    lock_->setStaleLockTime(0);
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
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(serverName_)) {
        qWarning() << "single instance: cannot listen on" << serverName_ << server_.errorString();
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return true;
}

}  // namespace pellory
