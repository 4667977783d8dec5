#pragma once

// The application's screens over real engines: two desks joined by the
// in-memory signaling hub and the fake WebRTC pair, each showing its root
// view PelloryApp offscreen, with a recording host agent.
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"
#include "features/app_screens.h"
#include "features/dashboard/dashboard_view_model.h"
#include "features/register_screens.h"
#include "features/settings/settings_dialog_model.h"
#include "features/shell/desk_agent.h"
#include "features/shell/file_offer_prompt_model.h"

namespace pellory::test {

// The host agent as a recording fake: "showWindow()", "setLaunchAtStartup(true,false)".
class FakeDeskAgent final : public DeskAgent {
public:
    QStringList calls;
    bool permission = true;
    bool registeredAtStartup = false;
    bool launchAtStartupResult = true;
    // Makes configureBackgroundService throw this text.
    QString failConfigure;

    QCoro::Task<> showWindow() override {
        calls << QStringLiteral("showWindow()");
        co_return;
    }
    QCoro::Task<> hideToTray() override {
        calls << QStringLiteral("hideToTray()");
        co_return;
    }
    QCoro::Task<bool> checkPermission() override {
        calls << QStringLiteral("checkPermission()");
        co_return permission;
    }
    QCoro::Task<bool> requestPermission() override {
        calls << QStringLiteral("requestPermission()");
        co_return true;
    }
    QCoro::Task<bool> getLaunchAtStartup() override {
        calls << QStringLiteral("getLaunchAtStartup()");
        co_return registeredAtStartup;
    }
    QCoro::Task<bool> setLaunchAtStartup(bool enabled, bool minimized) override {
        calls << QStringLiteral("setLaunchAtStartup(%1,%2)").arg(enabled).arg(minimized);
        co_return launchAtStartupResult;
    }
    QCoro::Task<> configureBackgroundService(bool run, QString tooltip) override {
        calls << QStringLiteral("configureBackgroundService(%1,%2)").arg(run).arg(tooltip);
        if (!failConfigure.isEmpty()) throw std::runtime_error(failConfigure.toStdString());
        co_return;
    }
};

// One desk's screens: the view-models and, when loaded, PelloryApp in an
// offscreen window of the given width.
struct Screens {
    explicit Screens(Desk& desk)
        : screens(AppScreens::Services{*desk.settings, *desk.signaling, desk.files, *desk.engine,
                                       agent, desk.clock, desk.clipboard}) {}
    ~Screens() { root.reset(); }

    bool load(int width = 1280, int height = 800) {
        screens.exposeTo(*qml.rootContext());
        // As in the program: what QML builds over several frames is built
        // in the window's spare time.
        qml.setIncubationController(window.incubationController());
        QQmlComponent component(&qml, QUrl(QString::fromLatin1(AppScreens::kRootView)));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        errors = component.errorString();
        if (!root) return false;
        window.resize(width, height);
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(width, height));
        window.show();
        return true;
    }
    void resize(int width, int height) {
        window.resize(width, height);
        root->setSize(QSizeF(width, height));
    }

    QObject* find(const char* name) const {
        if (auto* found = root->findChild<QObject*>(QLatin1String(name))) return found;
        // Popups live in the window's overlay, and a Repeater's delegates are
        // only visual children: walk the item tree.
        return findItem(window.contentItem(), QLatin1String(name));
    }
    static QQuickItem* findItem(QQuickItem* item, QLatin1String name) {
        if (!item) return nullptr;
        if (item->objectName() == name) return item;
        for (auto* child : item->childItems()) {
            if (auto* found = findItem(child, name)) return found;
        }
        return nullptr;
    }
    QString textOf(const char* name) const {
        auto* item = find(name);
        return item ? item->property("text").toString()
                    : QStringLiteral("<no %1>").arg(QLatin1String(name));
    }
    bool visible(const char* name) const {
        auto* item = find(name);
        return item && item->property("visible").toBool();
    }
    // The screen the root view shows: "dashboard" or "sessionScreen".
    QString currentScreen() const {
        auto* loader = find("screen");
        auto* item = loader ? loader->property("item").value<QObject*>() : nullptr;
        return item ? item->objectName() : QString();
    }
    DashboardViewModel& dashboard() { return screens.dashboard(); }

    FakeDeskAgent agent;
    AppScreens screens;
    QQmlEngine qml;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    QString errors;
};

class ScreensTest : public EngineTest {
protected:
    static void SetUpTestSuite() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerScreenTypes();
    }
    static void click(QObject* button) {
        ASSERT_TRUE(button);
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    }
    // Dialogs leave after their closing animation.
    void waitUntilHidden(QObject* dialog) {
        waitFor([&] { return !dialog->property("visible").toBool(); }, 5000);
    }
};

}  // namespace pellory::test
