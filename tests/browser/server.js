// A small static server for the launcher page: the files of ui/ at the root, and the test double of
// the shell's bridge scripts under /_bridge/. Like the shell, it also puts the two bridge scripts at
// the start of the document's head, so they run twice.
"use strict";

const http = require("node:http");
const fs = require("node:fs/promises");
const path = require("node:path");

const root = path.resolve(__dirname, "..", "..");
const uiDir = path.join(root, "ui");
const bridgeDir = path.join(__dirname, "bridge");

const types = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".png": "image/png",
    ".mp3": "audio/mpeg",
};

const injected = '<script src="/_bridge/ipc.js"></script><script src="/_bridge/runtime.js"></script>';

function resolve(urlPath) {
    if (urlPath === "/") {
        return path.join(uiDir, "index.html");
    }
    if (urlPath === "/_bridge/ipc.js" || urlPath === "/_bridge/runtime.js") {
        return path.join(bridgeDir, path.basename(urlPath));
    }
    const file = path.normalize(path.join(uiDir, decodeURIComponent(urlPath)));
    return file.startsWith(uiDir + path.sep) ? file : null;
}

async function handle(req, res) {
    const urlPath = new URL(req.url, "http://localhost").pathname;
    const file = resolve(urlPath);
    let body;
    try {
        if (file === null) {
            throw new Error("outside the page's folder");
        }
        body = await fs.readFile(file);
    } catch {
        res.writeHead(404, { "content-type": "text/plain" });
        res.end("not found");
        return;
    }
    if (urlPath === "/") {
        body = Buffer.from(body.toString("utf8").replace(/<head>/i, (head) => head + injected), "utf8");
    }
    const type = types[path.extname(file)] || "application/octet-stream";
    res.writeHead(200, { "content-type": type, "content-length": body.length, "cache-control": "no-store" });
    res.end(body);
}

// Starts the server on a free loopback port; resolves to { url, close }.
function start() {
    return new Promise((resolvePromise, reject) => {
        const server = http.createServer((req, res) => {
            handle(req, res).catch(() => {
                res.destroy();
            });
        });
        server.on("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            resolvePromise({
                url: `http://127.0.0.1:${port}/`,
                close: () => new Promise((done) => server.close(done)),
            });
        });
    });
}

module.exports = { start };

if (require.main === module) {
    start().then(({ url }) => console.log(`serving the launcher page at ${url}`));
}
