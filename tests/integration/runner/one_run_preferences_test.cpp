// --signaling-url is for one run: saving settings during that run, as the
// settings dialog does (every field, the URL it shows included), must leave
// the URL in the preferences file as it was. Real INI file, read back by a
// fresh settings object as the next run would.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <ostream>

#include "core/app_settings.h"
#include "core/preference_keys.h"
#include "core/qsettings_preferences_store.h"
#include "core/server_config.h"
#include "fake_credential_store.h"
#include "manual_clock.h"
#include "one_run_preferences.h"
#include "run_task.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace pellory {
namespace {

using test::CredentialStoreRef;
using test::FakeCredentialStore;
using test::ManualClock;
using test::runTask;

const QString kOneRunUrl = QStringLiteral("ws://127.0.0.1:8787/ws");
const QString kStoredUrl = QStringLiteral("wss://stored.example.org/ws");

class OneRunUrlTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(run + QStringLiteral("/pellory.ini")); }
    std::unique_ptr<AppSettings> open(std::optional<QString> override) {
        std::unique_ptr<PreferencesStore> prefs =
            std::make_unique<QSettingsPreferencesStore>(path());
        if (override) prefs = std::make_unique<OneRunPreferences>(std::move(prefs), *override);
        auto s = std::make_unique<AppSettings>(
            std::move(prefs), std::make_unique<CredentialStoreRef>(keyring), clock);
        runTask(s->load());
        return s;
    }
    std::optional<QString> storedUrl() const {
        QSettings raw(path(), QSettings::IniFormat);
        if (!raw.contains(keys::kSignalingUrl)) return std::nullopt;
        return raw.value(keys::kSignalingUrl).toString();
    }
    // What the settings dialog hands over on Save: the fields as it showed
    // them, with the user's edits.
    static ServerConfigUpdate dialogSave(const AppSettings& s, QString url, QString name) {
        ServerConfigUpdate u;
        u.deviceName = std::move(name);
        u.signalingUrl = std::move(url);
        u.stunUrl = s.stunUrl();
        u.turnUrl = s.turnUrl();
        u.turnUser = s.turnUser();
        u.turnPass = s.turnPass();
        u.qualityPreset = s.qualityPreset();
        u.allowUnencryptedSignaling = s.allowUnencryptedSignaling();
        return u;
    }

    QTemporaryDir dir;
    QString run = QStringLiteral("first");  // one folder per case: a fresh file
    ManualClock clock;
    FakeCredentialStore keyring;
};

TEST_F(OneRunUrlTest, SavingSettingsDuringTheRunKeepsTheStoredUrl) {
    const struct {
        const char* name;
        std::optional<QString> stored;  // in the file before the run
        QString typed;                  // the URL field on Save
        // The URL in force for the rest of the run, and in the file after it.
        QString inRun;
        std::optional<QString> afterwards;
    } cases[] = {
        {"URL field untouched", kStoredUrl, kOneRunUrl, kOneRunUrl, kStoredUrl},
        {"untouched, spaces around it", kStoredUrl, QStringLiteral("  ") + kOneRunUrl + " ",
         kOneRunUrl, kStoredUrl},
        {"untouched, nothing stored before", std::nullopt, kOneRunUrl, kOneRunUrl, std::nullopt},
        // Typing another URL is the user's own choice: it is stored and used.
        {"user typed another URL", kStoredUrl, QStringLiteral("wss://chosen.example.org/ws"),
         QStringLiteral("wss://chosen.example.org/ws"),
         QStringLiteral("wss://chosen.example.org/ws")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run = QString::fromUtf8(c.name);
        if (c.stored)
            QSettings(path(), QSettings::IniFormat).setValue(keys::kSignalingUrl, *c.stored);
        {
            auto s = open(kOneRunUrl);
            ASSERT_EQ(s->signalingUrl(), kOneRunUrl);
            runTask(s->updateServerConfig(dialogSave(*s, c.typed, QStringLiteral("Renamed"))));
            // Other saves of the run write other keys only.
            runTask(s->setQualityPreset(QualityPreset::speed));
            runTask(s->setScrollBarPosition(0.2, 0.3));
            EXPECT_EQ(s->signalingUrl(), c.inRun);
            auto again = dialogSave(*s, s->signalingUrl(), QStringLiteral("Renamed twice"));
            runTask(s->updateServerConfig(again));
            EXPECT_EQ(s->signalingUrl(), c.inRun);
        }
        EXPECT_EQ(storedUrl(), c.afterwards);
        const auto next = open(std::nullopt);
        EXPECT_EQ(next->signalingUrl(), c.afterwards.value_or(resolveDefaultSignalingUrl()));
        // The rest of the save was kept.
        EXPECT_EQ(next->deviceName(), QStringLiteral("Renamed twice"));
        EXPECT_EQ(next->qualityPreset(), QualityPreset::speed);
    }
}

}  // namespace
}  // namespace pellory
