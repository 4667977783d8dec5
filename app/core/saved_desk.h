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
    bool isOnline = false;           // never persisted
    bool unattendedEnabled = false;  // never persisted

    struct Changes {
        std::optional<QString> alias = std::nullopt;
        std::optional<QString> savedPassword = std::nullopt;
        std::optional<QDateTime> lastConnected = std::nullopt;
        std::optional<bool> isOnline = std::nullopt;
        std::optional<bool> unattendedEnabled = std::nullopt;
        // Drops the password whatever savedPassword says.
        bool clearPassword = false;
    };
    // Keeps deviceId and platform; takes every given change.
    SavedDesk copyWith(const Changes& changes) const;

    QString formattedId() const;

    // {"deviceId", "alias", "platform", "lastConnected"} in this order; the
    // password is never part of it.
    nlohmann::ordered_json toJson() const;
    // Lenient: missing or mistyped members take their defaults; a
    // "savedPassword" member of an older layout is kept.
    static SavedDesk fromJson(const nlohmann::ordered_json& json);

    bool operator==(const SavedDesk&) const = default;
};

}  // namespace pellory
