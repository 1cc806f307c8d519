/*
 * Checks is_browser_shortcut, which decides whether a GDK key press with its modifier state is a
 * browser command to swallow or a key to pass on to the page. Each row pairs a key value and state
 * with the expected answer.
 */
#include "shell/linux/shortcuts.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace {

TEST(ShellShortcuts, BrowserKeysAreSwallowedAndEditingKeysPass)
{
    struct Row {
        char const* label;
        unsigned keyval;
        unsigned state;
        bool swallowed;
    };
    constexpr unsigned ctrl = GDK_CONTROL_MASK;
    constexpr unsigned shift = GDK_SHIFT_MASK;
    // In GDK, MOD1 is the Alt modifier.
    constexpr unsigned alt = GDK_MOD1_MASK;
    // Lock keys and mouse buttons in the state change nothing.
    constexpr unsigned noise = GDK_MOD2_MASK | GDK_LOCK_MASK | GDK_BUTTON1_MASK;
    // Shifted keys arrive as their shifted key value. Ctrl+Shift+R gives GDK_KEY_R and Ctrl+plus
    // carries shift, so both forms must match. An extra modifier does change the answer:
    // Ctrl+Alt+R and Ctrl+Left pass through even though Ctrl+R and Alt+Left are swallowed. Keys
    // that activate buttons, move focus or edit text always pass through.
    Row const rows[] = {
        { "F5 reloads", GDK_KEY_F5, 0, true },
        { "Ctrl+R reloads", GDK_KEY_r, ctrl, true },
        { "Ctrl+Shift+R reloads (upper-case key value)", GDK_KEY_R, ctrl | shift, true },
        { "Ctrl+R with Num Lock", GDK_KEY_r, ctrl | noise, true },
        { "Ctrl+F finds", GDK_KEY_f, ctrl, true },
        { "F3 finds again", GDK_KEY_F3, 0, true },
        { "Ctrl+G finds again", GDK_KEY_g, ctrl, true },
        { "Ctrl+P prints", GDK_KEY_p, ctrl, true },
        { "Ctrl+plus zooms", GDK_KEY_plus, ctrl | shift, true },
        { "Ctrl+equal zooms", GDK_KEY_equal, ctrl, true },
        { "Ctrl+minus zooms out", GDK_KEY_minus, ctrl, true },
        { "Ctrl+0 resets zoom", GDK_KEY_0, ctrl, true },
        { "Ctrl+keypad plus zooms", GDK_KEY_KP_Add, ctrl, true },
        { "Ctrl+U views source", GDK_KEY_u, ctrl, true },
        { "F12 opens the inspector", GDK_KEY_F12, 0, true },
        { "Ctrl+Shift+I opens the inspector", GDK_KEY_I, ctrl | shift, true },
        { "Ctrl+Shift+C picks an element", GDK_KEY_C, ctrl | shift, true },
        { "Alt+Left goes back", GDK_KEY_Left, alt, true },
        { "Alt+Right goes forward", GDK_KEY_Right, alt, true },
        { "the Back key", GDK_KEY_Back, 0, true },
        { "F7 toggles caret browsing", GDK_KEY_F7, 0, true },
        { "Enter activates the focused button", GDK_KEY_Return, 0, false },
        { "Space activates the focused button", GDK_KEY_space, 0, false },
        { "Tab moves the focus", GDK_KEY_Tab, 0, false },
        { "a plain letter", GDK_KEY_r, 0, false },
        { "Ctrl+C copies", GDK_KEY_c, ctrl, false },
        { "Ctrl+V pastes", GDK_KEY_v, ctrl, false },
        { "Ctrl+A selects all", GDK_KEY_a, ctrl, false },
        { "Ctrl+Z undoes", GDK_KEY_z, ctrl, false },
        { "Left alone moves the caret", GDK_KEY_Left, 0, false },
        { "Ctrl+Left moves by word", GDK_KEY_Left, ctrl, false },
        { "Ctrl+Alt+R is not Ctrl+R", GDK_KEY_r, ctrl | alt, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        // The label names a failing row in the test output.
        EXPECT_EQ(cm::shell::gtk::is_browser_shortcut(row.keyval, row.state), row.swallowed);
    }
}

}
