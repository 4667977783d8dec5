#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "core/settings_warning.h"

namespace pellory {

// What the dashboard keeps in view about how this desk's settings and secrets
// are kept, one text per notice, in the order the settings raised them. The
// program keeps working in each case, so these are notices, not errors; they
// stay on screen while they are true instead of flashing by as snacks.
//
// An unencrypted signaling server is told about while the stored URL is
// plain ws:// to another computer, whether that was allowed long ago (the
// settings' own warning) or just now in the settings dialog; once the URL
// is wss:// or local, the notice goes.
QStringList settingsNotices(const std::vector<SettingsWarning>& warnings,
                            const QString& signalingUrl);

}  // namespace pellory
