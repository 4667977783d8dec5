#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace pellory {

// Starts `task` and lets it run to completion on its own. A failure is never
// lost: it is written as "Pellory: {what} failed: {error}".
void runInBackground(const QString& what, QCoro::Task<> task);

}  // namespace pellory
