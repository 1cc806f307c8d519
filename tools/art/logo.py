"""The title artwork across the top of the launcher: the game's name and tagline over a dark
landscape of mountains and a castle, lit from below by a fire beyond the hills, with embers rising.

The picture is 1697 x 927 (RGB, no alpha); the page lays it out at 760 px wide, so every detail is
drawn big enough to survive a reduction to 45 %.
"""

import numpy as np
from PIL import Image, ImageDraw

from common import (TAGLINE_FONT, TITLE_FONT, blur, gradient, hex_rgb, mask_from, over, radial,
                    ridge, screen, text_extent, text_mask, to_image, value_noise)

W, H = 1697, 927
TITLE = "CINDERMARK"
TAGLINE = "PvE & PvP Medieval Adventure"
FIRE = hex_rgb("#ff7a2a")
GOLD = hex_rgb("#f0b340")


def sky():
    rgb = gradient(H, W, [(0.0, "#060508"), (0.3, "#120b0e"), (0.55, "#2a1210"), (0.72, "#5c2410"), (0.85, "#2a120a"), (1.0, "#100b09")])
    # The fire beyond the hills: a wide, low glow, hotter at its centre.
    rgb = screen(rgb, FIRE, radial(H, W, W * 0.5, H * 0.78, W * 0.75, H * 0.55, 1.6) * 0.75)
    rgb = screen(rgb, hex_rgb("#ffc870"), radial(H, W, W * 0.5, H * 0.8, W * 0.28, H * 0.22, 2.0) * 0.45)
    # Smoke: slow noise, thicker high up, its undersides lit by the fire.
    smoke = value_noise(H, W, 220, 11, octaves=5)
    smoke = np.clip((smoke - 0.42) * 2.2, 0, 1)
    height = np.linspace(1.0, 0.2, H)[:, None]
    rgb = over(rgb, hex_rgb("#050304"), smoke * height * 0.55)
    lit = np.clip(value_noise(H, W, 160, 12, octaves=4) - 0.5, 0, 1) * 2
    rgb = screen(rgb, hex_rgb("#b8461a"), lit * radial(H, W, W * 0.5, H * 0.75, W * 0.7, H * 0.5, 1.0) * 0.35)
    # A few faint stars where the smoke is thin, at the top only.
    rng = np.random.default_rng(21)
    stars = np.zeros((H, W))
    for _ in range(160):
        x, y = rng.integers(0, W), rng.integers(0, int(H * 0.35))
        stars[y, x] = rng.uniform(0.3, 1.0)
    stars = np.maximum(stars, blur(stars, 1.2) * 4)
    rgb = screen(rgb, hex_rgb("#ffe9c8"), stars * (1 - smoke) * np.linspace(0.9, 0.0, H)[:, None] * 0.8)
    return rgb


def mountains(rgb):
    """Three ranges, the far ones hazy and warm, the near ones black, each with a rim of firelight."""
    layers = [
        # base, amplitude, roughness, seed, colour, rim strength
        (0.50, 0.12, 0.6, 2, "#3e1c13", 0.3),
        (0.57, 0.17, 0.62, 3, "#2a130d", 0.55),
        (0.70, 0.10, 0.58, 5, "#150b08", 0.7),
        (0.84, 0.07, 0.5, 8, "#0d0907", 0.5),
    ]
    y = np.arange(H)[:, None]
    for base, amplitude, roughness, seed, colour, rim in layers:
        line = ridge(W, H * base, H * amplitude, roughness, seed)
        inside = np.clip(y - line[None, :] + 0.5, 0, 1)
        body = gradient(H, W, [(0.0, colour), (1.0, "#070504")]) if base > 0.8 else np.broadcast_to(hex_rgb(colour), (H, W, 3))
        texture = value_noise(H, W, 40, seed + 100, octaves=4)
        body = body * (0.85 + 0.3 * texture)[..., None]
        # Mist gathers low in each far range and lightens it, which sets it off from the darker
        # range in front; the nearest hills stay black.
        if base < 0.8:
            depth = np.clip((y - line[None, :]) / (H * 0.16), 0, 1) ** 1.5
            body = over(body, hex_rgb("#6e2e15"), depth * 0.6 * (1 - base))
        rgb = over(rgb, body, inside)
        # Firelight along the crest, strongest towards the middle where the fire is.
        crest = np.clip(1 - np.abs(y - line[None, :] - 1.5) / 2.5, 0, 1)
        warm = radial(H, W, W * 0.5, H * base, W * 0.6, H * 0.5, 1.0)
        rgb = screen(rgb, FIRE, crest * warm * rim)
        # Haze pooling at the foot of each range.
        haze = np.clip(1 - np.abs(y - (line[None, :] + H * 0.06)) / (H * 0.06), 0, 1) * inside
        rgb = screen(rgb, hex_rgb("#5a2612"), haze * warm * 0.25)
    return rgb


