"""The launcher's icon: an ember shield with the name on a ribbon, on a block of dark stone.

The large sizes carry the name across the shield; at 48 px and below the ribbon's letters would be
mush, so those sizes show the shield with its initial only, drawn at their own pixel size rather
than scaled down from the large one.
"""

import numpy as np
from PIL import Image

from common import (TITLE_FONT, blur, gradient, hex_rgb, mask_from, over, radial, screen,
                    text_extent, text_mask, to_image, value_noise)

SIZES = (256, 64, 48, 32, 16)


def shield_outline(cx, top, w, h, steps=48):
    """Polygon of a heater shield: flat top, straight upper sides, curved to a point."""
    left, right = cx - w / 2, cx + w / 2
    shoulder = top + h * 0.42
    pts = [(left, top), (right, top), (right, shoulder)]
    for i in range(1, steps + 1):
        t = i / steps
        # A quarter ellipse from the shoulder down to the point.
        pts.append((cx + (w / 2) * np.cos(t * np.pi / 2), shoulder + (h - (shoulder - top)) * np.sin(t * np.pi / 2)))
    for i in range(steps - 1, -1, -1):
        t = i / steps
        pts.append((cx - (w / 2) * np.cos(t * np.pi / 2), shoulder + (h - (shoulder - top)) * np.sin(t * np.pi / 2)))
    pts.append((left, shoulder))
    return pts


def scaled(points, s):
    return [(x * s, y * s) for x, y in points]


