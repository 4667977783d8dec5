/*
 * Holds the state of the add and edit desk dialog, and checks and stores what the user typed.
 * openNew and openEdit set edited_, which decides the title, alias and password label. saveDesk
 * checks the ID, merges the typed fields into the stored desk, writes it through AppSettings and
 * closes the dialog only after the write succeeds. saving_ turns away a second save while a write
 * is pending.
 */
#include "features/dashboard/desk_dialog_model.h"

#include <QRegularExpression>

#include <exception>

#include "core/app_settings.h"
#include "core/identity.h"
#include "features/shell/palette.h"
#include "services/signaling/signaling_service.h"

namespace pellory {

DeskDialogModel::DeskDialogModel(AppSettings& settings, SignalingService& signaling,
                                 QObject* parent)
    : QObject(parent), settings_(settings), signaling_(signaling) {}

QString DeskDialogModel::title() const {
    return editing() ? QStringLiteral("Edit Desk") : QStringLiteral("Save Remote Desk");
}

QString DeskDialogModel::idText() const { return edited_ ? edited_->formattedId() : QString(); }

QString DeskDialogModel::passwordLabel() const {
    return hasSavedPassword() ? QStringLiteral("New Unattended Password (blank = keep)")
                              : QStringLiteral("Unattended Password (optional)");
}

void DeskDialogModel::openNew() {
    edited_.reset();
    idError_.clear();
    open_ = true;
    emit changed();
}

void DeskDialogModel::openEdit(const QString& deviceId) {
    edited_ = settings_.findSavedDesk(deviceId);
    idError_.clear();
    open_ = true;
    emit changed();
}

void DeskDialogModel::cancel() {
    open_ = false;
    idError_.clear();
    emit changed();
}

// The task runs on its own and its handle is dropped. saveDesk reports back only through idError_,
// snack and changed().
void DeskDialogModel::save(const QString& idText, const QString& name, const QString& password,
                           bool forgetPassword) {
    auto task = saveDesk(idText, name, password, forgetPassword);
    Q_UNUSED(task);
}

QCoro::Task<> DeskDialogModel::saveDesk(QString idText, QString name, QString password,
                                        bool forgetPassword) {
    if (saving_) co_return;
    const QString id = normalizeDeviceId(idText);
    // After normalization the ID must be 6 to 12 digits: five digits fail, six pass, thirteen
    // fail.
    static const QRegularExpression validId(QStringLiteral("^\\d{6,12}$"));
    if (!validId.match(id).hasMatch()) {
        idError_ = QStringLiteral("Enter a valid numeric Pellory ID");
        emit changed();
        co_return;
    }
    idError_.clear();
    const QString alias = name.trimmed();
    const std::optional<QString> typedPassword =
        password.isEmpty() ? std::nullopt : std::optional<QString>(password);

    // A desk stored under the typed ID is preferred over the one being edited. edited_ is used
    // only when the typed ID is not in the address book.
    std::optional<SavedDesk> target = settings_.findSavedDesk(id);
    if (!target) target = edited_;
    SavedDesk desk;
    if (!target) {
        desk.deviceId = id;
        // A new desk with a blank name takes its formatted ID as alias.
        desk.alias = alias.isEmpty() ? formatDeviceId(id) : alias;
        desk.savedPassword = typedPassword;
    } else {
        // A blank name or password keeps the stored value. forgetPassword clears the password even
        // when one was typed.
        desk = target->copyWith(SavedDesk::Changes{
            .alias = alias.isEmpty() ? std::nullopt : std::optional<QString>(alias),
            .savedPassword = forgetPassword ? std::nullopt : typedPassword,
            .clearPassword = forgetPassword});
    }

    // saving_ is set before the await, so a save that arrives during the write returns at the
    // first check.
    saving_ = true;
    emit changed();
    QString failure;
    try {
        auto upsert = settings_.upsertSavedDesk(desk);
        co_await std::move(upsert);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    saving_ = false;
    if (!failure.isEmpty()) {
        emit changed();
        emit snack(QStringLiteral("Could not save desk: ") + failure,
                   QString::fromLatin1(kSnackRed), 5);
        co_return;
    }
    // Presence is queried only after a successful write, then the dialog closes.
    signaling_.queryPresence();
    open_ = false;
    emit changed();
}

}  // namespace pellory
