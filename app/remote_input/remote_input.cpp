/*
 * Wraps the native host services behind one shared method channel held in a lazily built static
 * State, together with the three event listeners and the per-method failure counts. Outgoing calls
 * go through invoke, which logs platform errors with throttling and ignores a missing plug-in. The
 * boolean calls go through invokeBool or ownBool, which turn any exception or non-bool reply into
 * false. Incoming calls from the native side reach handleNativeCall only once the first listener
 * is set, because that is when ensureMethodHandler installs the channel's handler.
 */
#include "remote_input/remote_input.h"

#include <QLoggingCategory>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "embedding_qt/app_method_channel.h"

Q_LOGGING_CATEGORY(lcRemoteInput, "pellory.remote_input")

namespace pellory {

using embedding::AppMethodChannel;
using embedding::ByteList;
using embedding::EncodableMap;
using embedding::EncodableValue;
using embedding::MissingPluginException;
using embedding::PlatformException;

namespace {

// Shared by every static member of RemoteInput. The listeners start empty, so native events are
// dropped until one is set.
struct State {
    AppMethodChannel channel{"remote_input"};
    RemoteInput::TrayStateListener trayStateListener;
    RemoteInput::AudioPacketListener audioPacketListener;
    RemoteInput::SystemResumeListener systemResumeListener;
    bool handlerInstalled = false;
    // Failures logged per method, for throttling.
    std::map<std::string, std::uint64_t> failures;
};

// Built on first use. C++ guarantees the local static is initialised only once, even if several
// threads reach it first.
State& state() {
    static State s;
    return s;
}

// Keeps pointer coordinates in [0, 1]: -0.2 gives 0, 1.7 gives 1 and +infinity gives 1.
double clamp01(double v) {
    // NaN is not in [0, 1] either; it goes to 0.
    if (!(v >= 0.0)) return 0.0;
    return std::min(v, 1.0);
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A native side that keeps failing would otherwise flood the log at input
// rate: the first ten failures of a method are written, then one in a
// thousand with the running count.
void logFailure(const char* method, const PlatformException& e) {
    // The counter is keyed by method name, so each method is throttled separately. For one method,
    // failures 11 to 999 are silent, and the 1000th and 2000th are logged with their count.
    std::uint64_t count = ++state().failures[method];
    if (count <= 10) {
        qCWarning(lcRemoteInput).noquote()
            << QStringLiteral("RemoteInput.%1 failed: %2 %3")
                   .arg(QString::fromUtf8(method), QString::fromStdString(e.code),
                        QString::fromStdString(e.message));
    } else if (count % 1000 == 0) {
        qCWarning(lcRemoteInput).noquote()
            << QStringLiteral("RemoteInput.%1 failed: %2 %3 (%4 failures so far)")
                   .arg(QString::fromUtf8(method), QString::fromStdString(e.code),
                        QString::fromStdString(e.message))
                   .arg(count);
    }
}

// An absent or null field gives nullopt. Any other non-bool value throws, which leaves
// handleNativeCall before the tray listener is called.
std::optional<bool> optionalBool(const EncodableMap& map, const char* key) {
    auto it = map.find(EncodableValue(key));
    if (it == map.end() || it->second.isNull()) return std::nullopt;
    if (const bool* b = it->second.getIf<bool>()) return *b;
    throw std::invalid_argument(std::string("\"") + key + "\" is not a bool");
}

// displayIndex is passed through as given; only the coordinates are clamped.
EncodableMap pointerArgs(double x, double y, int displayIndex) {
    return EncodableMap{{"x", clamp01(x)}, {"y", clamp01(y)}, {"displayIndex", displayIndex}};
}

// Already-finished tasks, so a method that skips the channel still returns the same task type as
// one that calls it.
QCoro::Task<> completed() { co_return; }
QCoro::Task<bool> answer(bool value) { co_return value; }

}  // namespace

void RemoteInput::setMessenger(embedding::BinaryMessenger* messenger) {
    state().channel.setMessenger(messenger);
}

// Only PlatformException and MissingPluginException are absorbed here. Any other exception reaches
// whoever awaits the task.
QCoro::Task<> RemoteInput::invoke(const char* method, EncodableValue arguments) {
    try {
        co_await state().channel.invokeMethod(method, std::move(arguments));
    } catch (const PlatformException& e) {
        logFailure(method, e);
    } catch (const MissingPluginException&) {
        // No plug-in, or an older one without this method: nothing to do.
    }
}

QCoro::Task<bool> RemoteInput::invokeBool(const char* method, EncodableValue arguments) {
    try {
        EncodableValue result = co_await state().channel.invokeMethod(method, std::move(arguments));
        // A null or non-bool reply counts as false, the same as a thrown exception.
        const bool* b = result.getIf<bool>();
        co_return b&&* b;
    } catch (...) {
        co_return false;
    }
}

// The "own" call path of the boolean queries: the same absorption as
// invokeBool, kept separate because it also covers failures thrown before
// the channel call starts.
QCoro::Task<bool> RemoteInput::ownBool(const char* method, EncodableValue arguments) {
    try {
        auto call = state().channel.invokeMethod(method, std::move(arguments));
        EncodableValue result = co_await std::move(call);
        const bool* b = result.getIf<bool>();
        co_return b&&* b;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> RemoteInput::mouseMove(int displayIndex, double x, double y) {
    return invoke("mouseMove", pointerArgs(x, y, displayIndex));
}

QCoro::Task<> RemoteInput::mouseDown(int button, int displayIndex, double x, double y) {
    EncodableMap args = pointerArgs(x, y, displayIndex);
    // The button is added to the same clamped map a move uses, so a press carries its position as
    // well as the button.
    args[EncodableValue("button")] = button;
    return invoke("mouseDown", std::move(args));
}

QCoro::Task<> RemoteInput::mouseUp(int button, int displayIndex, double x, double y) {
    EncodableMap args = pointerArgs(x, y, displayIndex);
    args[EncodableValue("button")] = button;
    return invoke("mouseUp", std::move(args));
}

QCoro::Task<> RemoteInput::mouseScroll(double dx, double dy) {
    return invoke("mouseScroll", EncodableMap{{"dx", dx}, {"dy", dy}});
}

QCoro::Task<> RemoteInput::keyEvent(RemoteKeyEventArgs a) {
    // All eight fields are sent on every call, with key and character as UTF-8 strings.
    return invoke("keyEvent", EncodableMap{{"key", utf8(a.key)},
                                           {"down", a.down},
                                           {"hid", a.hid},
                                           {"char", utf8(a.character)},
                                           {"shift", a.shift},
                                           {"ctrl", a.ctrl},
                                           {"alt", a.alt},
                                           {"meta", a.meta}});
}

QCoro::Task<> RemoteInput::typeText(QString text) {
    // Empty text never reaches the native side.
    if (text.isEmpty()) return completed();
    return invoke("typeText", EncodableMap{{"text", utf8(text)}});
}

// Called with a null argument value, which is invoke's default.
QCoro::Task<> RemoteInput::releaseAll() { return invoke("releaseAll"); }

QCoro::Task<> RemoteInput::setCursorVisible(bool visible) {
    return invoke("setCursorVisible", EncodableMap{{"visible", visible}});
}

QCoro::Task<bool> RemoteInput::setDisplayResolution(int displayIndex, int width, int height) {
    // A non-positive size, such as 1920 by 0, answers false without any channel call.
    if (width < 1 || height < 1) return answer(false);
    return ownBool(
        "setDisplayResolution",
        EncodableMap{{"displayIndex", displayIndex}, {"width", width}, {"height", height}});
}

// Catches every exception rather than only the two that invoke handles, and a platform error here
// is not logged.
QCoro::Task<> RemoteInput::restoreDisplayResolution() {
    try {
        auto call = state().channel.invokeMethod("restoreDisplayResolution");
        co_await std::move(call);
    } catch (...) {
        // Restoring is best effort at the end of a session; nothing to report.
    }
}

QCoro::Task<> RemoteInput::configureBackgroundService(bool runInBackground, QString tooltip) {
    return invoke("configureBackgroundService",
                  EncodableMap{{"runInBackground", runInBackground}, {"tooltip", utf8(tooltip)}});
}

// Because this goes through invokeBool, a failed call and a system refusal both arrive as false.
QCoro::Task<bool> RemoteInput::getLaunchAtStartup() { return invokeBool("getLaunchAtStartup"); }

QCoro::Task<bool> RemoteInput::setLaunchAtStartup(bool enabled, bool startMinimized) {
    return invokeBool("setLaunchAtStartup",
                      EncodableMap{{"enabled", enabled}, {"startMinimized", startMinimized}});
}

QCoro::Task<> RemoteInput::hideToTray() { return invoke("hideToTray"); }

QCoro::Task<> RemoteInput::showWindow() { return invoke("showWindow"); }

// The channel method names differ from the public ones. Both permission queries go through
// ownBool.
QCoro::Task<bool> RemoteInput::checkPermission() { return ownBool("checkAccessibilityPermission"); }

QCoro::Task<bool> RemoteInput::requestPermission() {
    return ownBool("requestAccessibilityPermission");
}

QCoro::Task<bool> RemoteInput::startAudioCapture() { return invokeBool("startAudioCapture"); }

QCoro::Task<> RemoteInput::stopAudioCapture() { return invoke("stopAudioCapture"); }

QCoro::Task<> RemoteInput::feedAudioPcm(QByteArray pcm, int channels, int sampleRate) {
    // The PCM bytes are copied into a ByteList, the channel's byte type.
    ByteList bytes(pcm.begin(), pcm.end());
    return invoke("feedAudioPcm", EncodableMap{{"pcm", std::move(bytes)},
                                               {"sampleRate", sampleRate},
                                               {"channels", channels}});
}

QCoro::Task<> RemoteInput::stopAudioPlayback() { return invoke("stopAudioPlayback"); }

// Each setter replaces its listener and makes sure the incoming-call handler exists, so the order
// of the three setters does not matter.
void RemoteInput::setTrayStateListener(TrayStateListener listener) {
    state().trayStateListener = std::move(listener);
    ensureMethodHandler();
}

void RemoteInput::setAudioPacketListener(AudioPacketListener listener) {
    state().audioPacketListener = std::move(listener);
    ensureMethodHandler();
}

void RemoteInput::setSystemResumeListener(SystemResumeListener listener) {
    state().systemResumeListener = std::move(listener);
    ensureMethodHandler();
}

void RemoteInput::ensureMethodHandler() {
    State& s = state();
    // The handler is installed only once, however many listeners are set; later calls return here.
    if (s.handlerInstalled) return;
    s.handlerInstalled = true;
    s.channel.setMethodCallHandler([](const embedding::MethodCall& call) {
        return handleNativeCall(call.method, call.arguments);
    });
}

// Unknown method names, and events whose listener is empty, are ignored. Every call is answered
// with a null value.
EncodableValue RemoteInput::handleNativeCall(const std::string& method,
                                             const EncodableValue& arguments) {
    State& s = state();
    if (method == "onTrayStateChanged") {
        // A tray-state call whose arguments are not a map is dropped. Either of its two fields may
        // be absent.
        const auto* map = arguments.getIf<EncodableMap>();
        if (map && s.trayStateListener) {
            std::optional<bool> runInBackground = optionalBool(*map, "runInBackground");
            std::optional<bool> launchAtStartup = optionalBool(*map, "launchAtStartup");
            s.trayStateListener(runInBackground, launchAtStartup);
        }
    } else if (method == "onHostAudioPacket") {
        const auto* bytes = arguments.getIf<ByteList>();
        // Audio packets must arrive as a ByteList. Their bytes are copied into a QByteArray for
        // the listener.
        if (bytes && s.audioPacketListener) {
            s.audioPacketListener(QByteArray(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<qsizetype>(bytes->size())));
        }
    } else if (method == "onSystemResumed") {
        if (s.systemResumeListener) s.systemResumeListener();
    }
    return EncodableValue();
}

}  // namespace pellory