class Silhouette:
    """Draws a building in its own units: x from its centre, y up from its foot, scaled into place."""

    def __init__(self, draw, supersample, foot_x, foot_y, scale):
        self.d, self.s = draw, supersample
        self.fx, self.fy, self.k = foot_x, foot_y, scale
        self.windows = []

    def at(self, x, y):
        return ((self.fx + x * self.k) * self.s, (self.fy - y * self.k) * self.s)

    def rect(self, x0, y0, x1, y1):
        (ax, ay), (bx, by) = self.at(x0, y1), self.at(x1, y0)
        self.d.rectangle([ax, ay, bx, by], fill=255)

    def poly(self, points):
        self.d.polygon([self.at(x, y) for x, y in points], fill=255)

    def crenels(self, x0, x1, top, size):
        n = max(2, int((x1 - x0) / (size * 1.7)))
        step = (x1 - x0) / n
        for i in range(n):
            self.rect(x0 + i * step, top - 1, x0 + i * step + step * 0.55, top + size)

    def tower(self, cx, width, height, base=0, roof=0, flag=False):
        self.rect(cx - width / 2, base, cx + width / 2, height)
        if roof:
            self.poly([(cx - width / 2 - 5, height), (cx + width / 2 + 5, height), (cx, height + roof)])
            if flag:
                self.rect(cx - 1.2, height + roof - 2, cx + 1.2, height + roof + 22)
                self.poly([(cx + 1, height + roof + 22), (cx + 24, height + roof + 17), (cx + 1, height + roof + 12)])
        else:
            self.rect(cx - width / 2 - 5, height - 4, cx + width / 2 + 5, height + 6)
            self.crenels(cx - width / 2 - 5, cx + width / 2 + 5, height + 6, 10)
        # Arrow slits up the tower; the ones lit are picked by the caller's generator.
        for wy in np.arange(base + 40, height - 30, 52):
            self.windows.append((cx - 2.5, wy, cx + 2.5, wy + 13))


def castle_shapes(d, s, lit, seed):
    rng = np.random.default_rng(seed)
    # The crag: a rough outline rising to a flat top where the castle stands.
    edge = ridge(64, 0, 1, 0.6, seed + 1, points=6)
    crag = [(1020, H)]
    for i, e in enumerate(edge):
        t = i / (len(edge) - 1)
        x = 1020 + t * (W + 20 - 1020)
        lift = np.sin(np.clip(t / 0.35, 0, 1) * np.pi / 2) ** 1.5 * 190 - max(0, t - 0.8) * 300
        crag.append((x, H + 4 - 34 * min(1.0, t * 8) - lift - e * 12 * min(1, t * 4)))
    crag.append((W + 20, H))
    d.polygon([(x * s, y * s) for x, y in crag], fill=255)

    c = Silhouette(d, s, 1450, 712, 0.66)
    c.rect(-215, 0, 215, 115)
    c.crenels(-215, 215, 115, 9)
    c.tower(-215, 50, 170)
    c.tower(-130, 40, 225, roof=80, flag=True)
    c.tower(0, 100, 300)  # the keep
    c.tower(-22, 30, 360, base=300, roof=70, flag=True)
    c.tower(28, 26, 340, base=300, roof=55)
    c.tower(120, 44, 240, roof=70, flag=True)
    c.tower(212, 56, 180)
    c.poly([(-15, 0), (-15, 40), (0, 52), (15, 40), (15, 0)])
    for w in c.windows:
        if rng.random() < 0.55:
            lit.append([c.at(w[0], w[3]), c.at(w[2], w[1])])

    # A lone watchtower on the far ridge at the left, for depth.
    mid = ridge(W, H * 0.70, H * 0.10, 0.58, 5)
    x = 180 + int(np.argmin(mid[180:420]))
    t = Silhouette(d, s, x, mid[x] + 6, 0.34)
    t.tower(0, 40, 190, roof=60, flag=True)
    t.rect(-45, 0, 45, 60)
    t.crenels(-45, 45, 60, 9)
    lit.append([t.at(-2.5, 120), t.at(2.5, 107)])


