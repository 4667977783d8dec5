#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

namespace pellory {

SingleInstance::SingleInstance(const QString& profileDir, QObject* parent)
    : QObject(parent), profileDir_(profileDir) {
    const auto digest = QCryptographicHash::hash(QDir(profileDir).absolutePath().toUtf8(),
                                                 QCryptographicHash::Sha256);
    serverName_ = QStringLiteral("pellory-") + QString::fromLatin1(digest.toHex().left(16));
}

bool SingleInstance::claim() {
    QDir().mkpath(profileDir_);
    lock_ = std::make_unique<QLockFile>(profileDir_ + QStringLiteral("/pellory.lock"));
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(100)) {
        QLocalSocket socket;
        socket.connectToServer(serverName_);
        if (socket.waitForConnected(1000)) {
            socket.write("activate\n");
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return false;
    }
    // The lock is ours, so a socket of that name is left over from a crash.
    QLocalServer::removeServer(serverName_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(serverName_);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return true;
}

}  // namespace pellory
