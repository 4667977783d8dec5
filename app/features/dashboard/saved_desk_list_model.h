#pragma once

#include <QAbstractListModel>
#include <QTimer>

#include <vector>

#include "core/saved_desk.h"

namespace pellory {

class AppSettings;

// The address book as a list for the dashboard's grid, in the settings'
// order. Presence updates and edits of existing entries change rows in place
// (dataChanged), so the delegates of 500 desks are not re-created every 15 s;
// only a change of the entries themselves resets the list.
//
// Every row is a card the page builds. So that a long address book does not
// hold up the first frame, a new model shows only the first `rowsAtStart`
// rows and appends the rest in batches on a short timer; `count` is the
// whole address book from the start.
class SavedDeskListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int rowsAtStart READ rowsAtStart CONSTANT)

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
    static constexpr int rowsAtStart() { return 12; }
    // Rows the views see now; reaches `count` a few frames after creation.
    int shownRows() const { return shown_; }

signals:
    void countChanged();

private:
    void sync();
    void showMore();

    AppSettings& settings_;
    std::vector<SavedDesk> desks_;
    int shown_ = 0;
    QTimer reveal_;
};

}  // namespace pellory
