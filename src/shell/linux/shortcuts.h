#pragma once

namespace cm::shell::gtk {

// Whether a key press (GDK key value and modifier state) is one of a browser's own shortcuts: reload,
// find, print, zoom, view source, save, developer tools, history navigation, caret browsing. The
// launcher's window swallows these before the web view sees them; editing keys (copy, paste, select
// all, undo) and everything else still reach the page.
bool is_browser_shortcut(unsigned keyval, unsigned state);

}
