/*
 * Registers the C++ types and QML files the screens use under the module "Pellory" 1.0. A static
 * flag makes later calls return without registering anything again. Items that QML builds itself
 * are creatable. The view models and the session engine are uncreatable: QML can use their
 * properties and signals on instances the program hands over, but creating one fails with the
 * byProgram message. The QML files follow as one singleton theme and named components.
 */
#include "features/register_screens.h"

#include <QtQml>

#include "features/dashboard/dashboard_view_model.h"
#include "features/session/session_screen_model.h"
#include "features/session/session_stats_history.h"
#include "features/session/stats_graph_item.h"
#include "features/session/video_frame_item.h"
#include "features/settings/settings_dialog_model.h"
#include "features/shell/file_offer_prompt_model.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

void registerScreenTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<VideoFrameItem>("Pellory", 1, 0, "VideoFrameItem");
    qmlRegisterType<SessionScreenModel>("Pellory", 1, 0, "SessionScreenModel");
    // The QML name StatsGraph differs from the C++ class StatsGraphItem.
    qmlRegisterType<StatsGraphItem>("Pellory", 1, 0, "StatsGraph");
    // The reason text QML reports when a script tries to create one of the uncreatable types
    // below.
    const QString byProgram = QStringLiteral("made by the program");
    qmlRegisterUncreatableType<DashboardViewModel>("Pellory", 1, 0, "DashboardViewModel",
                                                   byProgram);
    qmlRegisterUncreatableType<SavedDeskListModel>("Pellory", 1, 0, "SavedDeskListModel",
                                                   byProgram);
    qmlRegisterUncreatableType<DeskDialogModel>("Pellory", 1, 0, "DeskDialogModel", byProgram);
    qmlRegisterUncreatableType<HostSessionBarModel>("Pellory", 1, 0, "HostSessionBarModel",
                                                    byProgram);
    qmlRegisterUncreatableType<FileOfferPromptModel>("Pellory", 1, 0, "FileOfferPromptModel",
                                                     byProgram);
    qmlRegisterUncreatableType<SettingsDialogModel>("Pellory", 1, 0, "SettingsDialogModel",
                                                    byProgram);
    qmlRegisterUncreatableType<SessionStatsHistory>("Pellory", 1, 0, "SessionStatsHistory",
                                                    byProgram);
    // WebRtcSessionManager is known to QML as SessionEngine.
    qmlRegisterUncreatableType<WebRtcSessionManager>("Pellory", 1, 0, "SessionEngine", byProgram);
    // The look: one theme and the few themed building blocks every screen uses.
    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/pellory/shell/PelTheme.qml")), "Pellory", 1,
                             0, "PelTheme");
    // Each QML file is registered from the resource system under its own type name, so screens use
    // PelCard and the others by importing Pellory 1.0 rather than by path.
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/PelCard.qml")), "Pellory", 1, 0,
                    "PelCard");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/PelTextField.qml")), "Pellory", 1, 0,
                    "PelTextField");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/PelButton.qml")), "Pellory", 1, 0,
                    "PelButton");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/PelDialog.qml")), "Pellory", 1, 0,
                    "PelDialog");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/SnackBar.qml")), "Pellory", 1, 0,
                    "SnackBar");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/shell/PelloryApp.qml")), "Pellory", 1, 0,
                    "PelloryApp");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/pellory/settings/SettingsDialog.qml")), "Pellory", 1,
                    0, "SettingsDialog");
}

}  // namespace pellory