def castle(rgb):
    lit = []
    shape = mask_from(lambda d, s: castle_shapes(d, s, lit, 41), H, W)
    body = gradient(H, W, [(0.0, "#140c09"), (1.0, "#070504")])
    rgb = over(rgb, body, shape)
    # Firelight on the edges that face the glow in the middle of the picture.
    left_edge = np.clip(shape - np.roll(shape, 3, axis=1), 0, 1)
    rgb = screen(rgb, FIRE, left_edge * 0.45)
    top_edge = np.clip(shape - np.roll(shape, 2, axis=0), 0, 1)
    rgb = screen(rgb, FIRE, top_edge * 0.25)
    # `lit` holds rectangles already in supersampled pixels; the mask helper draws at 4x.
    windows = mask_from(lambda d, s: [d.rectangle([a[0] * s / 4, a[1] * s / 4, b[0] * s / 4, b[1] * s / 4], fill=255) for a, b in lit], H, W)
    rgb = screen(rgb, hex_rgb("#ff9a3c"), blur(windows, 5) * 2.0)
    rgb = over(rgb, hex_rgb("#ffd88a"), windows * 0.9)
    return rgb


def embers(rgb, seed, count, front):
    """Sparks rising from the fire: bright cores with a soft glow, some drawn out by their speed."""
    rng = np.random.default_rng(seed)
    img = Image.new("L", (W * 2, H * 2), 0)
    d = ImageDraw.Draw(img)
    for _ in range(count):
        # Denser low down and towards the middle, like sparks thrown up by the fire.
        y = H * (1 - rng.beta(1.3, 2.6)) if not front else H * rng.uniform(0.35, 1.0)
        x = W * np.clip(rng.normal(0.5, 0.28), -0.05, 1.05)
        size = rng.uniform(0.8, 2.6) if not front else rng.uniform(2.0, 4.5)
        bright = rng.uniform(0.35, 1.0)
        length = rng.uniform(3, 11) if rng.random() < 0.25 else 0
        angle = np.radians(rng.uniform(-105, -75))
        x2, y2 = x + np.cos(angle) * length, y + np.sin(angle) * length
        fill = int(bright * 255)
        d.line([(x * 2, y * 2), (x2 * 2, y2 * 2)], fill=fill, width=max(1, int(size * 2)))
        d.ellipse([(x - size / 2) * 2, (y - size / 2) * 2, (x + size / 2) * 2, (y + size / 2) * 2], fill=fill)
    core = np.asarray(img.resize((W, H), Image.LANCZOS), float) / 255.0
    glow = blur(core, 5 if not front else 9)
    rgb = screen(rgb, FIRE, glow * 8)
    rgb = screen(rgb, hex_rgb("#ffd27a"), core * 1.2)
    return rgb


def dilate(mask, radius):
    return np.clip(blur(mask, radius) * 3.2, 0, 1)


