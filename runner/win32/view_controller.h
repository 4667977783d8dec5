#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "embedding/plugin_registrar_c.h"

namespace pellory::win32 {

// What the runner needs of the UI toolkit's view controller (the engine
// with its view): the view's window, a say in every message of the
// top-level window (the plug-ins' window-procedure delegates and the
// engine's own handling), a callback at the next frame, a forced redraw,
// reloading the system fonts, and a plug-in registrar per plug-in name.
class ViewController {
public:
    virtual ~ViewController() = default;
    virtual HWND viewWindow() const = 0;
    // A value means the message was handled, with that result.
    virtual std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message,
                                                            WPARAM wparam, LPARAM lparam) = 0;
    virtual void onNextFrame(std::function<void()> callback) = 0;
    virtual void forceRedraw() = 0;
    virtual void reloadSystemFonts() = 0;
    virtual PelloryPluginRegistrarRef registrarForPlugin(const char* pluginName) = 0;
};

// Where the toolkit loads the application from: the folder "data" beside
// the program.
struct ProjectDescription {
    std::wstring dataFolder;
};
ProjectDescription projectBesideProgram();

}  // namespace pellory::win32
