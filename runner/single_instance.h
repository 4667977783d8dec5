#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace pellory {

// One running program per user profile. The first instance holds a lock file
// in its configuration folder and listens on a local socket in the runtime
// directory named after that folder; a later start finds the lock taken, asks
// the first instance to come forward and leaves. A lock or socket left by a
// crashed instance is stale and taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& profileDir, QObject* parent = nullptr);

    // True for the first instance. For a later one, the first instance has
    // been asked to show its window.
    bool claim();

signals:
    // Another start asked this instance to show itself.
    void activationRequested();

private:
    QString profileDir_;
    QString serverName_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace pellory
