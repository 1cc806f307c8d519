// Format facts of the page's artwork, the window icons and the click sound, read from their bytes:
// the window shell embeds them as they are, and the page's layout depends on the artwork's size.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "..", "..");
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function ihdr(file) {
    const data = fs.readFileSync(path.join(root, file));
    assert.ok(data.subarray(0, 8).equals(PNG_SIGNATURE), `${file}: PNG signature`);
    assert.equal(data.readUInt32BE(8), 13, `${file}: IHDR length`);
    assert.equal(data.toString("latin1", 12, 16), "IHDR", `${file}: first chunk`);
    return {
        width: data.readUInt32BE(16),
        height: data.readUInt32BE(20),
        depth: data[24],
        colour: data[25],
        interlace: data[28],
        size: data.length,
    };
}

const images = [
    { file: "ui/logo.png", width: 1697, height: 927, colour: 2, maxSize: 1024 * 1024 },
    { file: "res/icons/icon-256.png", width: 256, height: 256, colour: 6 },
    { file: "res/icons/icon-64.png", width: 64, height: 64, colour: 6 },
    { file: "res/icons/icon-48.png", width: 48, height: 48, colour: 6 },
    { file: "res/icons/icon-32.png", width: 32, height: 32, colour: 6 },
    { file: "res/icons/icon-16.png", width: 16, height: 16, colour: 6 },
];

test("PNG headers of the artwork and the icons", () => {
    for (const want of images) {
        const got = ihdr(want.file);
        const at = `[${want.file}]`;
        assert.deepEqual([got.width, got.height], [want.width, want.height], `${at} size`);
        assert.equal(got.depth, 8, `${at} bit depth`);
        assert.equal(got.colour, want.colour, `${at} colour type`);
        assert.equal(got.interlace, 0, `${at} interlace`);
        if (want.maxSize) {
            assert.ok(got.size < want.maxSize, `${at} is ${got.size} bytes`);
        }
    }
});

// MPEG-1 Layer III bit rates in kbit/s by index, and sampling rates in Hz by index.
const BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const RATES = [44100, 48000, 32000];

function frameHeader(data, offset) {
    const h = data.readUInt32BE(offset);
    const bitrate = BITRATES[(h >>> 12) & 0xf] * 1000;
    const rate = RATES[(h >>> 10) & 0x3];
    const padding = (h >>> 9) & 0x1;
    return {
        sync: h >>> 21 === 0x7ff,
        version: (h >>> 19) & 0x3, // 3 = MPEG-1
        layer: (h >>> 17) & 0x3, // 1 = Layer III
        crc: ((h >>> 16) & 0x1) === 0,
        bitrate,
        rate,
        mono: ((h >>> 6) & 0x3) === 3,
        length: Math.floor((144 * bitrate) / rate) + padding,
    };
}

test("the click sound is two bare 256 kbit/s, 48 kHz mono MPEG-1 Layer III frames", () => {
    const data = fs.readFileSync(path.join(root, "ui/jogar.mp3"));
    assert.equal(data.length, 1536);
    assert.notEqual(data.toString("latin1", 0, 3), "ID3", "no ID3v2 tag");
    for (const [label, offset] of [["first frame", 0], ["second frame", 768]]) {
        assert.deepEqual(
            frameHeader(data, offset),
            { sync: true, version: 3, layer: 1, crc: false, bitrate: 256000, rate: 48000, mono: true, length: 768 },
            label,
        );
    }
    for (const marker of ["Xing", "Info", "LAME", "TAG"]) {
        assert.equal(data.indexOf(marker, 0, "latin1"), -1, `no ${marker} tag`);
    }
});
