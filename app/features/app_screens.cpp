/*
 * Builds the dashboard, file-offer prompt and settings dialog view-models over the shared
 * services, then hands them to a QML context by name, along with three of the services themselves.
 * Services holds references only, so every service must outlive this object. The three view-models
 * are owned here through unique_ptr and are freed with it.
 */
#include "features/app_screens.h"

#include <QQmlContext>

#include "core/app_settings.h"
#include "features/dashboard/dashboard_view_model.h"
#include "features/settings/settings_dialog_model.h"
#include "features/shell/file_offer_prompt_model.h"
#include "services/files/file_transfer_service.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

const char* const AppScreens::kRootView = "qrc:/pellory/shell/PelloryApp.qml";

AppScreens::AppScreens(Services services)
    : services_(services),
      dashboard_(std::make_unique<DashboardViewModel>(services.settings, services.signaling,
                                                      services.engine, services.agent,
                                                      services.clock, services.clipboard)),
      fileOffers_(std::make_unique<FileOfferPromptModel>(services.files)),
      settingsDialog_(std::make_unique<SettingsDialogModel>(services.settings, services.signaling,
                                                            services.agent)) {}

AppScreens::~AppScreens() = default;

// Context properties keep raw pointers. Call this after construction, and keep this object and the
// services alive for as long as the context can still read them.
void AppScreens::exposeTo(QQmlContext& context) {
    context.setContextProperty(QStringLiteral("dashboard"), dashboard_.get());
    context.setContextProperty(QStringLiteral("sessionEngine"), &services_.engine);
    context.setContextProperty(QStringLiteral("fileTransfers"), &services_.files);
    context.setContextProperty(QStringLiteral("appSettings"), &services_.settings);
    context.setContextProperty(QStringLiteral("fileOffers"), fileOffers_.get());
    context.setContextProperty(QStringLiteral("settingsDialog"), settingsDialog_.get());
}

}  // namespace pellory
