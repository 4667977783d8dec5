/*
 * Runs each secret operation against the system credential store, falling back to the preferences
 * store once that store has failed. call turns one callback-based request into an awaitable result
 * limited by callLimit_, racing the store's answer against a Clock timer through a shared
 * PendingCall. read, lookup, write and remove build on call, and any failed result goes through
 * markBroken, which sets broken_ for the rest of the run. From then on read, write and remove skip
 * the secure store, while lookup still asks it.
 */
#include "core/secret_store.h"

#include <QDebug>

#include <coroutine>
#include <exception>
#include <memory>

namespace pellory {
namespace {

// One pending credential-store call: the first of "answer" and "time limit"
// wins; anything after that is ignored.
struct PendingCall {
    std::optional<CredentialResult> result;
    std::coroutine_handle<> waiter;
    TimerHandle limit;

    // Whichever comes first, the store's callback or the timer, sets the result. If the callback
    // runs before the coroutine suspends, there is no waiter yet; await_ready then sees the
    // result, so no timer starts.
    void settle(const CredentialResult& r) {
        if (result) return;
        result = r;
        limit.cancel();
        if (auto h = std::exchange(waiter, nullptr)) h.resume();
    }
};

// Awaits a PendingCall, failing it when it does not answer within `limit`.
// (A suspended QCoro task is never destroyed before it resumes, so the
// waiter cannot dangle.)
struct BoundedAwaiter {
    std::shared_ptr<PendingCall> call;
    Clock* clock;
    Millis limit;
    QString what;

    // True when the store already answered, or threw, inside call.
    bool await_ready() const noexcept { return call->result.has_value(); }
    void await_suspend(std::coroutine_handle<> h) {
        call->waiter = h;
        // Weak: the timer lives inside the call it would otherwise keep alive.
        std::weak_ptr<PendingCall> weak = call;
        call->limit = clock->singleShot(limit, [weak, what = what, ms = limit.count()] {
            if (auto c = weak.lock()) {
                c->settle(CredentialResult::failed(
                    QStringLiteral("%1 did not answer within %2 ms").arg(what).arg(ms)));
            }
        });
    }
    // Reached only after settle has stored a result, by either path.
    CredentialResult await_resume() const { return *call->result; }
};

}  // namespace

SecureSecretStore::SecureSecretStore(PreferencesStore& prefs, SecureCredentialStore& secure,
                                     Clock& clock, Millis callLimit)
    : prefs_(prefs), secure_(secure), clock_(clock), callLimit_(callLimit) {}

QString SecureSecretStore::fallbackKey(const QString& key) {
    return QStringLiteral("pel_secret_fallback_") + key;
}

QCoro::Task<CredentialResult> SecureSecretStore::call(Op op, QString key, QString value) {
    auto pending = std::make_shared<PendingCall>();
    // The lambda holds its own shared reference, so a store answering after the time limit still
    // finds a live PendingCall, whose settle ignores the answer.
    auto done = [pending](const CredentialResult& r) { pending->settle(r); };
    QString what;
    try {
        switch (op) {
            case Op::read:
                what = QStringLiteral("secure read");
                secure_.read(key, done);
                break;
            case Op::write:
                what = QStringLiteral("secure write");
                secure_.write(key, value, done);
                break;
            case Op::remove:
                what = QStringLiteral("secure delete");
                secure_.remove(key, done);
                break;
        }
    } catch (const std::exception& e) {
        // A throwing store is reported as an ordinary failure, so callers switch to the fallback
        // as usual.
        pending->settle(CredentialResult::failed(QString::fromUtf8(e.what())));
    }
    // A named awaiter: GCC 12 destroys some temporaries inside co_await twice.
    BoundedAwaiter answer{std::move(pending), &clock_, callLimit_, what};
    const CredentialResult result = co_await answer;
    co_return result;
}

void SecureSecretStore::markBroken(const QString& error) {
    // Repeated failures log and call onBroken_ only the first time.
    if (broken_) return;
    // Only the error's text: never a key's value.
    qWarning().noquote() << QStringLiteral(
                                "Pellory: secure storage unavailable, using fallback: ") +
                                error;
    broken_ = true;
    if (onBroken_) onBroken_();
}

QCoro::Task<std::optional<QString>> SecureSecretStore::read(QString key) {
    if (!broken_) {
        const CredentialResult r = co_await call(Op::read, key);
        // notFound is not a failure: the store stays in use, but the fallback is still consulted,
        // so a copy left there by an earlier run is returned.
        if (r.status == CredentialResult::Status::ok) co_return r.value;
        if (r.status == CredentialResult::Status::failed) markBroken(r.error);
    }
    co_return prefs_.getString(fallbackKey(key));
}

QCoro::Task<SecretLookup> SecureSecretStore::lookup(QString key, int attempts, Millis pause) {
    using Status = SecretLookup::Status;
    // key lives in the coroutine frame, so the captured reference stays valid across suspensions.
    const auto fallbackCopy = [this, &key] { return prefs_.getString(fallbackKey(key)); };
    if (broken_) {
        if (auto copy = fallbackCopy()) co_return SecretLookup{Status::found, *copy};
    }
    // Example: with attempts 3 and pause 500 ms there are up to three reads, each limited by
    // callLimit_, with two 500 ms pauses between them; the result is unknown if all three fail and
    // no fallback copy appears. attempts 0 returns unknown at once.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto reading = call(Op::read, key);
        const CredentialResult r = co_await std::move(reading);
        if (r.status == CredentialResult::Status::ok)
            co_return SecretLookup{Status::found, r.value};
        // A notFound answer with no fallback copy is the only path that reports absent.
        if (r.status == CredentialResult::Status::notFound) {
            if (auto copy = fallbackCopy()) co_return SecretLookup{Status::found, *copy};
            co_return SecretLookup{Status::absent, {}};
        }
        markBroken(r.error);
        // A fallback copy is the newest value: the next secure write removes it.
        if (auto copy = fallbackCopy()) co_return SecretLookup{Status::found, *copy};
        if (attempt < attempts) co_await clock_.sleep(pause);
    }
    co_return SecretLookup{Status::unknown, {}};
}

QCoro::Task<bool> SecureSecretStore::write(QString key, QString value) {
    if (!broken_) {
        const CredentialResult r = co_await call(Op::write, key, value);
        if (r.status == CredentialResult::Status::ok) {
            QString error;
            try {
                // After a successful secure write, an older fallback copy must go, or a later
                // failing lookup would return the old value.
                if (prefs_.remove(fallbackKey(key))) co_return true;
                error = QStringLiteral("could not remove the fallback copy");
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            // If the copy cannot be removed, the new value is written over it below, so both
            // places hold the same value.
            markBroken(error);
        } else {
            markBroken(r.error);
        }
    }
    // Reached when the store is broken or has just failed; an exception from the preferences store
    // becomes false.
    try {
        co_return prefs_.setString(fallbackKey(key), value);
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<> SecureSecretStore::remove(QString key) {
    if (!broken_) {
        const CredentialResult r = co_await call(Op::remove, key);
        if (r.status == CredentialResult::Status::failed) markBroken(r.error);
    }
    try {
        // Runs even after a successful secure removal, so neither place keeps the secret.
        prefs_.remove(fallbackKey(key));
    } catch (const std::exception&) {
        // The fallback copy is best effort here.
    }
}

}  // namespace pellory
