/*
 * Builds the user-facing strings of the shell: durations, byte sizes, typed desk IDs,
 * last-connection times and the tray tooltip.
 */
#include "features/shell/text_formats.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

#include "core/identity.h"

namespace pellory {

QString formatDuration(std::chrono::seconds elapsed) {
    // Negative durations are clamped, so -5 s shows as "00:00".
    const qint64 total = std::max<qint64>(0, elapsed.count());
    const qint64 h = total / 3600;
    const qint64 m = (total / 60) % 60;
    const qint64 s = total % 60;
    const QString ms =
        QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return h == 0 ? ms : QStringLiteral("%1:%2").arg(h).arg(ms);
}

QString formatBytes(qint64 bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    while (value >= 1024 && divisions < 3) {
        value /= 1024;
        ++divisions;
    }
    // Below 1024, including any negative count, the exact integer is shown; for example -5 gives
    // "-5 B".
    if (divisions == 0) return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(kUnits[divisions - 1]));
}

QString tidyTypedDeskId(const QString& typed) {
    QString text = typed;
    // Whitespace other than spaces is removed first, so a pasted "482 910\n351" becomes "482
    // 910351" before the digit check.
    text.remove(QRegularExpression(QStringLiteral("[\\r\\n\\t]")));
    static const QRegularExpression digitsAndSpaces(QStringLiteral("^[0-9 ]*$"));
    // An empty text passes this check and comes back empty. "12 34 5678" is regrouped from its
    // digits as "123 456 78".
    if (!digitsAndSpaces.match(text).hasMatch()) return text;
    QString digits = text;
    digits.remove(QLatin1Char(' '));
    QString grouped;
    for (int i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0) grouped += QLatin1Char(' ');
        grouped += digits[i];
    }
    return grouped;
}

QString lastConnectedText(const std::optional<QDateTime>& when) {
    if (!when || !when->isValid()) return QStringLiteral("Never connected");
    // A fixed English (United States) locale keeps the month names the same whatever the system
    // language.
    return QStringLiteral("Last connected ") +
           QLocale(QLocale::English, QLocale::UnitedStates)
               .toString(*when, QStringLiteral("d MMM yyyy HH:mm"));
}

QString trayTooltip(const QString& deviceId) {
    return QStringLiteral("Pellory \u2014 ") + formatDeviceId(deviceId);
}

}  // namespace pellory
