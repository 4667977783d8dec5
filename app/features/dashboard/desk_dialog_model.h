#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/saved_desk.h"

namespace pellory {

class AppSettings;
class SignalingService;

// The "Save Remote Desk" / "Edit Desk" dialog: what it shows for a new or an
// existing desk, and its save rules (a 6-to-12-digit ID; a blank name or
// password keeps the stored one; "Forget saved password" drops it).
class DeskDialogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString idText READ idText NOTIFY changed)
    Q_PROPERTY(QString alias READ alias NOTIFY changed)
    Q_PROPERTY(QString idError READ idError NOTIFY changed)
    Q_PROPERTY(bool hasSavedPassword READ hasSavedPassword NOTIFY changed)
    Q_PROPERTY(QString passwordLabel READ passwordLabel NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)

public:
    DeskDialogModel(AppSettings& settings, SignalingService& signaling, QObject* parent = nullptr);

    bool open() const { return open_; }
    bool editing() const { return edited_.has_value(); }
    QString title() const;
    QString idText() const;
    QString alias() const { return edited_ ? edited_->alias : QString(); }
    QString idError() const { return idError_; }
    bool hasSavedPassword() const { return edited_ && edited_->savedPassword.has_value(); }
    QString passwordLabel() const;
    bool saving() const { return saving_; }

    Q_INVOKABLE void openNew();
    // An ID that is not in the address book opens a new desk.
    Q_INVOKABLE void openEdit(const QString& deviceId);
    Q_INVOKABLE void cancel();
    // Closes the dialog once stored; stays open with `idError` or a snack.
    Q_INVOKABLE void save(const QString& idText, const QString& name, const QString& password,
                          bool forgetPassword);
    QCoro::Task<> saveDesk(QString idText, QString name, QString password, bool forgetPassword);

signals:
    void changed();
    void snack(const QString& text, const QString& color, int seconds);

private:
    AppSettings& settings_;
    SignalingService& signaling_;
    bool open_ = false;
    bool saving_ = false;
    std::optional<SavedDesk> edited_;
    QString idError_;
};

}  // namespace pellory
