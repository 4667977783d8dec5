/*
 * Presents the saved desks from AppSettings as a list model. Its visible length, shown_, grows
 * from rowsAtStart toward count in timed batches, while count always reports the whole copy held
 * in desks_. The constructor copies the settings' list and starts the reveal timer only when rows
 * remain hidden, and showMore adds one batch per tick. sync runs on every settings change: a
 * different sequence of device IDs replaces the list and shows it whole, while the same IDs update
 * only the entries that differ.
 */
#include "features/dashboard/saved_desk_list_model.h"

#include <algorithm>

#include "core/app_settings.h"
#include "core/visible_text.h"
#include "features/shell/text_formats.h"

namespace pellory {

namespace {
// About what a frame can build without stuttering, one frame apart.
constexpr int kRowsPerBatch = 50;
// With 50 rows every 16 ms, a book of 500 desks is complete after 10 ticks: 12 at start, then 62,
// 112 and so on up to 500.
constexpr int kBatchIntervalMs = 16;
}  // namespace

SavedDeskListModel::SavedDeskListModel(AppSettings& settings, QObject* parent)
    : QAbstractListModel(parent), settings_(settings), desks_(settings.savedDesks()) {
    // rowsAtStart caps the first view, so a book of 5 desks shows all 5 and never starts the
    // timer.
    shown_ = std::min(count(), rowsAtStart());
    reveal_.setInterval(kBatchIntervalMs);
    connect(&reveal_, &QTimer::timeout, this, &SavedDeskListModel::showMore);
    if (shown_ < count()) reveal_.start();
    connect(&settings_, &AppSettings::changed, this, &SavedDeskListModel::sync);
}

int SavedDeskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}

void SavedDeskListModel::showMore() {
    // Clamped to count, so the last batch may be short: with 462 of 500 shown, next is 500.
    const int next = std::min(count(), shown_ + kRowsPerBatch);
    if (next > shown_) {
        beginInsertRows({}, shown_, next - 1);
        shown_ = next;
        endInsertRows();
    }
    if (shown_ >= count()) reveal_.stop();
}

QVariant SavedDeskListModel::data(const QModelIndex& index, int role) const {
    // Rows beyond shown_ stay invisible to views even though desks_ already holds them.
    if (!index.isValid() || index.row() < 0 || index.row() >= shown_) return {};
    const SavedDesk& desk = desks_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case DeviceIdRole:
            return desk.deviceId;
        case FormattedIdRole:
            return desk.formattedId();
        case AliasRole:
            return visibleName(desk.alias);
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
    // Compares only device IDs and their order; changed fields of the same desks go through the
    // in-place loop below.
    const bool sameEntries =
        fresh.size() == desks_.size() &&
        std::equal(fresh.begin(), fresh.end(), desks_.begin(),
                   [](const SavedDesk& a, const SavedDesk& b) { return a.deviceId == b.deviceId; });
    if (!sameEntries) {
        const int before = count();
        // An edit of the list itself shows it whole at once.
        reveal_.stop();
        beginResetModel();
        desks_ = fresh;
        shown_ = count();
        endResetModel();
        if (count() != before) emit countChanged();
        return;
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i] == desks_[i]) continue;
        desks_[i] = fresh[i];
        // A row not shown yet is read fresh when it is added.
        if (static_cast<int>(i) >= shown_) continue;
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

}  // namespace pellory
