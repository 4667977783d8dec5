// The dashboard as the user meets it: this desk's ID and signaling state, the
// connect card driving the real engine, and the host side's request dialog.
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"
#include "features/dashboard/dashboard_view_model.h"
#include "features/register_screens.h"

namespace pellory::test {
namespace {

// One desk's dashboard in its own offscreen window.
struct Screen {
    Screen(Desk& desk) {
        viewModel =
            std::make_unique<DashboardViewModel>(*desk.settings, *desk.signaling, *desk.engine);
        qml.rootContext()->setContextProperty(QStringLiteral("dashboard"), viewModel.get());
        qml.rootContext()->setContextProperty(QStringLiteral("sessionEngine"), desk.engine.get());
        QQmlComponent component(&qml, QUrl(QStringLiteral("qrc:/pellory/dashboard/Dashboard.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        errors = component.errorString();
        if (!root) return;
        window.resize(1280, 720);
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(1280, 720));
        window.show();
    }
    ~Screen() { root.reset(); }

    QObject* find(const char* name) const { return root->findChild<QObject*>(QLatin1String(name)); }
    QString textOf(const char* name) const { return find(name)->property("text").toString(); }

    QQmlEngine qml;
    std::unique_ptr<DashboardViewModel> viewModel;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    QString errors;
};

class DashboardTest : public EngineTest {
protected:
    static void SetUpTestSuite() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerScreenTypes();
    }
    static void click(QObject* button) {
        ASSERT_TRUE(button);
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    }
    // The dialog leaves after its closing animation.
    void waitUntilHidden(QObject* dialog) {
        waitFor([&] { return !dialog->property("visible").toBool(); }, 5000);
    }
    void clickConnect(Screen& screen, const QString& typed) {
        screen.find("connectIdField")->setProperty("text", typed);
        ASSERT_TRUE(QMetaObject::invokeMethod(screen.find("connectButton"), "clicked"));
        settle();
    }
};

TEST_F(DashboardTest, ShowsThisDeskAndConnectsToTheTypedDeskWhoseUserAccepts) {
    Screen clientScreen(client);
    Screen hostScreen(host);
    ASSERT_TRUE(clientScreen.root) << clientScreen.errors.toStdString();
    ASSERT_TRUE(hostScreen.root) << hostScreen.errors.toStdString();

    EXPECT_EQ(clientScreen.textOf("deskIdLabel"), QStringLiteral("111 111 111"));
    EXPECT_EQ(hostScreen.textOf("deskIdLabel"), QStringLiteral("222 222 222"));
    EXPECT_EQ(clientScreen.textOf("signalingLabel"), QStringLiteral("Ready"));
    EXPECT_FALSE(hostScreen.find("incomingRequestDialog")->property("visible").toBool());

    // The ID as people type it, with spaces.
    clickConnect(clientScreen, QStringLiteral(" 222 222 222 "));
    EXPECT_EQ(client.engine->role(), SessionRole::client) << describe();
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting) << describe();
    EXPECT_TRUE(clientScreen.viewModel->sessionVisible());
    EXPECT_EQ(clientScreen.textOf("engineStatus"), QStringLiteral("Connecting to 222 222 222..."));
    // The desk connected to by ID lands in the address book.
    ASSERT_TRUE(client.settings->findSavedDesk(kHostId).has_value());
    EXPECT_EQ(client.settings->findSavedDesk(kHostId)->alias, QStringLiteral("222 222 222"));

    auto* dialog = hostScreen.find("incomingRequestDialog");
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_EQ(
        dialog->property("message").toString(),
        QStringLiteral("Client Desk (111 111 111, LINUX) wants to view and control this desk."));
    EXPECT_FALSE(hostScreen.viewModel->sessionVisible());

    click(dialog->findChild<QObject*>(QStringLiteral("acceptRequestButton")));
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected) << describe();
    EXPECT_EQ(host.engine->phase(), SessionPhase::connected) << describe();
    waitUntilHidden(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());

    runTask(client.engine->endSession());
    settle();
    EXPECT_FALSE(clientScreen.viewModel->sessionVisible());
    // The last status of an ended session is not shown as current.
    EXPECT_EQ(clientScreen.textOf("engineStatus"), QString());
}

TEST_F(DashboardTest, DeclineAnswersTheRequestAndInputWithoutAnIdDoesNothing) {
    Screen clientScreen(client);
    Screen hostScreen(host);
    ASSERT_TRUE(clientScreen.root) << clientScreen.errors.toStdString();

    for (const auto* typed : {"", "   ", " \t "}) {
        clickConnect(clientScreen, QString::fromLatin1(typed));
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle) << "input '" << typed << "'";
    }
    EXPECT_TRUE(hub.relayedOfType("connect_request").empty());

    clickConnect(clientScreen, QStringLiteral("222222222"));
    auto* dialog = hostScreen.find("incomingRequestDialog");
    ASSERT_TRUE(dialog->property("visible").toBool()) << describe();
    click(dialog->findChild<QObject*>(QStringLiteral("declineRequestButton")));
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle) << describe();
    EXPECT_EQ(clientScreen.textOf("engineError"), QStringLiteral("Connection declined by host"));
    waitUntilHidden(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());

    // The next request shows the dialog again.
    clickConnect(clientScreen, QStringLiteral("222222222"));
    EXPECT_TRUE(dialog->property("visible").toBool()) << describe();
}

}  // namespace
}  // namespace pellory::test
