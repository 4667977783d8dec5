#pragma once

#include <qcoro/qcorotask.h>

namespace pellory {

class AppSettings;
class DeskAgent;

// Start-up: what the system really starts with wins over the stored
// preference. Stores the host agent's answer only when it differs (one
// notification); otherwise nothing is written.
QCoro::Task<> reconcileLaunchAtStartup(AppSettings& settings, DeskAgent& agent);

}  // namespace pellory
