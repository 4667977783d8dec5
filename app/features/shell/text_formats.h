#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace pellory {

// "{m}:{s}" below an hour, else "{h}:{m}:{s}"; minutes and seconds two
// digits, hours not padded (3725 s gives "1:02:05", 65 s "01:05").
QString formatDuration(std::chrono::seconds elapsed);

// "{n} B" below 1024, else one decimal with "KB", "MB" or "GB" (at most three
// divisions, so 5 TiB gives "5120.0 GB").
QString formatBytes(qint64 bytes);

// A desk ID as it is typed or pasted, tidied for the connect field: line
// breaks and tabs dropped; a text of digits and spaces regrouped in threes
// ("482910351" gives "482 910 351"); anything else (dashes, letters) kept as
// typed so the user sees what will be sent.
QString tidyTypedDeskId(const QString& typed);

// "Last connected 12 Mar 2026 14:05", or "Never connected".
QString lastConnectedText(const std::optional<QDateTime>& when);

// "Pellory — 123 456 789": the tray tooltip for this desk.
QString trayTooltip(const QString& deviceId);

}  // namespace pellory
