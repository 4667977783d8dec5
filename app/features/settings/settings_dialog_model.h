#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pellory {

class AppSettings;
class DeskAgent;
class SignalingService;

// The settings dialog: a working copy of everything AppSettings keeps except
// the address book, filled when the dialog opens and applied only by "Save".
// Saving validates first (signaling URL, device name, unattended password),
// then tells the host agent, stores, and reconnects or re-registers with the
// signaling server only when what the server knows of this desk changed.
class SettingsDialogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
    Q_PROPERTY(QString signalingUrl READ signalingUrl WRITE setSignalingUrl NOTIFY changed)
    Q_PROPERTY(QString stunUrl READ stunUrl WRITE setStunUrl NOTIFY changed)
    Q_PROPERTY(QString turnUrl READ turnUrl WRITE setTurnUrl NOTIFY changed)
    Q_PROPERTY(QString turnUser READ turnUser WRITE setTurnUser NOTIFY changed)
    Q_PROPERTY(QString turnPass READ turnPass WRITE setTurnPass NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString qualityPreset READ qualityPreset WRITE setQualityPreset NOTIFY changed)
    Q_PROPERTY(QString touchInputMode READ touchInputMode WRITE setTouchInputMode NOTIFY changed)
    Q_PROPERTY(bool unattended READ unattended WRITE setUnattended NOTIFY changed)
    Q_PROPERTY(bool showRemoteCursor READ showRemoteCursor WRITE setShowRemoteCursor NOTIFY changed)
    Q_PROPERTY(bool adaptMobileResolution READ adaptMobileResolution WRITE setAdaptMobileResolution
                   NOTIFY changed)
    Q_PROPERTY(bool showTopBar READ showTopBar WRITE setShowTopBar NOTIFY changed)
    Q_PROPERTY(bool showBottomBar READ showBottomBar WRITE setShowBottomBar NOTIFY changed)
    Q_PROPERTY(bool showScrollBar READ showScrollBar WRITE setShowScrollBar NOTIFY changed)
    Q_PROPERTY(bool runInBackground READ runInBackground WRITE setRunInBackground NOTIFY changed)
    Q_PROPERTY(bool launchAtStartup READ launchAtStartup WRITE setLaunchAtStartup NOTIFY changed)
    Q_PROPERTY(bool startMinimized READ startMinimized WRITE setStartMinimized NOTIFY changed)
    Q_PROPERTY(bool allowUnencryptedSignaling READ allowUnencryptedSignaling WRITE
                   setAllowUnencryptedSignaling NOTIFY changed)
    Q_PROPERTY(QString unencryptedWarning READ unencryptedWarning NOTIFY changed)
    Q_PROPERTY(bool removePassword READ removePassword WRITE setRemovePassword NOTIFY changed)
    Q_PROPERTY(bool canRemovePassword READ canRemovePassword NOTIFY changed)
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(QString qualityDescription READ qualityDescription NOTIFY changed)
    Q_PROPERTY(QString touchDescription READ touchDescription NOTIFY changed)
    Q_PROPERTY(QString unattendedStatus READ unattendedStatus NOTIFY changed)
    Q_PROPERTY(bool passwordWarning READ passwordWarning NOTIFY changed)
    Q_PROPERTY(QString passwordLabel READ passwordLabel NOTIFY changed)
    Q_PROPERTY(QString defaultSignalingUrl READ defaultSignalingUrl CONSTANT)
    Q_PROPERTY(QString defaultTurnUrl READ defaultTurnUrl CONSTANT)
    Q_PROPERTY(QString urlError READ urlError NOTIFY changed)
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(QString saveError READ saveError NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)

