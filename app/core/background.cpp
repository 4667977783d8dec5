#include "core/background.h"

#include <QDebug>

#include <exception>

namespace pellory {
namespace {

QCoro::Task<> guarded(QString what, QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Pellory: %1 failed: %2").arg(what, QString::fromUtf8(e.what()));
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Pellory: %1 failed: unknown error").arg(what);
    }
}

}  // namespace

void runInBackground(const QString& what, QCoro::Task<> task) {
    // The returned task is dropped on purpose: QCoro keeps a started coroutine
    // alive until it finishes.
    [[maybe_unused]] auto running = guarded(what, std::move(task));
}

}  // namespace pellory
