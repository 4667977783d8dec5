#include "features/dashboard/saved_desk_list_model.h"

#include <algorithm>

#include "core/app_settings.h"
#include "features/shell/text_formats.h"

namespace pellory {

SavedDeskListModel::SavedDeskListModel(AppSettings& settings, QObject* parent)
    : QAbstractListModel(parent), settings_(settings), desks_(settings.savedDesks()) {
    connect(&settings_, &AppSettings::changed, this, &SavedDeskListModel::sync);
}

int SavedDeskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant SavedDeskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const SavedDesk& desk = desks_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case DeviceIdRole:
            return desk.deviceId;
        case FormattedIdRole:
            return desk.formattedId();
        case AliasRole:
            return desk.alias;
        case OnlineRole:
            return desk.isOnline;
        case UnattendedReadyRole:
            return desk.unattendedEnabled || desk.savedPassword.has_value();
        case HasPasswordRole:
            return desk.savedPassword.has_value();
        case LastConnectedRole:
            return lastConnectedText(desk.lastConnected);
        default:
            return {};
    }
}

QHash<int, QByteArray> SavedDeskListModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"},
            {FormattedIdRole, "formattedId"},
            {AliasRole, "alias"},
            {OnlineRole, "online"},
            {UnattendedReadyRole, "unattendedReady"},
            {HasPasswordRole, "hasPassword"},
            {LastConnectedRole, "lastConnected"}};
}

void SavedDeskListModel::sync() {
    const auto& fresh = settings_.savedDesks();
    const bool sameEntries =
        fresh.size() == desks_.size() &&
        std::equal(fresh.begin(), fresh.end(), desks_.begin(),
                   [](const SavedDesk& a, const SavedDesk& b) { return a.deviceId == b.deviceId; });
    if (!sameEntries) {
        const int before = count();
        beginResetModel();
        desks_ = fresh;
        endResetModel();
        if (count() != before) emit countChanged();
        return;
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i] == desks_[i]) continue;
        desks_[i] = fresh[i];
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

}  // namespace pellory
