// The file panel's list model over a real transfer service: a view is told
// about each changed row alone, also while a peer floods refused offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "features/session/file_transfer_list_model.h"
#include "transfer_desks.h"

using namespace pellory;
using namespace pellory::test;
using Json = OrderedJson;

namespace {

// What a view attached to the model is told.
struct ViewLog {
    // Counts of the row signals a view receives. largestStep is the widest single insert or
    // remove, and changedRows lists each row reported by dataChanged.
    int resets = 0;
    int inserted = 0;
    int removed = 0;
    int largestStep = 0;
    std::vector<int> changedRows;

    explicit ViewLog(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             inserted += last - first + 1;
                             largestStep = std::max(largestStep, last - first + 1);
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             removed += last - first + 1;
                             largestStep = std::max(largestStep, last - first + 1);
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             for (int row = from.row(); row <= to.row(); ++row)
                                 changedRows.push_back(row);
                         });
    }
};

// Reads one role of one row as a string, which is enough for the id, status and status-line roles.
QString role(const FileTransferListModel& model, int row, int r) {
    return model.data(model.index(row), r).toString();
}

// The model shows what the service holds, row for row.
void expectSameRows(const FileTransferListModel& model, const FileTransferService& service) {
    // Each row must match what FileTransferListModel::rowFor builds from the service's item at the
    // same position. So the model holds no stale or misplaced rows after any sequence of
    // single-row updates.
    const auto items = service.transfers();
    ASSERT_EQ(model.rowCount(), items.size());
    for (int row = 0; row < items.size(); ++row) {
        const QVariantMap expected = FileTransferListModel::rowFor(items[row]);
        EXPECT_EQ(role(model, row, FileTransferListModel::IdRole), items[row].id);
        EXPECT_EQ(role(model, row, FileTransferListModel::StatusRole), expected["status"]);
        EXPECT_EQ(role(model, row, FileTransferListModel::StatusLineRole), expected["statusLine"]);
        EXPECT_EQ(model.data(model.index(row), FileTransferListModel::ProgressRole),
                  expected["progress"]);
    }
}

// The offer has no hash. A size of -1 makes the service refuse it, which leaves a Failed row.
Json offer(const std::string& id, qint64 size) {
    return Json{{"t", "fm"}, {"id", id}, {"name", "hello.txt"}, {"size", size}, {"v", 2}};
}

TEST(FileTransferListModel, RefusedOfferFloodChangesOneRowAtATime) {
    QTemporaryDir dir;
    ManualClock clock;
    Desk desk(clock, dir.path());
    desk.service.bindSession([](const QByteArray&) { return true; },
                             [&desk] { return waitDeskBuffer(&desk); });
    FileTransferListModel model;
    model.setService(&desk.service);
    // The log is attached after setService, so only signals caused by the messages below are
    // counted.
    ViewLog view(model);

    desk.service.handleControlMessage(offer("t1", 5));
    desk.service.acceptOffer("t1");
    pump();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(role(model, 0, FileTransferListModel::StatusRole), "active");

    constexpr int kFlood = 1000;
    // With t1's row present, the first kKept − 1 refused offers fit, and each later one inserts
    // one row and removes the oldest ended row. That gives kFlood inserts plus t1's one, and
    // kFlood − (kKept − 1) removals. largestStep of 1 and zero resets show that no step is
    // reported as a block or a reset.
    for (int i = 0; i < kFlood; ++i)
        desk.service.handleControlMessage(offer("r" + std::to_string(i), -1));
    pump();
    constexpr int kKept = int(FileTransferService::kMaxKeptTransfers);
    ASSERT_EQ(model.rowCount(), kKept);
    expectSameRows(model, desk.service);
    EXPECT_EQ(view.resets, 0);
    EXPECT_EQ(view.largestStep, 1);
    EXPECT_EQ(view.inserted, 1 + kFlood);
    EXPECT_EQ(view.removed, kFlood - (kKept - 1));
    EXPECT_TRUE(view.changedRows.empty()) << "a refused offer touches no other row";
    // The running transfer survives the flood at the last row, as the oldest row.
    EXPECT_EQ(role(model, kKept - 1, FileTransferListModel::IdRole), "t1");

    // The running transfer's progress and end change its row only.
    desk.service.handleControlMessage(
        Json{{"t", "fc"}, {"id", "t1"}, {"seq", 0}, {"data", "aGVs"}});
    pump();
    clock.advance(Millis(FileTransferService::kProgressInterval));
    desk.service.handleControlMessage(
        Json{{"t", "fc"}, {"id", "t1"}, {"seq", 1}, {"data", "bG8="}});
    desk.service.handleControlMessage(
        Json{{"t", "fd"},
             {"id", "t1"},
             {"sha", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}});
    pump();
    clock.advance(Millis(FileTransferService::kProgressInterval));
    ASSERT_FALSE(view.changedRows.empty());
    // Every reported change falls on t1's row, so progress and completion never make a view redraw
    // the other rows.
    for (const int row : view.changedRows) EXPECT_EQ(row, kKept - 1);
    EXPECT_EQ(role(model, kKept - 1, FileTransferListModel::StatusRole), "completed");
    expectSameRows(model, desk.service);
    EXPECT_EQ(view.resets, 0);
    EXPECT_EQ(view.largestStep, 1);

    // A peer may reuse an id: the rows stay apart.
    desk.service.handleControlMessage(offer("r999", -1));
    pump();
    ASSERT_EQ(model.rowCount(), kKept);
    EXPECT_EQ(role(model, 0, FileTransferListModel::IdRole), "r999");
    EXPECT_EQ(role(model, 1, FileTransferListModel::IdRole), "r999");
    expectSameRows(model, desk.service);

    // Clearing the service must empty the model too, and count() must agree with rowCount().
    desk.service.clear();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.count(), 0);
}

}  // namespace
