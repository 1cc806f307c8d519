#pragma once

// The window's geometry and style as plain rules, so that every host can test them; the Windows
// shell feeds them the monitor's DPI and work area.

#include <cstdint>

namespace cm::shell::win {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(Size const&) const = default;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(Rect const&) const = default;
};

// The style bits of a top-level window, with the values of winuser.h (the Windows build checks them
// against the system's own names).
inline constexpr std::uint32_t k_ws_caption = 0x00C00000;
inline constexpr std::uint32_t k_ws_sysmenu = 0x00080000;
inline constexpr std::uint32_t k_ws_thickframe = 0x00040000;
inline constexpr std::uint32_t k_ws_minimizebox = 0x00020000;
inline constexpr std::uint32_t k_ws_maximizebox = 0x00010000;

enum class Sizing { Fixed,
    Resizable };

// A title bar with the system menu and the minimise box; a sizing border and a maximise box only for
// a resizable window.
std::uint32_t window_style(Sizing sizing);

// The DPI that Windows treats as 100 %.
inline constexpr unsigned k_base_dpi = 96;

// `size` at 96 DPI scaled to `dpi`, rounded to the nearest pixel as MulDiv does; an unknown DPI (0)
// counts as 96.
Size scale_for_dpi(Size size, unsigned dpi);

// The outer rectangle of a window of `size` centred in `work_area`. A window larger than the work
// area keeps its top-left corner inside it, so that the title bar stays reachable.
Rect centre_in(Rect work_area, Size size);

}
