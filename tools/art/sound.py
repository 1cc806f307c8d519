"""The Play button's click: 48 ms synthesised with sox, encoded with lame, cut to two frames.

The result is exactly two MPEG-1 Layer III frames of 768 bytes (256 kbit/s, 48 kHz, mono, no CRC)
with nothing around them: lame is told not to write its Xing/Info frame (-t), any tag is dropped by
keeping only the first two audio frames, and the cut is decoded again to prove it is still audio.
"""

import os
import subprocess
import tempfile

FRAME_BYTES = 768  # 144 * 256000 / 48000, no padding at 48 kHz
FRAMES = 2
# sync, MPEG-1, Layer III, no CRC | 256 kbit/s, 48 kHz, no padding | mono
HEADER = bytes([0xFF, 0xFB, 0xD4])
MONO = 0xC0


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_click(path):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "click.wav")
        mp3 = os.path.join(tmp, "click.mp3")
        # Two plucked partials and a breath of noise: a bright, metallic tick that dies away within
        # about 20 ms, so the part that survives the encoder's start-up delay carries all of it.
        run("sox", "-R", "-r", "48000", "-c", "3", "-n", "-b", "16", "-c", "1", wav,
            "synth", "0.048", "pluck", "1318", "pluck", "2637", "pinknoise",
            "remix", "1v0.6,2v0.35,3v0.12",
            "fade", "p", "0", "0.048", "0.03", "gain", "-n", "-4")
        run("lame", "--quiet", "-t", "--cbr", "-b", "256", "-m", "m", "--resample", "48", "-q", "0",
            "--noreplaygain", wav, mp3)
        with open(mp3, "rb") as f:
            data = f.read()

        start = data.find(HEADER)
        if start < 0:
            raise SystemExit("lame wrote no 256 kbit/s, 48 kHz MPEG-1 Layer III frame")
        frames = data[start : start + FRAMES * FRAME_BYTES]
        for i in range(FRAMES):
            head = frames[i * FRAME_BYTES : i * FRAME_BYTES + 4]
            if head[:3] != HEADER or head[3] & 0xC0 != MONO:
                raise SystemExit(f"frame {i + 1} of the click has the header {head.hex()}")
        for marker in (b"ID3", b"TAG", b"Xing", b"Info", b"LAME"):
            if marker in frames:
                raise SystemExit(f"the kept frames still hold {marker!r}")

        cut = os.path.join(tmp, "cut.mp3")
        with open(cut, "wb") as f:
            f.write(frames)
        stat = subprocess.run(["sox", cut, "-n", "stat"], check=True, capture_output=True, text=True).stderr
        peak = float(next(line for line in stat.splitlines() if line.startswith("Maximum amplitude")).split()[-1])
        if peak < 0.05:
            raise SystemExit(f"the two kept frames decode to near silence (peak {peak})")

    with open(path, "wb") as f:
        f.write(frames)
    return path
