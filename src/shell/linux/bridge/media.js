// WebKitGTK's media player cannot fetch from the page's own custom scheme, so `new Audio("x.mp3")` on
// that origin never plays. Before the page's scripts run, the shell adds this script: a media source on
// the page's own origin is fetched once through the ordinary loader (which serves the scheme) and handed
// to the player as a blob: URL. `src` still reads back as the address that the page set.
(function () {
    "use strict";

    const scheme = location.protocol;
    const proto = HTMLMediaElement.prototype;
    const nativeSrc = Object.getOwnPropertyDescriptor(proto, "src");
    const nativePlay = proto.play;
    const blobs = new Map();
    const wanted = new WeakMap();
    const pending = new WeakMap();

    function blobFor(url) {
        let blob = blobs.get(url);
        if (!blob) {
            blob = fetch(url).then((response) => {
                if (!response.ok)
                    throw new Error("HTTP " + response.status);
                return response.blob();
            }).then((data) => URL.createObjectURL(data));
            blobs.set(url, blob);
        }
        return blob;
    }

    function setSource(element, value) {
        let url;
        try {
            url = new URL(String(value), document.baseURI);
        } catch {
            url = null;
        }
        if (!url || url.protocol !== scheme) {
            wanted.delete(element);
            pending.delete(element);
            nativeSrc.set.call(element, value);
            return;
        }
        const href = url.href;
        wanted.set(element, href);
        const ready = blobFor(href).then((blobUrl) => {
            if (wanted.get(element) === href)
                nativeSrc.set.call(element, blobUrl);
        }, () => {
            // Let the player fail on the original address, so the page sees the usual error.
            if (wanted.get(element) === href)
                nativeSrc.set.call(element, href);
        }).finally(() => {
            if (pending.get(element) === ready)
                pending.delete(element);
        });
        pending.set(element, ready);
    }

    Object.defineProperty(proto, "src", {
        configurable: true,
        enumerable: nativeSrc.enumerable,
        get() {
            return wanted.get(this) ?? nativeSrc.get.call(this);
        },
        set(value) {
            setSource(this, value);
        },
    });

    // A play() before the blob is ready waits for it. Once it is ready, play() goes straight to the
    // player, so a click's user activation still counts.
    proto.play = function () {
        const ready = pending.get(this);
        if (!ready)
            return nativePlay.call(this);
        return ready.then(() => nativePlay.call(this));
    };

    const NativeAudio = window.Audio;
    function Audio(src) {
        const audio = new NativeAudio();
        if (src !== undefined)
            setSource(audio, src);
        return audio;
    }
    Audio.prototype = NativeAudio.prototype;
    window.Audio = Audio;
})();
