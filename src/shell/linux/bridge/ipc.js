// The page's message channel to the shell: WebKit's script message handler "cindermark", which takes
// an array of strings, the event's name first and then its values as JSON texts.
(function () {
    "use strict";

    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cindermark;
    function post(message) {
        if (channel)
            channel.postMessage(message);
    }
    Object.defineProperty(window, "__cindermarkIpc", { value: Object.freeze({ post }), configurable: true, writable: true });
})();
