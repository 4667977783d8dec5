#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "embedding/binary_messenger.h"
#include "embedding/encodable_value.h"

namespace pellory {

// One key transition for RemoteInput::keyEvent; the fields carry the names
// of the channel's argument keys ("char" is `character`).
struct RemoteKeyEventArgs {
    bool alt = false;
    QString character;
    bool ctrl = false;
    bool down = true;
    int hid = 0;
    QString key;
    bool meta = false;
    bool shift = false;
};

// The application's only way to the native host services behind method
// channel "remote_input". Static members only. A missing plug-in never
// disturbs a caller: fire-and-forget operations complete normally and the
// boolean ones answer false.
class RemoteInput {
public:
    using TrayStateListener = std::function<void(std::optional<bool> runInBackground,
                                                 std::optional<bool> launchAtStartup)>;
    using AudioPacketListener = std::function<void(const QByteArray& packet)>;
    using SystemResumeListener = std::function<void()>;

    RemoteInput() = delete;

    // Connects the channel to the engine's messenger (the runner does this
    // once the plug-ins are registered); null disconnects it.
    static void setMessenger(embedding::BinaryMessenger* messenger);

    static QCoro::Task<> mouseMove(int displayIndex, double x, double y);
    static QCoro::Task<> mouseDown(int button, int displayIndex, double x, double y);
    static QCoro::Task<> mouseUp(int button, int displayIndex, double x, double y);
    static QCoro::Task<> mouseScroll(double dx, double dy);
    static QCoro::Task<> keyEvent(RemoteKeyEventArgs args);
    static QCoro::Task<> typeText(QString text);
    static QCoro::Task<> releaseAll();
    static QCoro::Task<> setCursorVisible(bool visible);
    static QCoro::Task<bool> setDisplayResolution(int displayIndex, int width, int height);
    static QCoro::Task<> restoreDisplayResolution();
    static QCoro::Task<> configureBackgroundService(bool runInBackground, QString tooltip);
    static QCoro::Task<bool> getLaunchAtStartup();
    static QCoro::Task<bool> setLaunchAtStartup(bool enabled, bool startMinimized);
    static QCoro::Task<> hideToTray();
    static QCoro::Task<> showWindow();
    static QCoro::Task<bool> checkPermission();
    static QCoro::Task<bool> requestPermission();
    static QCoro::Task<bool> startAudioCapture();
    static QCoro::Task<> stopAudioCapture();
    static QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int sampleRate);
    static QCoro::Task<> stopAudioPlayback();

    // Setting a listener again replaces the earlier one; an event that finds
    // no listener is dropped.
    static void setTrayStateListener(TrayStateListener listener);
    static void setAudioPacketListener(AudioPacketListener listener);
    static void setSystemResumeListener(SystemResumeListener listener);

private:
    static QCoro::Task<> invoke(const char* method,
                                embedding::EncodableValue arguments = embedding::EncodableValue());
    static QCoro::Task<bool> invokeBool(
        const char* method, embedding::EncodableValue arguments = embedding::EncodableValue());
    static QCoro::Task<bool> ownBool(
        const char* method, embedding::EncodableValue arguments = embedding::EncodableValue());
    static void ensureMethodHandler();
    static embedding::EncodableValue handleNativeCall(const std::string& method,
                                                      const embedding::EncodableValue& arguments);
};

}  // namespace pellory
