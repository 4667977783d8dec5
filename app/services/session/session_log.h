#pragma once

#include <QDebug>
#include <QString>

#include <exception>

#include <qcoro/qcorotask.h>

namespace pellory {

// "Pellory: {what} failed: {error}", the one form background failures of
// the session engine are reported in. Never given a secret.
inline void logSessionFailure(const QString& what, const QString& error) {
    qWarning().noquote() << QStringLiteral("Pellory: %1 failed: %2").arg(what, error);
}

// The message of the exception being handled, for the log line above.
inline QString currentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Awaits `task` and drops its failure: for clean-up steps that must not stop
// the ones after them.
inline QCoro::Task<> ignoringErrors(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

}  // namespace pellory
