/*
 * Reads the unattended settings again in a coroutine. It re-registers with signaling only when the
 * enabled flag flipped, and turns a reload that is not in force into a message.
 */
#include "unattended_reload.h"

#include "core/app_settings.h"
#include "services/signaling/signaling_service.h"

namespace pellory {

QCoro::Task<std::optional<QString>> reloadUnattendedAccess(AppSettings& settings,
                                                           SignalingService* signaling) {
    const bool wasEnabled = settings.unattendedEnabled();
    auto reload = settings.reloadUnattended();
    const bool inForce = co_await std::move(reload);
    // Comparing with the value from before the reload means an unchanged flag sends nothing; a
    // null signaling skips this.
    if (signaling && settings.unattendedEnabled() != wasEnabled) signaling->sendRegistration();
    if (!inForce) {
        co_return QStringLiteral(
            "the running desk could not read the new password's key from the keychain; it "
            "accepts no unattended password until it can");
    }
    co_return std::nullopt;
}

}  // namespace pellory
