#pragma once

#include <QAbstractListModel>

#include <vector>

#include "core/saved_desk.h"

namespace pellory {

class AppSettings;

// The address book as a list for the dashboard's grid, in the settings'
// order. Presence updates and edits of existing entries change rows in place
// (dataChanged), so the delegates of 500 desks are not re-created every 15 s;
// only a change of the entries themselves resets the list.
class SavedDeskListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        FormattedIdRole,
        AliasRole,
        OnlineRole,
        UnattendedReadyRole,
        HasPasswordRole,
        LastConnectedRole,
    };

    explicit SavedDeskListModel(AppSettings& settings, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(desks_.size()); }

signals:
    void countChanged();

private:
    void sync();

    AppSettings& settings_;
    std::vector<SavedDesk> desks_;
};

}  // namespace pellory
