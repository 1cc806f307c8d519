#!/usr/bin/env python3
"""An independent chunker with both of the launcher's cut rules, checked against the launcher's: for
random and low-entropy inputs of several sizes and seeds, both must cut at the same places.

  normalizado: FastCDC (Xia et al., USENIX ATC 2016), Algorithm 1 with normalised chunking.
  limiar: the same gear hash with one test from the minimum to the maximum, the hash below
      2^64 // (AVG - MIN).

Usage: fastcdc_reference.py CHUNK_POINTS_PROGRAM

The program is called as `PROGRAM RULE MIN AVG MAX FILE` and prints one chunk length per line.
"""
import os
import random
import subprocess
import sys
import tempfile

MASK64 = (1 << 64) - 1
GEAR_SEED = 0x43696E6465726D6B  # the bytes "Cindermk"


def splitmix64(seed, count):
    out = []
    state = seed
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        out.append(z ^ (z >> 31))
    return out


GEAR = splitmix64(GEAR_SEED, 256)


def mask(bits):
    """`bits` one bits spread from bit 63 down to bit 16."""
    value = 0
    for j in range(bits):
        value |= 1 << (63 - (j * 47) // (bits - 1))
    return value


def chunks_threshold(data, min_size, avg_size, max_size):
    threshold = MASK64 // (avg_size - min_size)
    lengths = []
    start = 0
    while start < len(data):
        n = min(len(data) - start, max_size)
        cut = n
        if n > min_size:
            fp = 0
            for i in range(min_size, n):
                fp = ((fp << 1) + GEAR[data[start + i]]) & MASK64
                if fp < threshold:
                    cut = i
                    break
        lengths.append(cut)
        start += cut
    return lengths


def chunks(data, min_size, avg_size, max_size, rule):
    if rule == "limiar":
        return chunks_threshold(data, min_size, avg_size, max_size)
    bits = avg_size.bit_length() - 1
    mask_s, mask_l = mask(bits + 2), mask(bits - 2)
    lengths = []
    start = 0
    while start < len(data):
        n = len(data) - start
        if n <= min_size:
            lengths.append(n)
            break
        n = min(n, max_size)
        normal = min(n, avg_size)
        fp = 0
        cut = n
        i = min_size
        while i < normal:
            fp = ((fp << 1) + GEAR[data[start + i]]) & MASK64
            if fp & mask_s == 0:
                cut = i
                break
            i += 1
        else:
            while i < n:
                fp = ((fp << 1) + GEAR[data[start + i]]) & MASK64
                if fp & mask_l == 0:
                    cut = i
                    break
                i += 1
        lengths.append(cut)
        start += cut
    return lengths


def main():
    program = sys.argv[1]
    cases = []
    default = (16 * 1024, 64 * 1024, 256 * 1024)
    small = (256, 1024, 4096)
    for seed, size in [(1, 0), (2, 1), (3, 100), (4, 16 * 1024), (5, 16 * 1024 + 1), (6, 300_000), (7, 1 << 20),
                       (8, 2_500_000)]:
        cases.append((seed, size, default, "random"))
    for seed, size in [(11, 150_000), (12, 333_333)]:
        cases.append((seed, size, small, "random"))
    # Low-entropy data: long runs and a short repeated pattern reach the maximum size.
    cases.append((21, 700_000, default, "runs"))
    cases.append((22, 100_000, small, "pattern"))

    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for (seed, size, params, kind), rule in [(case, rule) for rule in ("normalizado", "limiar") for case in cases]:
            rng = random.Random(seed)
            if kind == "random":
                data = rng.randbytes(size)
            elif kind == "runs":
                data = bytearray()
                while len(data) < size:
                    data += bytes([rng.randrange(4)]) * rng.randrange(1, 50_000)
                data = bytes(data[:size])
            else:
                data = (b"cindermark" * (size // 10 + 1))[:size]
            path = os.path.join(folder, "input")
            with open(path, "wb") as f:
                f.write(data)
            expected = chunks(data, *params, rule)
            out = subprocess.run([program, rule, *map(str, params), path], check=True, capture_output=True, text=True)
            got = [int(line) for line in out.stdout.split()]
            label = f"seed {seed}, {size} bytes, {kind}, {rule} {params}"
            if got != expected:
                failures += 1
                print(f"FAIL {label}: expected {len(expected)} chunks {expected[:8]}..., got {len(got)} {got[:8]}...")
            else:
                print(f"ok   {label}: {len(got)} chunks")
            # Both chunkers could share a fault (a mask that never matches cuts everything at the
            # maximum): the reference's own chunks must look like content-defined ones.
            inner = expected[:-1]
            if kind == "random" and size > 4 * params[2]:
                mean = sum(inner) / len(inner)
                if not any(params[0] < n < params[2] for n in inner) or not params[1] / 2 <= mean <= 2 * params[1]:
                    failures += 1
                    print(f"FAIL {label}: random input cut at no content-defined point (mean {mean:.0f})")
            if kind in ("runs", "pattern") and params[2] not in expected:
                failures += 1
                print(f"FAIL {label}: low-entropy input never reached the maximum size")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