def title(rgb):
    tracking = 0.07
    size = 260
    while text_extent(TITLE, TITLE_FONT, size, tracking)[0] > W * 0.76:
        size -= 2
    width, height = text_extent(TITLE, TITLE_FONT, size, tracking)
    left, top = (W - width) / 2, H * 0.2
    letters = text_mask(TITLE, TITLE_FONT, size, H, W, (left, top), tracking, supersample=2)

    rgb = screen(rgb, FIRE, blur(letters, 40) * 1.6)
    shadow = np.roll(blur(letters, 10), 14, axis=0)
    rgb = over(rgb, hex_rgb("#000000"), np.clip(shadow * 1.6, 0, 0.9))
    outline = dilate(letters, 4)
    rgb = over(rgb, hex_rgb("#1c0d05"), outline)

    # Gilded fill: bright at the top, a horizon line of darker gold across the middle, warm below.
    y0, y1 = top / H, (top + height) / H
    stops = [(0.0, "#2a1208"), (y0, "#fff6d6"), (y0 + 0.42 * (y1 - y0), "#f6c65b"), (y0 + 0.52 * (y1 - y0), "#a8560f"),
             (y0 + 0.62 * (y1 - y0), "#e89a35"), (y0 + 0.85 * (y1 - y0), "#ffcf6a"), (y1, "#8a3a0c"), (1.0, "#2a1208")]
    gold = gradient(H, W, stops)
    rgb = over(rgb, gold, letters)
    # A thin highlight on the upper edges and a shade on the lower ones give the letters depth.
    upper = np.clip(letters - np.roll(letters, 3, axis=0), 0, 1)
    lower = np.clip(letters - np.roll(letters, -3, axis=0), 0, 1)
    rgb = screen(rgb, hex_rgb("#fff8e0"), upper * 0.7)
    rgb = over(rgb, hex_rgb("#5a2406"), lower * 0.5)
    return rgb, top + height


def tagline(rgb, below):
    size = 58
    tracking = 0.11
    width, height = text_extent(TAGLINE, TAGLINE_FONT, size, tracking)
    left, top = (W - width) / 2, below + 46
    letters = text_mask(TAGLINE, TAGLINE_FONT, size, H, W, (left, top), tracking, supersample=2)
    rgb = over(rgb, hex_rgb("#000000"), np.clip(np.roll(blur(letters, 5), 4, axis=0) * 1.8, 0, 0.85))
    rgb = screen(rgb, FIRE, blur(letters, 14) * 0.5)
    rgb = over(rgb, gradient(H, W, [(0.0, "#f6e6c0"), ((top + height) / H, "#e2b877"), (1.0, "#e2b877")]), letters)

    # Ornaments: gilded rules either side of the tagline, each ending in a small diamond.
    mid = top + height * 0.55
    gap, length = 34, 170

    def rules(d, s):
        for sign in (-1, 1):
            inner = W / 2 + sign * (width / 2 + gap)
            outer = inner + sign * length
            d.polygon([(inner * s, (mid - 1.6) * s), (outer * s, mid * s), (inner * s, (mid + 1.6) * s)], fill=255)
            cx = inner - sign * 10
            d.polygon([((cx - 8) * s, mid * s), (cx * s, (mid - 8) * s), ((cx + 8) * s, mid * s), (cx * s, (mid + 8) * s)], fill=255)

    ornament = mask_from(rules, H, W)
    rgb = screen(rgb, FIRE, blur(ornament, 6) * 1.2)
    rgb = over(rgb, GOLD, ornament)

    # A single rule between name and tagline, brightest at its centre.
    def divider(d, s):
        d.polygon([((W / 2 - 360) * s, (below + 22) * s), ((W / 2) * s, (below + 19.5) * s),
                   ((W / 2 + 360) * s, (below + 22) * s), ((W / 2) * s, (below + 24.5) * s)], fill=255)

    line = mask_from(divider, H, W) * radial(H, W, W / 2, below + 22, 360, 60, 0.7)
    rgb = screen(rgb, hex_rgb("#ffcf6a"), line * 1.2 + blur(line, 4) * 0.8)
    return rgb


def vignette(rgb):
    v = radial(H, W, W / 2, H * 0.55, W * 0.85, H * 0.95, 0.6)
    rgb = rgb * (0.55 + 0.45 * v)[..., None]
    # The bottom rows fade into the footer panel's top colour, so the seam doesn't show.
    fade = np.clip((np.arange(H) - H * 0.9) / (H * 0.1), 0, 1)[:, None]
    return over(rgb, hex_rgb("#120d0a"), fade * 0.85)


def render():
    rgb = sky()
    rgb = embers(rgb, 31, 220, front=False)
    rgb = mountains(rgb)
    rgb = castle(rgb)
    rgb = embers(rgb, 32, 160, front=False)
    rgb, bottom = title(rgb)
    rgb = tagline(rgb, bottom)
    rgb = embers(rgb, 33, 26, front=True)
    return vignette(rgb)


def make_logo(path):
    img = to_image(render())
    assert img.size == (W, H) and img.mode == "RGB"
    img.save(path, optimize=True)
    return path
