#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "core/secure_credential_store.h"

namespace pellory::test {

// An in-memory stand-in for the operating system's credential store. It
// answers at once (`Mode::works`), fails every call (`Mode::fails`), or never
// answers (`Mode::hangs`; the held callbacks can be released later with
// answerHeld()). `failNext` makes that many next calls fail whatever the mode,
// as a keyring that is still starting would. `calls` records "read:key",
// "write:key", "remove:key".
class FakeCredentialStore final : public SecureCredentialStore {
public:
    enum class Mode { works, fails, hangs };

    void read(const QString& key, CredentialCallback done) override {
        calls << QStringLiteral("read:") + key;
        answer(std::move(done), [this, key] {
            const auto it = values.constFind(key);
            return it == values.cend() ? CredentialResult::notFound() : CredentialResult::ok(*it);
        });
    }
    void write(const QString& key, const QString& value, CredentialCallback done) override {
        calls << QStringLiteral("write:") + key;
        answer(std::move(done), [this, key, value] {
            values.insert(key, value);
            return CredentialResult::ok();
        });
    }
    void remove(const QString& key, CredentialCallback done) override {
        calls << QStringLiteral("remove:") + key;
        answer(std::move(done), [this, key] {
            values.remove(key);
            return CredentialResult::ok();
        });
    }

    // Answers every held call now, as a late keyring would.
    void answerHeld() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) h();
    }

    Mode mode = Mode::works;
    int failNext = 0;
    QString failure = QStringLiteral("The name org.freedesktop.secrets was not provided");
    QMap<QString, QString> values;
    QStringList calls;

private:
    void answer(CredentialCallback done, std::function<CredentialResult()> op) {
        if (failNext > 0) {
            --failNext;
            done(CredentialResult::failed(failure));
            return;
        }
        switch (mode) {
            case Mode::works:
                done(op());
                return;
            case Mode::fails:
                done(CredentialResult::failed(failure));
                return;
            case Mode::hangs:
                held_.push_back([done, op] { done(op()); });
                return;
        }
    }
    std::vector<std::function<void()>> held_;
};

// Hands calls on to a FakeCredentialStore that the test owns, so that the
// "keyring" outlives one AppSettings and is seen again by a fresh one.
class CredentialStoreRef final : public SecureCredentialStore {
public:
    explicit CredentialStoreRef(FakeCredentialStore& target) : target_(target) {}
    void read(const QString& key, CredentialCallback done) override {
        target_.read(key, std::move(done));
    }
    void write(const QString& key, const QString& value, CredentialCallback done) override {
        target_.write(key, value, std::move(done));
    }
    void remove(const QString& key, CredentialCallback done) override {
        target_.remove(key, std::move(done));
    }

private:
    FakeCredentialStore& target_;
};

}  // namespace pellory::test
