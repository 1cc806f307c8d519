/*
 * Turns the sizing choice into window style bits, and computes DPI-scaled sizes and centred
 * rectangles with integer arithmetic only. Scaling rounds the way MulDiv does, and centring splits
 * the spare room evenly on each axis.
 */
#include "shell/windows/window_rules.h"

#include <algorithm>

namespace cm::shell::win {

std::uint32_t window_style(Sizing sizing)
{
    std::uint32_t style = k_ws_caption | k_ws_sysmenu | k_ws_minimizebox;
    if (sizing == Sizing::Resizable)
        style |= k_ws_thickframe | k_ws_maximizebox;
    return style;
}

namespace {

// MulDiv(value, dpi, 96): the product in 64 bits, rounded half away from zero.
int scale(int value, unsigned dpi)
{
    // The 64-bit product keeps large sizes at high DPI from overflowing. Example: 1 at 144 DPI
    // gives 144, plus 48 gives 192, and 192 / 96 = 2, so 1.5 rounds up.
    long long const product = static_cast<long long>(value) * dpi;
    long long const half = k_base_dpi / 2;
    long long const scaled = product >= 0 ? (product + half) / k_base_dpi : (product - half) / k_base_dpi;
    return static_cast<int>(scaled);
}

int centre_axis(int low, int high, int length)
{
    int const room = high - low;
    // When the window fills or exceeds the room, it is pinned to the low edge. Example: low 0,
    // high 1000, length 400 gives 0 + 600 / 2 = 300.
    if (length >= room)
        return low;
    return low + (room - length) / 2;
}

}

Size scale_for_dpi(Size size, unsigned dpi)
{
    if (dpi == 0)
        dpi = k_base_dpi;
    return { scale(size.width, dpi), scale(size.height, dpi) };
}

Rect centre_in(Rect work_area, Size size)
{
    int const left = centre_axis(work_area.left, work_area.right, size.width);
    int const top = centre_axis(work_area.top, work_area.bottom, size.height);
    return { left, top, left + size.width, top + size.height };
}

}
