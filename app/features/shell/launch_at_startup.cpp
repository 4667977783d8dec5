#include "features/shell/launch_at_startup.h"

#include <optional>

#include "core/app_settings.h"
#include "features/shell/desk_agent.h"

namespace pellory {

// Asks the agent whether the system starts the program. Only on a mismatch with the stored setting
// does it store that answer, leaving the other tray value unset.
QCoro::Task<> reconcileLaunchAtStartup(AppSettings& settings, DeskAgent& agent) {
    auto ask = agent.getLaunchAtStartup();
    const bool registered = co_await std::move(ask);
    if (registered == settings.launchAtStartup()) co_return;
    auto store = settings.applyTrayStateFromNative(registered, std::nullopt);
    co_await std::move(store);
}

}  // namespace pellory
