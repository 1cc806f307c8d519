#pragma once

// Small Win32 pieces of the window shell: the window's DPI on every supported system and the
// registration of the window's class.

#include "core/error.h"
#include "shell/shell.h"

#include <windows.h>

namespace cm::shell::win {

// The window's DPI. The executable targets Windows 7, so the per-monitor calls of later systems are
// looked up at run time: GetDpiForWindow (Windows 10 1607), then GetDpiForMonitor (Windows 8.1), then
// the screen's DPI.
unsigned window_dpi(HWND window);

// The registration of one window class, with the executable's icons and a background brush of the
// page's colour, for as long as this object lives.
class WindowClass {
public:
    static Expected<WindowClass> register_class(wchar_t const* name, WNDPROC procedure, Color background);
    WindowClass(WindowClass&& other) noexcept;
    WindowClass& operator=(WindowClass&&) = delete;
    ~WindowClass();

    HINSTANCE instance() const { return m_instance; }

private:
    WindowClass(wchar_t const* name, HINSTANCE instance);

    wchar_t const* m_name;
    HINSTANCE m_instance;
};

}
