/*
 * Finds a window's DPI through a chain of fallbacks, and ties the registration of a window class
 * to the lifetime of a movable owner object. window_dpi tries the per-window lookup, then the
 * per-monitor lookup, then the screen's vertical DPI, and ends at the base DPI of 96, so it never
 * returns zero. register_class fills the class with the executable's icon group, an arrow cursor
 * and a solid brush in the given colour. On success it hands back a WindowClass whose destructor
 * unregisters the name. A moved-from WindowClass holds a null name, so it unregisters nothing.
 */
#include "shell/windows/win32_helpers.h"

#include "core/format.h"
#include "shell/windows/window_rules.h"
#include "shell/windows/win_text.h"

#include <utility>

namespace cm::shell::win {

namespace {

// The executable's icon group (see the resource script).
constexpr WORD k_icon_group = 3;

}

unsigned window_dpi(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    // Looked up once, on the first call, and kept for the process's life. It stays null when
    // user32 lacks the export, and then every call goes straight to the fallbacks.
    static auto const get_dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi_for_window) {
        // A zero DPI counts as failure and falls through to the next source.
        if (UINT dpi = get_dpi_for_window(window))
            return dpi;
    }

    // GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI = 0, &x, &y).
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // The library is loaded once, only from System32, and never freed, so the stored function
    // pointer stays valid for every later call.
    static auto const get_dpi_for_monitor = [] {
        HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                   reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    if (get_dpi_for_monitor) {
        UINT x = 0;
        UINT y = 0;
        // Only the vertical DPI is used, and only when the call succeeded with a non-zero value.
        // MONITOR_DEFAULTTONEAREST supplies a monitor even when the window lies on none.
        if (SUCCEEDED(get_dpi_for_monitor(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), 0, &x, &y)) && y)
            return y;
    }

    HDC screen = ::GetDC(nullptr);
    int const dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    // A missing screen DC or a non-positive device value leaves the base DPI of 96.
    return dpi > 0 ? static_cast<unsigned>(dpi) : k_base_dpi;
}

Expected<WindowClass> WindowClass::register_class(wchar_t const* name, WNDPROC procedure, Color background)
{
    HINSTANCE const instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // LR_SHARED makes these icons system-owned, so nothing here destroys them, either on failure
    // or in the destructor.
    window_class.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(k_icon_group), IMAGE_ICON,
        ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR | LR_SHARED));
    window_class.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(k_icon_group), IMAGE_ICON,
        ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
    // The class owns the brush; unregistering the class deletes it.
    window_class.hbrBackground = ::CreateSolidBrush(RGB(background.r, background.g, background.b));
    window_class.lpszClassName = name;
    // When registration fails, no class owns the brush, so it is deleted here before the error
    // text is returned.
    if (!::RegisterClassExW(&window_class)) {
        DWORD const error = ::GetLastError();
        if (window_class.hbrBackground)
            ::DeleteObject(window_class.hbrBackground);
        return fail(errorf("register the window class: %s", system_text(error)));
    }
    return WindowClass(name, instance);
}

WindowClass::WindowClass(wchar_t const* name, HINSTANCE instance)
    : m_name(name)
    , m_instance(instance)
{
}

// The source's name is nulled so that only one object unregisters the class. The name is a
// borrowed pointer, so the caller's string must outlive every owner.
WindowClass::WindowClass(WindowClass&& other) noexcept
    : m_name(std::exchange(other.m_name, nullptr))
    , m_instance(other.m_instance)
{
}

WindowClass::~WindowClass()
{
    // Runs only for an object that still holds a name, so a moved-from object is skipped.
    if (m_name)
        ::UnregisterClassW(m_name, m_instance);
}

}
