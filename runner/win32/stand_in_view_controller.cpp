/*
 * Provides a view controller that owns a plain child window and an embedding host for the
 * plug-ins. create registers the view's class once per process, makes the hidden child window and
 * stores the controller's address in its user data. Through that address viewProc finds the
 * pending next-frame callback when the posted frame message arrives. Top-level messages and
 * registrar lookups are passed to the embedding host, and destruction tears the host down before
 * the view. A free helper derives the data folder from the program's own path.
 */
#include "stand_in_view_controller.h"

namespace pellory::win32 {

namespace {

constexpr const wchar_t* kViewClass = L"PELLORY_STAND_IN_VIEW";
// Posted to the view: the first frame is "ready".
constexpr UINT kFrameMessage = WM_APP + 0x10;

void registerViewClass(WNDPROC proc) {
    WNDCLASSW wc{};
    // Registered once per process; later controllers reuse the existing class.
    if (GetClassInfoW(GetModuleHandleW(nullptr), kViewClass, &wc)) return;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kViewClass;
    RegisterClassW(&wc);
}

}  // namespace

ProjectDescription projectBesideProgram() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n < MAX_PATH ? n : 0);
    const auto slash = folder.find_last_of(L"\\/");
    folder = slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
    return ProjectDescription{folder + L"data"};
}

std::unique_ptr<StandInViewController> StandInViewController::create(
    HWND parent, int width, int height, const ProjectDescription& /*project*/) {
    registerViewClass(&viewProc);
    HWND view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, width, height,
                                parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!view) return nullptr;
    // new rather than make_unique because the constructor is private.
    auto controller = std::unique_ptr<StandInViewController>(new StandInViewController(view));
    // Set only after CreateWindowExW returns, so messages sent during creation find no controller
    // and go to DefWindowProcW.
    SetWindowLongPtrW(view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));
    return controller;
}

StandInViewController::StandInViewController(HWND view)
    : view_(view), host_(std::make_unique<embedding::EmbeddingHost>(view)) {}

StandInViewController::~StandInViewController() {
    // The plug-ins go first (engine shutdown), then the view.
    host_->destroyRegistrars();
    host_.reset();
    if (IsWindow(view_)) {
        // Cleared first so viewProc no longer reaches this object while the view handles its
        // destruction messages.
        SetWindowLongPtrW(view_, GWLP_USERDATA, 0);
        DestroyWindow(view_);
    }
}

LRESULT CALLBACK StandInViewController::viewProc(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    auto* self = reinterpret_cast<StandInViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == kFrameMessage) {
        // Taken out before the call, so a callback that calls onNextFrame installs its successor
        // instead of replacing itself while it runs.
        if (auto callback = std::move(self->nextFrame_)) callback();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::optional<LRESULT> StandInViewController::handleTopLevelWindowProc(HWND window, UINT message,
                                                                       WPARAM wparam,
                                                                       LPARAM lparam) {
    if (!host_) return std::nullopt;
    if (auto result = host_->handleTopLevelWindowMessage(window, message, wparam, lparam)) {
        return static_cast<LRESULT>(*result);
    }
    return std::nullopt;
}

void StandInViewController::onNextFrame(std::function<void()> callback) {
    nextFrame_ = std::move(callback);
    // A second call before the message is dispatched replaces the pending callback.
    PostMessageW(view_, kFrameMessage, 0, 0);
}

void StandInViewController::forceRedraw() { InvalidateRect(view_, nullptr, TRUE); }

PelloryPluginRegistrarRef StandInViewController::registrarForPlugin(const char* pluginName) {
    return host_->registrarForPlugin(pluginName);
}

UINT StandInViewController::monitorDpi(HMONITOR monitor) {
    // GetDpiForMonitor lives in Shcore.dll from Windows 8.1 on.
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    if (shcore) {
        auto fn = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0;
        UINT y = 0;
        // MDT_EFFECTIVE_DPI
        if (fn && SUCCEEDED(fn(monitor, 0, &x, &y)) && x != 0) dpi = x;
        FreeLibrary(shcore);
    }
    return dpi;
}

}  // namespace pellory::win32
