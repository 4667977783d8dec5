#pragma once

#include <memory>

class QQmlContext;

namespace pellory {

class AppSettings;
class Clock;
class DashboardViewModel;
class DeskAgent;
class FileOfferPromptModel;
class FileTransferService;
class SettingsDialogModel;
class SignalingService;
class TextClipboard;
class WebRtcSessionManager;

// The view-models behind the root view PelloryApp, built over the program's
// long-lived services and handed to QML as context properties: "dashboard",
// "sessionEngine", "fileTransfers", "appSettings", "fileOffers" and
// "settingsDialog".
// Destroy it after the QML engine that shows them.
class AppScreens {
public:
    struct Services {
        AppSettings& settings;
        SignalingService& signaling;
        FileTransferService& files;
        WebRtcSessionManager& engine;
        DeskAgent& agent;
        Clock& clock;
        TextClipboard& clipboard;
    };

    explicit AppScreens(Services services);
    ~AppScreens();

    void exposeTo(QQmlContext& context);

    DashboardViewModel& dashboard() { return *dashboard_; }
    FileOfferPromptModel& fileOffers() { return *fileOffers_; }
    SettingsDialogModel& settingsDialog() { return *settingsDialog_; }

    // The root view's address.
    static const char* const kRootView;

private:
    Services services_;
    std::unique_ptr<DashboardViewModel> dashboard_;
    std::unique_ptr<FileOfferPromptModel> fileOffers_;
    std::unique_ptr<SettingsDialogModel> settingsDialog_;
};

}  // namespace pellory
