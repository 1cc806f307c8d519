"""Small raster helpers shared by the artwork scripts.

Everything is drawn with numpy arrays of floats in 0..1 (height x width x channels) and Pillow for
shapes and lettering. Random parts take an explicit seed, so the same script always writes the same
pixels and the committed files can be rebuilt byte for byte.
"""

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

TITLE_FONT = "/usr/share/fonts/opentype/linux-libertine/LinLibertine_RB.otf"
TAGLINE_FONT = "/usr/share/fonts/opentype/linux-libertine/LinLibertine_R.otf"


def hex_rgb(text):
    text = text.lstrip("#")
    return np.array([int(text[i : i + 2], 16) / 255.0 for i in (0, 2, 4)])


def gradient(height, width, stops, axis=0):
    """A linear gradient through (position, colour) stops along rows (axis 0) or columns (axis 1)."""
    n = height if axis == 0 else width
    t = np.linspace(0.0, 1.0, n)
    positions = [p for p, _ in stops]
    colours = [hex_rgb(c) if isinstance(c, str) else np.asarray(c, float) for _, c in stops]
    line = np.stack([np.interp(t, positions, [c[k] for c in colours]) for k in range(3)], axis=-1)
    if axis == 0:
        return np.broadcast_to(line[:, None, :], (height, width, 3)).copy()
    return np.broadcast_to(line[None, :, :], (height, width, 3)).copy()


def radial(height, width, cx, cy, rx, ry=None, power=2.0):
    """1 at (cx, cy) falling to 0 at the ellipse of radii rx, ry (pixels)."""
    ry = rx if ry is None else ry
    y, x = np.mgrid[0:height, 0:width].astype(float)
    d = np.sqrt(((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2)
    return np.clip(1.0 - d, 0.0, 1.0) ** power


def value_noise(height, width, cell, seed, octaves=4, persistence=0.5):
    """Fractal value noise in 0..1, smooth at the scale of `cell` pixels."""
    rng = np.random.default_rng(seed)
    total = np.zeros((height, width))
    amplitude, weight = 1.0, 0.0
    for _ in range(octaves):
        gh, gw = max(2, int(height / cell) + 2), max(2, int(width / cell) + 2)
        grid = Image.fromarray((rng.random((gh, gw)) * 255).astype(np.uint8), "L")
        layer = np.asarray(grid.resize((width, height), Image.BICUBIC), float) / 255.0
        # Bicubic steps leave a faint lattice at the grid's spacing; a blur of a third of a cell
        # hides it without flattening the noise.
        if cell >= 6:
            layer = blur(layer, cell / 3)
        total += layer * amplitude
        weight += amplitude
        amplitude *= persistence
        cell = max(1.0, cell / 2.0)
    return total / weight


def ridge(width, base, amplitude, roughness, seed, points=9):
    """A mountain skyline: y for every column, by midpoint displacement."""
    rng = np.random.default_rng(seed)
    size = 2**points + 1
    line = np.zeros(size)
    line[0], line[-1] = rng.uniform(-1, 1, 2)
    step, scale = size - 1, 1.0
    while step > 1:
        half = step // 2
        for i in range(half, size - 1, step):
            line[i] = (line[i - half] + line[i + half]) / 2 + rng.uniform(-1, 1) * scale
        scale *= roughness
        step = half
    line /= np.abs(line).max()
    xs = np.linspace(0, size - 1, width)
    return base + amplitude * np.interp(xs, np.arange(size), line)


def mask_from(draw_fn, height, width, supersample=4, blur=0.0):
    """A 0..1 coverage mask drawn with Pillow at a higher resolution and scaled down (anti-aliasing)."""
    big = Image.new("L", (width * supersample, height * supersample), 0)
    draw_fn(ImageDraw.Draw(big), supersample)
    small = big.resize((width, height), Image.LANCZOS)
    if blur > 0:
        small = small.filter(ImageFilter.GaussianBlur(blur))
    return np.asarray(small, float) / 255.0


def text_mask(text, font_path, size, height, width, origin, tracking=0.0, supersample=2):
    """Coverage of `text` set at `origin` (left, top of the ink box), letters spaced by `tracking` em."""
    size = int(round(size))
    font = ImageFont.truetype(font_path, size * supersample)
    big = Image.new("L", (width * supersample, height * supersample), 0)
    draw = ImageDraw.Draw(big)
    x = origin[0] * supersample
    top = origin[1] * supersample - font.getbbox(text)[1]
    for ch in text:
        draw.text((x, top), ch, font=font, fill=255)
        x += font.getlength(ch) + tracking * size * supersample
    return np.asarray(big.resize((width, height), Image.LANCZOS), float) / 255.0


def text_extent(text, font_path, size, tracking=0.0):
    """Width and height of the ink of `text` at `size` with `tracking` em between letters."""
    size = int(round(size))
    font = ImageFont.truetype(font_path, size)
    left, top, right, bottom = font.getbbox(text)
    advance = sum(font.getlength(ch) for ch in text) + tracking * size * (len(text) - 1)
    last = text[-1]
    trailing = font.getlength(last) - (font.getbbox(last)[2] - font.getbbox(last)[0]) - font.getbbox(last)[0]
    return advance - trailing - left, bottom - top


def _box(array, radius, axis):
    """Mean over a window of 2 * radius + 1 along `axis`, edges extended."""
    pad = [(0, 0)] * array.ndim
    pad[axis] = (radius + 1, radius)
    c = np.cumsum(np.pad(array, pad, mode="edge"), axis=axis)
    n = array.shape[axis]
    hi = np.take(c, np.arange(2 * radius + 1, 2 * radius + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return (hi - lo) / (2 * radius + 1)


def blur(array, radius):
    """Gaussian-like blur (three box passes per axis) of a float array, in full precision."""
    r = max(1, int(round(radius * 0.8)))
    out = np.asarray(array, float)
    for _ in range(3):
        out = _box(_box(out, r, 0), r, 1)
    return out


def over(base, colour, alpha):
    """Paint `colour` (rgb or an image) over `base` with coverage `alpha`."""
    a = np.clip(alpha, 0, 1)[..., None]
    return base * (1 - a) + np.asarray(colour) * a


def screen(base, colour, amount):
    """Add light: the screen blend of `colour` scaled by `amount`."""
    c = np.clip(np.asarray(colour) * np.clip(amount, 0, None)[..., None], 0, 1)
    return 1 - (1 - base) * (1 - c)


def to_image(rgb, alpha=None):
    data = (np.clip(rgb, 0, 1) * 255 + 0.5).astype(np.uint8)
    if alpha is None:
        return Image.fromarray(data, "RGB")
    a = (np.clip(alpha, 0, 1) * 255 + 0.5).astype(np.uint8)
    return Image.fromarray(np.dstack([data, a]), "RGBA")
