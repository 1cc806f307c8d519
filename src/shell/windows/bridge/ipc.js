// The page's message channel to the shell: WebView2's `window.chrome.webview`, whose postMessage hands
// the shell an array of strings, the event's name first and then its values as JSON texts. Events for
// the page come back through the runtime bridge's delivery function, which the shell runs as script.
(function () {
    "use strict";

    const webview = window.chrome && window.chrome.webview;
    function post(message) {
        if (webview)
            webview.postMessage(message);
    }
    Object.defineProperty(window, "__cindermarkIpc", { value: Object.freeze({ post }), configurable: true, writable: true });
})();
