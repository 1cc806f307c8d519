#!/usr/bin/env python3
"""The releases of bench/delta.sh, from fixed seeds.

Usage: delta_data.py OLD_DIR NEW_DIR PAK_MIB

OLD_DIR gets data/mundo.pak (PAK_MIB MiB of game-like data: compressible runs of a few symbols,
structured records and incompressible blocks, as packed assets mix them) and 200 small files. NEW_DIR
gets the same with the .pak changed in 40 places, 1 % of its bytes in all: 20 insertions and 20
deletions of 1-64 KiB (the offsets after them shift), with the rest of the 1 % overwritten in place
around them; 10 of the small files change.
"""
import os
import sys

import numpy as np

KIB = 1024


def game_like(rng, size):
    out = np.empty(size, dtype=np.uint8)
    pos = 0
    while pos < size:
        n = min(int(rng.integers(4 * KIB, 256 * KIB)), size - pos)
        kind = rng.integers(0, 3)
        if kind == 0:  # already compressed asset
            out[pos:pos + n] = rng.integers(0, 256, n, dtype=np.uint8)
        elif kind == 1:  # low-entropy texture-like data
            out[pos:pos + n] = rng.choice(np.array(rng.integers(0, 256, 6), dtype=np.uint8), n,
                                          p=[0.5, 0.2, 0.1, 0.1, 0.05, 0.05])
        else:  # records: a repeated structure with a few varying fields
            rec = rng.integers(0, 256, 64, dtype=np.uint8)
            reps = n // 64 + 1
            block = np.tile(rec, reps)[:n]
            idx = np.arange(0, n, 64)
            block[idx] = (np.arange(len(idx)) & 0xFF).astype(np.uint8)
            out[pos:pos + n] = block
        pos += n
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.tobytes())


def main():
    old_dir, new_dir, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(20261217)
    size = mib * KIB * KIB
    old = game_like(rng, size)
    write(os.path.join(old_dir, "data/mundo.pak"), old)

    # 40 edits at sorted offsets, applied back to front so earlier offsets stay valid.
    budget = size // 100
    edits = []
    offsets = np.sort(rng.choice(size - 128 * KIB, 40, replace=False))
    kinds = ["ins"] * 20 + ["del"] * 20
    rng.shuffle(kinds)
    spent = 0
    for off, kind in zip(offsets, kinds):
        n = int(rng.integers(1 * KIB, 64 * KIB + 1))
        edits.append((int(off), kind, n))
        spent += n
    overwrite = max(0, budget - spent) // 40
    pieces = []
    pos = 0
    for off, kind, n in edits:
        pieces.append(old[pos:off])
        pieces.append(rng.integers(0, 256, overwrite, dtype=np.uint8))
        pos = off + overwrite
        if kind == "ins":
            pieces.append(rng.integers(0, 256, n, dtype=np.uint8))
        else:
            pos += n
    pieces.append(old[pos:])
    new = np.concatenate(pieces)
    write(os.path.join(new_dir, "data/mundo.pak"), new)

    for i in range(200):
        content = game_like(rng, int(rng.integers(200, 64 * KIB)))
        name = f"data/pequenos/{i:03d}.dat"
        write(os.path.join(old_dir, name), content)
        if i % 20 == 7:
            content = content.copy()
            content[: min(100, len(content))] ^= 0x5A
        write(os.path.join(new_dir, name), content)
    write(os.path.join(old_dir, "bin/game"), b"#!/bin/sh\necho jogo\n")
    write(os.path.join(new_dir, "bin/game"), b"#!/bin/sh\necho jogo\n")


if __name__ == "__main__":
    main()
