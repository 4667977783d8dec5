#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_settings.h"
#include "core/preference_keys.h"
#include "fake_credential_store.h"
#include "memory_preferences_store.h"
#include "services/signaling/signaling_service.h"

namespace pellory::test {

// One desk for loopback tests: settings in memory and a real signaling
// service with the real WebSocket connector. Everything the service passes on
// is kept in `received`.
class LoopbackDesk {
public:
    struct Options {
        QString url;
        QString deviceId;  // empty: a fresh one
        QString secret;    // empty: a fresh one
        QString name = QStringLiteral("Loopback Desk");
        QStringList savedDeskIds;
    };

    LoopbackDesk(Clock& clock, const Options& options) {
        auto prefs = std::make_unique<MemoryPreferencesStore>();
        prefs->values.insert(keys::kSignalingUrl, options.url);
        prefs->values.insert(keys::kDeviceName, options.name);
        if (!options.deviceId.isEmpty()) prefs->values.insert(keys::kDeviceId, options.deviceId);
        if (!options.savedDeskIds.isEmpty()) {
            nlohmann::ordered_json desks = nlohmann::ordered_json::array();
            for (const auto& id : options.savedDeskIds) {
                desks.push_back({{"deviceId", id.toStdString()},
                                 {"alias", "Peer"},
                                 {"platform", "windows"},
                                 {"lastConnected", nullptr}});
            }
            prefs->values.insert(keys::kSavedDesks, QString::fromStdString(desks.dump()));
        }
        auto credentials = std::make_unique<FakeCredentialStore>();
        if (!options.secret.isEmpty())
            credentials->values.insert(keys::kDeviceSecret, options.secret);
        settings = std::make_unique<AppSettings>(std::move(prefs), std::move(credentials), clock);
        // The in-memory stores answer at once, so loading finishes here.
        [[maybe_unused]] auto load = settings->load();
        service = std::make_unique<SignalingService>(*settings, clock);
        QObject::connect(service.get(), &SignalingService::messages,
                         [this](const SignalingEnvelope& e) { received.push_back(e); });
    }

    // The last received envelope of `type` (and session, when given).
    std::optional<SignalingEnvelope> last(const QString& type,
                                          const std::optional<QString>& sessionId = {}) const {
        for (auto it = received.rbegin(); it != received.rend(); ++it) {
            if (it->type == type && (!sessionId || it->sessionId == sessionId)) return *it;
        }
        return std::nullopt;
    }

    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<SignalingService> service;
    std::vector<SignalingEnvelope> received;
};

}  // namespace pellory::test
