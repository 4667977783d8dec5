// The host types a viewer's text in slices, checking between them that the
// session is still on and control still allowed: a long text would otherwise
// go on typing into the host's desktop after its user switched control off.
// Input that arrives meanwhile waits behind the text, so that a key pressed
// after a paste still comes after it.
#include <utility>
#include <variant>

#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

namespace {

// Where the slice that starts at `start` ends: never inside a surrogate pair,
// nor between the two halves of a CR LF (typed as one Enter).
qsizetype sliceEnd(const QString& text, qsizetype start, qsizetype slice) {
    qsizetype end = std::min(start + slice, text.size());
    if (end < text.size() && end - start > 1) {
        const QChar last = text.at(end - 1);
        if (last.isHighSurrogate() || (last == u'\r' && text.at(end) == u'\n')) --end;
    }
    return end;
}

}  // namespace

QCoro::Task<> WebRtcSessionManager::typeHostText(QString text) {
    std::weak_ptr<char> alive = alive_;
    const auto generation = hostInputGeneration_;
    typingText_ = true;
    std::optional<HostInputMessage> next;
    bool typing = true;
    while (typing || next) {
        try {
            if (typing) {
                typing = false;
                auto type = typeTextSlices(std::exchange(text, QString()), generation);
                co_await std::move(type);
            } else {
                auto input = std::move(*next);
                next.reset();
                if (auto* queuedText = std::get_if<TypeTextMessage>(&input)) {
                    auto type =
                        typeTextSlices(QString::fromStdString(queuedText->text), generation);
                    co_await std::move(type);
                } else {
                    auto inject = injectHostInput(std::move(input));
                    co_await std::move(inject);
                }
            }
        } catch (...) {
            if (!alive.expired())
                logSessionFailure(QStringLiteral("input injection"), currentErrorText());
        }
        // Stopped: whoever stopped it has reset the queue (and the flag).
        if (alive.expired() || hostInputGeneration_ != generation) co_return;
        if (!hostInputAllowed()) {
            stopHostInputQueue();
            co_return;
        }
        if (!pendingHostInput_.empty()) {
            next = std::move(pendingHostInput_.front());
            pendingHostInput_.pop_front();
        }
    }
    typingText_ = false;
}

QCoro::Task<bool> WebRtcSessionManager::typeTextSlices(QString text, std::uint64_t generation) {
    std::weak_ptr<char> alive = alive_;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype end = sliceEnd(text, start, kTypedTextSlice);
        auto type = hostServices_.typeText(text.mid(start, end - start));
        co_await std::move(type);
        start = end;
        if (start >= text.size()) break;
        // Lets the host's own events (its user switching control off) run
        // before the next slice.
        co_await clock_.sleep(kTypedTextSlicePause);
        if (alive.expired() || hostInputGeneration_ != generation || !hostInputAllowed()) {
            co_return false;
        }
    }
    co_return true;
}

void WebRtcSessionManager::queueBehindTypedText(HostInputMessage input) {
    // A move replaces a move waiting last: only where the pointer ends up
    // matters, and a moving mouse cannot fill the queue.
    if (std::holds_alternative<MouseMoveMessage>(input) && !pendingHostInput_.empty() &&
        std::holds_alternative<MouseMoveMessage>(pendingHostInput_.back())) {
        pendingHostInput_.back() = std::move(input);
        return;
    }
    if (pendingHostInput_.size() >= kMaxPendingHostInput) {
        logSessionFailure(QStringLiteral("input injection"),
                          QStringLiteral("too much input waiting behind typed text: dropped"));
        return;
    }
    pendingHostInput_.push_back(std::move(input));
}

void WebRtcSessionManager::stopHostInputQueue() {
    ++hostInputGeneration_;
    typingText_ = false;
    pendingHostInput_.clear();
}

}  // namespace pellory
