// The session screen's slower actions: files, the clipboard and the
// resolution adapt, each awaited and checked against the screen's life.
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <cmath>
#include <stdexcept>

#include "core/app_settings.h"
#include "features/session/key_combinations.h"
#include "features/session/session_screen_model.h"
#include "services/files/file_transfer_service.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

namespace {
// Empty text when there is no clipboard object.
QString clipboardText() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

// Waits on the given clock; the timer goes with the awaiting coroutine.
QCoro::Task<> waitOn(Clock& clock, Millis delay) { co_await clock.sleep(delay); }
}  // namespace

// --- files ---

void SessionScreenModel::dropEntered() {
    // Hover starts only while connected and not already hovering, so changed() fires once per
    // entry.
    if (!connected() || dropHover_) return;
    dropHover_ = true;
    emit changed();
}

void SessionScreenModel::dropExited() {
    if (!dropHover_) return;
    dropHover_ = false;
    emit changed();
}

void SessionScreenModel::dropFiles(const QList<QUrl>& urls) {
    // Hover is cleared even when disconnected, where the drop itself is ignored.
    dropHover_ = false;
    if (!connected()) {
        emit changed();
        return;
    }
    // The panel opens first; detach runs the send coroutine without the caller waiting on it.
    fileTransferPanelOpen_ = true;
    emit changed();
    detach(sendFilesInTurn(urls));
}

void SessionScreenModel::sendPickedFiles(const QList<QUrl>& urls) {
    // An empty pick does nothing and, unlike a drop, never opens the panel.
    if (urls.isEmpty()) return;
    detach(sendFilesInTurn(urls));
}

void SessionScreenModel::cancelTransfer(const QString& id) {
    // Does nothing without a file service.
    if (files_) files_->cancelTransfer(id);
}

QCoro::Task<> SessionScreenModel::sendFilesInTurn(QList<QUrl> urls) {
    // The weak_ptr to alive_ detects across awaits that the screen is gone: once the owning
    // pointer is released, expired() is true.
    std::weak_ptr<char> alive = alive_;
    for (const QUrl& url : urls) {
        // Checked before each file, so files go strictly one after another and the queue stops
        // between files once the screen is gone.
        if (alive.expired()) co_return;
        // One failed file does not stop the next.
        auto task = sendOneFile(url.isLocalFile() ? url.toLocalFile() : url.toString());
        co_await std::move(task);
    }
}

QCoro::Task<> SessionScreenModel::sendOneFile(QString path) {
    std::weak_ptr<char> alive = alive_;
    const QFileInfo info(path);
    // A path without a file-name part is shown in full.
    const QString name = info.fileName().isEmpty() ? path : info.fileName();
    QString failure;
    try {
        // Without an engine nothing is sent and no message is shown.
        if (!engine_) co_return;
        if (info.isDir()) throw std::runtime_error("folders cannot be sent, only files");
        // A missing file gets size -1 and takes the read-in-full path, where open fails and
        // QFile's error text becomes the message.
        const qint64 size = info.exists() ? info.size() : -1;
        if (size < 0) {
            // The length is unknown: the bytes are read in full.
            QFile file(path);
            // The error text of QFile becomes the failure shown to the user.
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error(file.errorString().toStdString());
            QByteArray bytes = file.readAll();
            auto task = engine_->sendFileBytes(name, std::move(bytes));
            co_await std::move(task);
        } else {
            // The file is not opened here; it is handed to the engine together with the size found
            // above.
            auto stream = std::make_shared<QFile>(path);
            auto task = engine_->sendFileStream(name, size, stream);
            co_await std::move(task);
        }
    } catch (const std::exception& error) {
        // Any std::exception from the checks or the engine ends this file only.
        failure = QString::fromUtf8(error.what());
    }
    // The message is shown only while the screen still exists.
    if (!failure.isEmpty() && !alive.expired()) {
        showSnack(QStringLiteral("Failed to send \"%1\": %2").arg(name, failure), 4000);
    }
}

// --- clipboard ---

QCoro::Task<> SessionScreenModel::syncClipboard() {
    // The local clipboard is checked first, so an empty one is reported without touching the
    // engine.
    const QString text = clipboardText();
    if (text.isEmpty()) {
        showSnack(QStringLiteral("Clipboard is empty — nothing sent"), 1000);
        co_return;
    }
    // When disconnected, nothing is shown.
    if (!connected()) co_return;
    const ClipboardSync result = engine_->syncLocalClipboardToRemote();
    if (result == ClipboardSync::sent) {
        showSnack(QStringLiteral("Clipboard sent to remote desk"), 1000);
    } else {
        showSnack(clipboardFailureText(result), 3000);
    }
}

QString SessionScreenModel::clipboardFailureText(ClipboardSync result) {
    switch (result) {
        case ClipboardSync::tooLarge:
            // The limit is shown in whole KB by integer division, so 65536 bytes shows as 64.
            return QStringLiteral("Clipboard text is too large to send (at most %1 KB) — not sent")
                .arg(WebRtcSessionManager::maxClipboardBytes() / 1024);
        case ClipboardSync::empty:
            return QStringLiteral("Clipboard is empty — nothing sent");
        // Both of these fall through to the channel-not-ready text.
        case ClipboardSync::sent:
        case ClipboardSync::channelNotReady:
            break;
    }
    return QStringLiteral("Control channel not ready — clipboard not sent");
}

