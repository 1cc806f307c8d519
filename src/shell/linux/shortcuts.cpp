/*
 * Decides whether a GDK key press is a browser shortcut. It keeps only the Ctrl, Shift, Alt and
 * Super bits of the modifier state and lowercases the key value. It then checks two switches in
 * turn: first the keys that count with any modifiers (or with Alt alone), then the keys that count
 * only with Ctrl held and Alt not held.
 */
#include "shell/linux/shortcuts.h"

#include <gdk/gdk.h>

namespace cm::shell::gtk {

bool is_browser_shortcut(unsigned keyval, unsigned state)
{
    // Other state bits such as Caps Lock, Num Lock and mouse buttons are masked off, so they never
    // change the answer.
    unsigned const mods = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
    bool const ctrl = mods & GDK_CONTROL_MASK;
    bool const shift = mods & GDK_SHIFT_MASK;
    bool const alt = mods & GDK_MOD1_MASK;
    unsigned const key = gdk_keyval_to_lower(keyval);

    switch (key) {
    // Function keys and dedicated browser keys do their thing whatever the modifiers.
    case GDK_KEY_F3:
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Stop:
    case GDK_KEY_Search:
    case GDK_KEY_HomePage:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
        return true;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
        // Alt+Left, Alt+Right and Alt+Home count as shortcuts, but adding Ctrl (Ctrl+Alt+Left)
        // lets the press reach the page.
        return alt && !ctrl;
    default:
        break;
    }

    // From here on, a key qualifies only with Ctrl held and without Alt; Shift may be held too.
    if (!ctrl || alt)
        return false;
    switch (key) {
    case GDK_KEY_r:
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_p:
    case GDK_KEY_u:
    case GDK_KEY_s:
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
        return true;
    case GDK_KEY_i:
    case GDK_KEY_j:
    case GDK_KEY_c:
        // Ctrl+Shift+I, J and C open the inspector; Ctrl+C alone copies.
        return shift;
    default:
        return false;
    }
}

}
