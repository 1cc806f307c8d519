// The window shell on Windows: the checks before any window, then one WebView2 engine
// (webview_engine.h) for the rest of the run.

#include "shell/engine_base.h"
#include "shell/shell.h"
#include "shell/windows/com_objects.h"
#include "shell/windows/runtime_windows.h"
#include "shell/windows/webview_engine.h"
#include "shell/windows/win_text.h"
#include "texts/language.h"

#include <memory>
#include <utility>

namespace cm::shell {

Status run(WindowSettings settings)
{
    auto const running = TRY(RunGuard::take());
    TRY(check_window_size(settings));

    // The installer is started through the shell, which wants COM on the calling thread; the web view
    // wants a single-threaded apartment on the window's thread.
    webview2::ComApartment const apartment;
    if (FAILED(apartment.result()))
        return fail(win::hresult_text("initialise COM", apartment.result()));

    // Before any window: without a usable runtime there is nothing to show.
    auto runtime = TRY(win::ensure_runtime(catalog(language_for(settings.language)), settings.downloads));

    auto engine = std::make_shared<win::WebViewEngine>(settings);
    Status status = engine->run(settings, runtime);
    keep_until_exit(std::move(engine));
    return status;
}

}
