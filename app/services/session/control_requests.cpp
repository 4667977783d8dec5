// The viewer's requests that make the host reopen its capture or change its
// display: another monitor ("sm"), the cursor in the video ("cur"), a quality
// preset ("qm") and the resolution ("ra"). Each kind goes through its own
// LatestRequestRunner, so a peer that floods them costs at most one restart
// per kind and interval, and the last request is the one applied.
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

void WebRtcSessionManager::requestMonitorSwitch(int index) {
    const auto epoch = epoch_;
    monitorRequests_.request(
        [this, index, epoch]() -> QCoro::Task<> { return recaptureHostNow(index, epoch); });
}

void WebRtcSessionManager::requestCursorOption(bool show) {
    // The wish is state at once; the work reads the latest one when it runs.
    hostCursorVisible_ = show;
    const auto epoch = epoch_;
    cursorRequests_.request([this, epoch]() -> QCoro::Task<> {
        return [](WebRtcSessionManager* self, std::weak_ptr<char> alive,
                  std::uint64_t epoch) -> QCoro::Task<> {
            if (self->epoch_ != epoch) co_return;
            if (self->allowControl_) {
                try {
                    co_await self->hostServices_.setCursorVisible(self->hostCursorVisible_);
                } catch (...) {
                    logSessionFailure(QStringLiteral("control message"), currentErrorText());
                }
                if (alive.expired() || self->epoch_ != epoch) co_return;
            }
            if (self->hostStream_ && self->capturedCursorVisible_ != self->hostCursorVisible_) {
                co_await self->recaptureHostNow(self->activeMonitor_, epoch);
            }
        }(this, alive_, epoch);
    });
}

void WebRtcSessionManager::requestQualityMode(QualityPreset preset) {
    quality_ = preset;
    qualityRequests_.request([this]() -> QCoro::Task<> {
        return [](WebRtcSessionManager* self, std::weak_ptr<char> alive) -> QCoro::Task<> {
            co_await self->applyHostVideoQuality(self->quality_);
            if (!alive.expired()) self->notify();
        }(this, alive_);
    });
}

void WebRtcSessionManager::requestResolutionAdapt(bool enable, int width, int height) {
    const auto epoch = epoch_;
    resolutionRequests_.request([this, enable, width, height, epoch]() -> QCoro::Task<> {
        return [](WebRtcSessionManager* self, std::weak_ptr<char> alive, bool enable, int width,
                  int height, std::uint64_t epoch) -> QCoro::Task<> {
            // Control may have been switched off while this waited.
            if (self->epoch_ != epoch || !self->allowControl_) co_return;
            try {
                if (enable) {
                    const bool changed = width >= 1 && height >= 1 &&
                                         co_await self->hostServices_.setDisplayResolution(
                                             self->activeMonitor_, width, height);
                    if (alive.expired() || !changed) co_return;
                } else {
                    co_await self->hostServices_.restoreDisplayResolution();
                    if (alive.expired()) co_return;
                }
                co_await self->applyHostVideoQuality(self->quality_);
            } catch (...) {
                logSessionFailure(QStringLiteral("control message"), currentErrorText());
            }
        }(this, alive_, enable, width, height, epoch);
    });
}

void WebRtcSessionManager::clearControlRequests() {
    monitorRequests_.clear();
    cursorRequests_.clear();
    qualityRequests_.clear();
    resolutionRequests_.clear();
}

}  // namespace pellory
