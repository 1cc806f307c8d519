#!/usr/bin/env python3
"""The releases of bench/delta.sh, from fixed seeds.

Usage: delta_data.py OLD_DIR NEW_DIR PAK_MIB [SCENARIO]

OLD_DIR gets data/mundo.pak (PAK_MIB MiB of game-like data: compressible runs of a few symbols,
structured records and incompressible blocks, as packed assets mix them) and 200 small files. NEW_DIR
gets the same, changed as SCENARIO says:

  blocks (the default): the .pak changed in 40 places, 1 % of its bytes in all: 20 insertions and 20
      deletions of 1-64 KiB (the offsets after them shift), with the rest of the 1 % overwritten in
      place around them; 10 of the small files change in their first 100 bytes.
  scattered: what a game patch looks like: the .pak changed in 80 places per GiB (at least 20), each
      an insertion, a deletion or an overwrite of 1-64 KiB; 10 of the small files replaced by new ones.

Prints "new_content <bytes>": the bytes of NEW_DIR that OLD_DIR does not hold (inserted and
overwritten bytes, changed small files' new bytes), the floor of what any update must fetch.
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


def large_blocks(rng, old, size):
    """The .pak with 1 % of its bytes changed in 40 places, and the bytes that are new."""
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
    fresh = 40 * overwrite + sum(n for _, kind, n in edits if kind == "ins")
    return np.concatenate(pieces), fresh


def scattered(rng, old, size):
    """The .pak with 80 edits per GiB (at least 20) of 1-64 KiB each, and the bytes that are new."""
    count = max(20, 80 * size // (1024 * KIB * KIB))
    offsets = np.sort(rng.choice(size // (128 * KIB), count, replace=False)) * 128 * KIB
    offsets += rng.integers(0, 64 * KIB, count)
    pieces = []
    pos = 0
    fresh = 0
    for off in offsets:
        off = int(off)
        n = int(rng.integers(1 * KIB, 64 * KIB + 1))
        kind = rng.integers(0, 3)
        pieces.append(old[pos:off])
        pos = off
        if kind == 0:  # insertion
            pieces.append(rng.integers(0, 256, n, dtype=np.uint8))
            fresh += n
        elif kind == 1:  # deletion
            pos += n
        else:  # overwrite in place
            pieces.append(rng.integers(0, 256, n, dtype=np.uint8))
            pos += n
            fresh += n
    pieces.append(old[pos:])
    return np.concatenate(pieces), fresh


def main():
    old_dir, new_dir, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    scenario = sys.argv[4] if len(sys.argv) > 4 else "blocks"
    if scenario not in ("blocks", "scattered"):
        sys.exit(f"unknown scenario {scenario!r}: blocks or scattered")
    rng = np.random.default_rng(20261217)
    size = mib * KIB * KIB
    old = game_like(rng, size)
    write(os.path.join(old_dir, "data/mundo.pak"), old)
    new, fresh = (large_blocks if scenario == "blocks" else scattered)(rng, old, size)
    write(os.path.join(new_dir, "data/mundo.pak"), new)

    for i in range(200):
        content = game_like(rng, int(rng.integers(200, 64 * KIB)))
        name = f"data/pequenos/{i:03d}.dat"
        write(os.path.join(old_dir, name), content)
        if i % 20 == 7:
            if scenario == "blocks":
                content = content.copy()
                content[: min(100, len(content))] ^= 0x5A
                fresh += min(100, len(content))
            else:
                content = game_like(rng, int(rng.integers(200, 64 * KIB)))
                fresh += len(content)
        write(os.path.join(new_dir, name), content)
    write(os.path.join(old_dir, "bin/game"), b"#!/bin/sh\necho jogo\n")
    write(os.path.join(new_dir, "bin/game"), b"#!/bin/sh\necho jogo\n")
    print(f"new_content {fresh}")


if __name__ == "__main__":
    main()
