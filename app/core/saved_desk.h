#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

namespace pellory {

// One address-book entry. A value: copy it with changes through copyWith.
// Only the two presence fields (isOnline, unattendedEnabled) are updated in
// place, by AppSettings::applyPresence.
struct SavedDesk {
    QString deviceId;  // normalized
    QString alias = QStringLiteral("Remote Desk");
    QString platform = QStringLiteral("unknown");
    // Remembered unattended password; kept only in the secure store.
    std::optional<QString> savedPassword = std::nullopt;
    // Local time of the last successful unattended connection.
    std::optional<QDateTime> lastConnected = std::nullopt;
    // This desk once accepted a version-2 unattended proof. From then on a
    // version-1 challenge claiming to come from it is refused: version 1
    // hashes the password with a salt the challenger picks, and whoever
    // answers as the desk could try passwords against the answer offline.
    bool requiresProofV2 = false;
    bool isOnline = false;           // never persisted
    bool unattendedEnabled = false;  // never persisted

    struct Changes {
        std::optional<QString> alias = std::nullopt;
        std::optional<QString> savedPassword = std::nullopt;
        std::optional<QDateTime> lastConnected = std::nullopt;
        std::optional<bool> requiresProofV2 = std::nullopt;
        std::optional<bool> isOnline = std::nullopt;
        std::optional<bool> unattendedEnabled = std::nullopt;
        // Drops the password whatever savedPassword says.
        bool clearPassword = false;
    };
    // Keeps deviceId and platform; takes every given change.
    SavedDesk copyWith(const Changes& changes) const;

    QString formattedId() const;

    // {"deviceId", "alias", "platform", "lastConnected"} in this order, then
    // "requiresProofV2": true only when set (an older Pellory reading the
    // address book ignores it); the password is never part of it.
    nlohmann::ordered_json toJson() const;
    // Lenient: missing or mistyped members take their defaults (an address
    // book written before "requiresProofV2" existed loads with it false); a
    // "savedPassword" member of an older layout is kept.
    static SavedDesk fromJson(const nlohmann::ordered_json& json);

    bool operator==(const SavedDesk&) const = default;
};

}  // namespace pellory
