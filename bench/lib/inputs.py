"""The image pairs: synthetic scenes made from fixed seeds and cached, and pairs of
python3-skimage's sample photographs."""
import os
import struct

from .common import SKIMAGE_DATA, log


INPUTS_VERSION = "1"  # bump when the synthetic images change


SPEED_SCOPE_PIXELS = 1024 * 1024  # the speed-up targets apply up to 1024x1024 images


class Pair:
    def __init__(self, label, kind, first, second, pixels):
        self.label = label
        self.kind = kind  # "png", "jpg" (synthetic) or "photo"
        self.first = first
        self.second = second
        self.pixels = pixels  # of the larger image

    @property
    def in_speed_scope(self):
        return self.pixels <= SPEED_SCOPE_PIXELS


def photo_like(np, cv2, width, height, seed):
    """A scene of smooth gradients, textures at several scales and sensor noise;
    returns the 8-bit BGR image and a second take of it: moved by a few pixels,
    lit a little differently, with one object changed and fresh noise."""
    rng = np.random.default_rng(seed)
    v, u = np.mgrid[0:height, 0:width].astype(np.float32)
    u /= width
    v /= height

    def light():
        field = 60 * u + 40 * v
        for _ in range(3):
            fu, fv = rng.uniform(0.3, 2.5, 2)
            field += rng.uniform(10, 25) * np.cos(2 * np.pi * (fu * u + fv * v) + rng.uniform(0, 2 * np.pi))
        return field

    def texture(period):
        grid = rng.random((height // period + 2, width // period + 2), dtype=np.float32)
        return cv2.resize(grid, (width, height), interpolation=cv2.INTER_CUBIC) - 0.5

    shading = light()
    detail = 40 * texture(max(width // 8, 2)) + 24 * texture(32) + 14 * texture(6) + 8 * texture(2)
    tint = rng.uniform(-25, 25, 3)
    scene = np.empty((height, width, 3), np.float32)
    for c in range(3):
        scene[..., c] = 100 + tint[c] + shading + detail * (1 + 0.15 * c)
    del shading, detail
    # A few objects with edges, lying in both takes.
    for _ in range(6):
        shape = np.zeros((height, width), np.uint8)
        centre = (int(rng.uniform(0, width)), int(rng.uniform(0, height)))
        axes = (int(rng.uniform(0.04, 0.2) * width), int(rng.uniform(0.04, 0.2) * height))
        cv2.ellipse(shape, centre, axes, rng.uniform(0, 180), 0, 360, 1, -1)
        inside = shape.astype(bool)
        scene[inside] = 0.5 * scene[inside] + 0.5 * rng.uniform(20, 235, 3).astype(np.float32)
    del shape, inside

    second = np.roll(scene, (max(height // 120, 1), max(width // 90, 1)), axis=(0, 1)) * 0.94 + 9
    radius = min(width, height) // 6
    centre = (int(width * 0.62), int(height * 0.4))
    mask = np.zeros((height, width), np.uint8)
    cv2.circle(mask, centre, radius, 1, -1)
    second[mask.astype(bool)] = (70.0, 160.0, 220.0)
    del mask

    def exposed(image):
        noisy = image + rng.normal(0, 4, image.shape).astype(np.float32)
        return np.clip(np.rint(noisy), 0, 255).astype(np.uint8)

    return exposed(scene), exposed(second)


SYNTHETIC_SIZES = [(256, 256), (1024, 1024), (4000, 3000)]
PHOTO_PAIRS = [
    ("astronaut.png", "coffee.png"),
    ("chelsea.png", "rocket.jpg"),
    ("motorcycle_left.png", "motorcycle_right.png"),
    ("hubble_deep_field.jpg", "retina.jpg"),
]


def image_size(path):
    """(width, height) from a PNG's or baseline/progressive JPEG's header, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return struct.unpack(">II", data[16:24])
    if data[:2] == b"\xff\xd8":
        at = 2
        while at + 9 < len(data) and data[at] == 0xFF:
            marker = data[at + 1]
            length = struct.unpack(">H", data[at + 2:at + 4])[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                height, width = struct.unpack(">HH", data[at + 5:at + 9])
                return width, height
            at += 2 + length
    return None


def make_inputs(folder, quick):
    """The synthetic pairs, made once and cached; then the photograph pairs."""
    import numpy as np
    import cv2

    os.makedirs(folder, exist_ok=True)
    pairs = []
    for index, (width, height) in enumerate(SYNTHETIC_SIZES):
        if quick and width * height > SPEED_SCOPE_PIXELS:
            continue
        stem = os.path.join(folder, "synthetic-v%s-%dx%d" % (INPUTS_VERSION, width, height))
        names = {(k, e): "%s-%s.%s" % (stem, k, e) for k in "ab" for e in ("png", "jpg")}
        if not all(os.path.exists(n) for n in names.values()):
            log("making the %dx%d inputs" % (width, height))
            images = dict(zip("ab", photo_like(np, cv2, width, height, seed=2026 + index)))
            for (k, e), name in names.items():
                params = [cv2.IMWRITE_JPEG_QUALITY, 90] if e == "jpg" else []
                partial = name + ".part." + e
                if not cv2.imwrite(partial, images[k], params):
                    raise RuntimeError("cannot write " + partial)
                os.replace(partial, name)
        for e in ("png", "jpg"):
            pairs.append(Pair("synthetic %dx%d %s" % (width, height, e.upper()), e,
                              names["a", e], names["b", e], width * height))
    for first, second in PHOTO_PAIRS:
        paths = [os.path.join(SKIMAGE_DATA, n) for n in (first, second)]
        sizes = [image_size(p) for p in paths]
        if None in sizes:
            log("skipping %s / %s: not readable" % (first, second))
            continue
        pixels = max(w * h for w, h in sizes)
        label = "photos %s / %s" % tuple(os.path.splitext(n)[0] for n in (first, second))
        pairs.append(Pair(label, "photo", paths[0], paths[1], pixels))
    return pairs


def describe_inputs(pairs):
    lines = ["Synthetic pairs are made by the report from fixed seeds: smooth lighting, textures at four "
             "scales, six blended objects with edges and sensor noise; the second image is the same scene "
             "moved by about 1%, 6% darker, with one disc painted over and new noise (JPEG at quality 90). "
             "The photographs are python3-skimage's sample images.", ""]
    for pair in pairs:
        files = []
        for path in (pair.first, pair.second):
            size = image_size(path) or (0, 0)
            files.append("`%s` (%dx%d, %d KiB)" % (os.path.basename(path), size[0], size[1],
                                                  os.path.getsize(path) // 1024))
        lines.append("- %s: %s and %s" % (pair.label, files[0], files[1]))
    return lines
