#pragma once

#include <memory>

#include "embedding/embedding_host.h"
#include "view_controller.h"

namespace pellory::win32 {

// Stands in for the UI toolkit's view controller, whose Windows build is
// not part of this tree (the application runs on Qt on Linux). It has a
// real child window as its view, hosts the plug-ins through the embedding
// layer's registrar (so their channels and window-procedure delegates work
// exactly as under the toolkit) and reports its first "frame" once the
// message loop runs. It draws nothing.
class StandInViewController final : public ViewController {
public:
    // Null when the view's window cannot be made.
    static std::unique_ptr<StandInViewController> create(HWND parent, int width, int height,
                                                         const ProjectDescription& project);
    ~StandInViewController() override;

    HWND viewWindow() const override { return view_; }
    std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                    LPARAM lparam) override;
    void onNextFrame(std::function<void()> callback) override;
    void forceRedraw() override;
    void reloadSystemFonts() override {}
    PelloryPluginRegistrarRef registrarForPlugin(const char* pluginName) override;

    // The DPI of a monitor, as the toolkit reads it (96 when the system
    // cannot tell).
    static UINT monitorDpi(HMONITOR monitor);

private:
    explicit StandInViewController(HWND view);
    static LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND view_;
    std::unique_ptr<embedding::EmbeddingHost> host_;
    std::function<void()> nextFrame_;
};

}  // namespace pellory::win32