def stone(n, seed):
    """A square of dark, rough stone with a few courses of blocks and a bevelled edge."""
    base = gradient(n, n, [(0.0, "#3b332d"), (1.0, "#1d1814")])
    grain = value_noise(n, n, n / 10, seed, octaves=5)
    grit = value_noise(n, n, max(2.0, n / 200), seed + 7, octaves=2)
    rgb = base * (0.7 + 0.45 * grain + 0.2 * grit)[..., None]
    if n >= 96:
        rows = 4
        courses = np.zeros((n, n))
        for r in range(1, rows):
            y = int(r * n / rows)
            courses[max(0, y - n // 160) : y + n // 160 + 1, :] = 1
        for r in range(rows):
            y0, y1 = int(r * n / rows), int((r + 1) * n / rows)
            offset = 0.5 if r % 2 else 0.0
            for k in range(3):
                x = int(((k + offset) / 2.0) * n) % n
                courses[y0:y1, max(0, x - n // 160) : x + n // 160 + 1] = 1
        courses = blur(courses, n / 256)
        rgb = over(rgb, hex_rgb("#0f0c0a"), courses * 0.65)
    rgb *= 1 - 0.55 * (1 - radial(n, n, n / 2, n / 2, n * 0.78, power=0.8))[..., None]
    return rgb


def rounded_square(n, radius):
    return mask_from(lambda d, s: d.rounded_rectangle([0, 0, n * s - 1, n * s - 1], radius * s, fill=255), n, n)


def paint_shield(rgb, n, cx, top, w, h, rim, embers):
    """The shield: gold rim, ember field, a glow behind it and a drop shadow under it."""
    outer = shield_outline(cx, top, w, h)
    inner = shield_outline(cx, top + rim, w - 2 * rim, h - 2.2 * rim)
    outer_mask = mask_from(lambda d, s: d.polygon(scaled(outer, s), fill=255), n, n)
    inner_mask = mask_from(lambda d, s: d.polygon(scaled(inner, s), fill=255), n, n)

    shadow = np.roll(np.roll(blur(outer_mask, max(1.0, n / 40)), int(n / 60) + 1, 0), 0, 1)
    rgb = over(rgb, hex_rgb("#000000"), shadow * 0.7)
    rgb = screen(rgb, hex_rgb("#ff7a2a"), radial(n, n, cx, top + h * 0.45, w * 0.95, h * 0.85, 1.6) * 0.55)

    gold = gradient(n, n, [(0.0, "#fff0c0"), (0.35, "#f0b340"), (0.7, "#b8741e"), (1.0, "#6e3a0c")])
    rgb = over(rgb, gold, outer_mask)
    field = gradient(n, n, [(0.0, "#3a0c06"), (0.55, "#8e2a0c"), (1.0, "#e0621a")])
    glow = radial(n, n, cx, top + h * 0.95, w * 0.7, h * 0.6, 1.2)
    field = screen(field, hex_rgb("#ffb347"), glow * embers)
    rgb = over(rgb, field, inner_mask)
    return rgb, inner_mask


def initial(rgb, n, cx, cy, size, inner_mask):
    """The gold initial C with a dark shadow, centred on (cx, cy)."""
    width, height = text_extent("C", TITLE_FONT, size)
    origin = (cx - width / 2, cy - height / 2)
    letter = text_mask("C", TITLE_FONT, size, n, n, origin, supersample=4)
    shade = np.roll(np.roll(blur(letter, max(0.7, n / 120)), max(1, int(n / 90)), 0), max(1, int(n / 180)), 1)
    rgb = over(rgb, hex_rgb("#1a0703"), shade * 0.85 * inner_mask)
    gold = gradient(n, n, [(0.0, "#fff6d8"), (0.45, "#ffd36e"), (1.0, "#d98a24")])
    return over(rgb, gold, letter)


def ribbon(rgb, n, cy, band_h, text):
    """A parchment ribbon across the icon, its tails folded behind, lettered with `text`."""
    margin = n * 0.035
    tail = band_h * 0.55
    y0, y1 = cy - band_h / 2, cy + band_h / 2
    body = [(margin + tail * 0.6, y0), (n - margin - tail * 0.6, y0), (n - margin - tail * 0.6, y1), (margin + tail * 0.6, y1)]
    left_tail = [(margin, y0 + band_h * 0.28), (margin + tail * 1.3, y0 + band_h * 0.28), (margin + tail * 1.3, y1 + band_h * 0.28),
                 (margin, y1 + band_h * 0.28), (margin + tail * 0.45, y0 + band_h * 0.28 + band_h / 2)]
    right_tail = [(n - x, y) for x, y in left_tail]
    tails = mask_from(lambda d, s: (d.polygon(scaled(left_tail, s), fill=255), d.polygon(scaled(right_tail, s), fill=255)), n, n)
    body_mask = mask_from(lambda d, s: d.polygon(scaled(body, s), fill=255), n, n)
    rgb = over(rgb, hex_rgb("#000000"), np.roll(blur(np.maximum(tails, body_mask), max(1.0, n / 80)), int(n / 70) + 1, 0) * 0.6)
    rgb = over(rgb, gradient(n, n, [(0.0, "#8a5a22"), (1.0, "#4a2c10")]), tails)
    parchment = gradient(n, n, [(0.0, "#fbe7b0"), (0.5, "#e8c178"), (1.0, "#b98a3e")])
    parchment = parchment * (0.9 + 0.1 * value_noise(n, n, n / 12, 7)[..., None])
    rgb = over(rgb, parchment, body_mask)
    # Dark border lines along the ribbon's long edges.
    lines = mask_from(lambda d, s: (d.line([(body[0][0] * s, (y0 + n / 128) * s), (body[1][0] * s, (y0 + n / 128) * s)], fill=255, width=max(1, int(n * s / 256))),
                                    d.line([(body[0][0] * s, (y1 - n / 128) * s), (body[1][0] * s, (y1 - n / 128) * s)], fill=255, width=max(1, int(n * s / 256)))), n, n)
    rgb = over(rgb, hex_rgb("#6b3f14"), lines * 0.8)

    available = (n - 2 * margin - 1.6 * tail) * 0.92
    size = band_h
    while size > 4:
        width, height = text_extent(text, TITLE_FONT, size, tracking=0.06)
        if width <= available and height <= band_h * 0.62:
            break
        size -= 0.5
    width, height = text_extent(text, TITLE_FONT, size, tracking=0.06)
    letters = text_mask(text, TITLE_FONT, size, n, n, (n / 2 - width / 2, cy - height / 2), tracking=0.06, supersample=4)
    return over(rgb, hex_rgb("#2a1206"), letters)


def icon(size, supersample=4):
    """The icon of `size` pixels, drawn `supersample` times larger (reduce it afterwards)."""
    n = size * supersample
    rgb = stone(n, 1000 + size)
    corner = n * (0.16 if size > 24 else 0.12)
    alpha = rounded_square(n, corner)
    # A lighter upper rim and a darker lower one give the block its bevel.
    rim = np.clip(alpha - np.roll(alpha, int(n / 64) + 1, 0), 0, 1)
    rgb = screen(rgb, hex_rgb("#a08466"), rim * 0.45)
    low = np.clip(alpha - np.roll(alpha, -(int(n / 64) + 1), 0), 0, 1)
    rgb = over(rgb, hex_rgb("#000000"), low * 0.5)
    if size >= 48:
        w, h = n * 0.56, n * 0.68
        rgb, inner = paint_shield(rgb, n, n / 2, n * 0.1, w, h, n * 0.045, 0.8)
        rgb = initial(rgb, n, n / 2, n * 0.33, n * 0.3, inner)
        rgb = ribbon(rgb, n, n * 0.69, n * 0.2, "CINDERMARK")
    else:
        w, h = n * 0.74, n * 0.86
        rim_w = max(supersample, n * 0.07)
        rgb, inner = paint_shield(rgb, n, n / 2, n * 0.06, w, h, rim_w, 0.3 if size > 16 else 0.05)
        rgb = initial(rgb, n, n / 2 + n * 0.01, n * 0.42, n * 0.56, inner)
    return to_image(rgb, alpha)


def make_icons(out_dir):
    paths = []
    for size in SIZES:
        path = f"{out_dir}/icon-{size}.png"
        # Drawn at four times the size and reduced, which anti-aliases every edge evenly.
        img = icon(size).resize((size, size), resample=Image.LANCZOS)
        img.save(path, optimize=True)
        paths.append(path)
    return paths