QCoro::Task<> SessionScreenModel::pasteLocalClipboard() {
    if (!connected()) co_return;
    std::weak_ptr<char> alive = alive_;
    const QString text = clipboardText();
    // With an empty local clipboard no sync is done, and the paste shortcut is still sent without
    // a snack.
    if (!text.isEmpty()) {
        // Pasting after a failed sync would paste whatever the host held.
        const ClipboardSync result = engine_->syncLocalClipboardToRemote();
        if (result != ClipboardSync::sent) {
            showSnack(clipboardFailureText(result), 3000);
            co_return;
        }
        // The remote needs a moment to take the clipboard before the paste.
        auto wait = waitOn(clock_, kLocalPasteDelay);
        co_await std::move(wait);
    }
    // After the delay the screen may be gone or disconnected, so both are checked again.
    if (alive.expired() || !connected()) co_return;
    // Ctrl+V or Cmd+V, depending on the remote's platform through primaryShortcutModifier.
    tapKey(RemoteKey::letter(QStringLiteral("v")), {primaryShortcutModifier(remoteIsMac())});
    if (!text.isEmpty()) showSnack(QStringLiteral("Local clipboard synced & pasted"), 1000);
}

// --- resolution adapt ---

void SessionScreenModel::toggleAdaptMobileResolution() { detach(toggleAdaptImpl()); }

QCoro::Task<> SessionScreenModel::toggleAdaptImpl() {
    // Needs the touch UI, the engine and the settings; otherwise it does nothing.
    if (!touchUiActive_ || !engine_ || !settings_) co_return;
    std::weak_ptr<char> alive = alive_;
    const QSizeF viewport = lastViewportSize_;
    // The new state is the opposite of the stored setting; the target is computed from the logical
    // viewport size and the device pixel ratio.
    const bool enable = !settings_->adaptMobileResolution();
    const QSize target = AppSettings::computeMobileTargetResolution(
        devicePixelRatio_, viewport.width(), viewport.height());
    // Records the requested size and marks it synced, so scheduleResolutionAdaptSync skips sizes
    // within 24 pixels of it.
    adaptRequestedSize_ = enable ? std::optional<QSizeF>(viewport) : std::nullopt;
    adaptSynced_ = enable;
    auto task = engine_->setAdaptMobileResolution(enable, target.width(), target.height());
    co_await std::move(task);
    if (alive.expired()) co_return;
    // Only for a portrait viewport: v is the picture's aspect ratio (16:9 when the box is empty)
    // and a is 1.35 times the viewport's. For example, a 400×800 viewport gives a = 0.675, and a
    // 16:9 picture with v ≈ 1.78 exceeds it.
    if (enable && viewport.width() < viewport.height()) {
        const QRectF box = pointer_.videoBox();
        const QSizeF video = box.size();
        const double v = video.height() > 0 ? video.width() / video.height() : 16.0 / 9.0;
        const double a =
            1.35 * (viewport.height() > 0 ? viewport.width() / viewport.height() : 1.0);
        if (v > a) {
            // Zoom 1.6 with a pan of -0.3 times the size keeps the centre fixed: the point at 0.5
            // times the size is drawn at -0.3 + 1.6 × 0.5 = 0.5 times the size.
            pointer_.setView(1.6, QPointF(-0.3 * viewport.width(), -0.3 * viewport.height()));
        }
    } else if (!enable && zoomed()) {
        // Turning the adapt off resets the zoom only when zoomed.
        pointer_.resetZoom();
    }
    showSnack(enable ? QStringLiteral("Mobile resolution adapt ON (%1×%2) — restores on disconnect")
                           .arg(target.width())
                           .arg(target.height())
                     : QStringLiteral(
                           "Mobile resolution adapt OFF — restored original screen resolution"));
}

void SessionScreenModel::scheduleResolutionAdaptSync() {
    const QSizeF size = lastViewportSize_;
    // Any unmet condition clears adaptSynced_, so the next valid size schedules a request again.
    if (!(touchUiActive_ && adaptOn() && connected() && size.width() > 0 && size.height() > 0)) {
        adaptSynced_ = false;
        return;
    }
    // Skips when the last requested size is within 24 logical pixels on both axes, as with 400×800
    // followed by 410×790.
    if (adaptSynced_ && adaptRequestedSize_ &&
        std::abs(adaptRequestedSize_->width() - size.width()) <= 24 &&
        std::abs(adaptRequestedSize_->height() - size.height()) <= 24) {
        return;
    }
    adaptSynced_ = true;
    adaptRequestedSize_ = size;
    // The timer reads these members when it fires, so it uses the values from the latest
    // scheduling.
    adaptScheduledSize_ = size;
    adaptScheduledRatio_ = devicePixelRatio_;
    adaptTimer_ = clock_.singleShot(kAdaptDebounce, [this] {
        // Rechecked on firing, since the state may have changed during the debounce.
        if (!(touchUiActive_ && adaptOn() && connected())) return;
        const QSize target = AppSettings::computeMobileTargetResolution(
            adaptScheduledRatio_, adaptScheduledSize_.width(), adaptScheduledSize_.height());
        engine_->sendResolutionAdaptRequest(true, target.width(), target.height());
    });
}

}  // namespace pellory