public:
    // Longer texts are refused: the server keeps at most 128 bytes of a name,
    // and no server address comes near this length.
    static constexpr int kMaxDeviceNameLength = 64;
    static constexpr int kMaxUrlLength = 2048;

    SettingsDialogModel(AppSettings& settings, SignalingService& signaling, DeskAgent& agent,
                        QObject* parent = nullptr);

    QString deviceName() const { return deviceName_; }
    void setDeviceName(const QString& value) { assign(deviceName_, value); }
    QString signalingUrl() const { return signalingUrl_; }
    void setSignalingUrl(const QString& value) { assign(signalingUrl_, value); }
    QString stunUrl() const { return stunUrl_; }
    void setStunUrl(const QString& value) { assign(stunUrl_, value); }
    QString turnUrl() const { return turnUrl_; }
    void setTurnUrl(const QString& value) { assign(turnUrl_, value); }
    QString turnUser() const { return turnUser_; }
    void setTurnUser(const QString& value) { assign(turnUser_, value); }
    QString turnPass() const { return turnPass_; }
    void setTurnPass(const QString& value) { assign(turnPass_, value); }
    QString password() const { return password_; }
    void setPassword(const QString& value);
    QString qualityPreset() const { return qualityPreset_; }
    void setQualityPreset(const QString& value) { assign(qualityPreset_, value); }
    QString touchInputMode() const { return touchInputMode_; }
    void setTouchInputMode(const QString& value) { assign(touchInputMode_, value); }
    bool unattended() const { return unattended_; }
    void setUnattended(bool value);
    bool showRemoteCursor() const { return showRemoteCursor_; }
    void setShowRemoteCursor(bool value) { assign(showRemoteCursor_, value); }
    bool adaptMobileResolution() const { return adaptMobileResolution_; }
    void setAdaptMobileResolution(bool value) { assign(adaptMobileResolution_, value); }
    bool showTopBar() const { return showTopBar_; }
    void setShowTopBar(bool value) { assign(showTopBar_, value); }
    bool showBottomBar() const { return showBottomBar_; }
    void setShowBottomBar(bool value) { assign(showBottomBar_, value); }
    bool showScrollBar() const { return showScrollBar_; }
    void setShowScrollBar(bool value) { assign(showScrollBar_, value); }
    bool runInBackground() const { return runInBackground_; }
    void setRunInBackground(bool value) { assign(runInBackground_, value); }
    bool launchAtStartup() const { return launchAtStartup_; }
    void setLaunchAtStartup(bool value) { assign(launchAtStartup_, value); }
    bool startMinimized() const { return startMinimized_; }
    void setStartMinimized(bool value) { assign(startMinimized_, value); }

    // Plain ws:// to another computer is accepted (validateSignalingUrl).
    bool allowUnencryptedSignaling() const { return allowUnencryptedSignaling_; }
    void setAllowUnencryptedSignaling(bool value);
    // Shown under the switch while it is on: what it exposes, stronger when
    // the URL in the field really is plain ws:// to another computer.
    QString unencryptedWarning() const;
    // "Remove the stored password": on Save the key leaves the secure store
    // and unattended access goes off; the password field is unused meanwhile.
    bool removePassword() const { return removePassword_; }
    void setRemovePassword(bool value);
    bool canRemovePassword() const;

    bool open() const { return open_; }
    QString qualityDescription() const;
    QString touchDescription() const;
    QString unattendedStatus() const;
    // Unattended access switched on with no password stored or typed.
    bool passwordWarning() const;
    QString passwordLabel() const;
    QString defaultSignalingUrl() const;
    QString defaultTurnUrl() const;
    QString urlError() const { return urlError_.value_or(QString()); }
    QString nameError() const { return nameError_.value_or(QString()); }
    QString passwordError() const { return passwordError_.value_or(QString()); }
    QString saveError() const { return saveError_.value_or(QString()); }
    bool saving() const { return saving_; }

    // Fills the working copy from the settings and shows the dialog.
    Q_INVOKABLE void openDialog();
    // Closes without storing anything.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void save();
    QCoro::Task<> saveSettings();

signals:
    void changed();

private:
    template <typename T>
    void assign(T& field, const T& value) {
        if (field == value) return;
        field = value;
        emit changed();
    }
    bool validate();

    AppSettings& settings_;
    SignalingService& signaling_;
    DeskAgent& agent_;
    bool open_ = false;
    bool saving_ = false;
    std::optional<QString> urlError_;
    std::optional<QString> nameError_;
    std::optional<QString> passwordError_;
    std::optional<QString> saveError_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    QString deviceName_;
    QString signalingUrl_;
    QString stunUrl_;
    QString turnUrl_;
    QString turnUser_;
    QString turnPass_;
    QString password_;
    QString qualityPreset_;
    QString touchInputMode_;
    bool unattended_ = false;
    bool showRemoteCursor_ = false;
    bool adaptMobileResolution_ = false;
    bool showTopBar_ = false;
    bool showBottomBar_ = false;
    bool showScrollBar_ = false;
    bool runInBackground_ = false;
    bool launchAtStartup_ = false;
    bool startMinimized_ = false;
    bool allowUnencryptedSignaling_ = false;
    bool removePassword_ = false;
};

}  // namespace pellory
