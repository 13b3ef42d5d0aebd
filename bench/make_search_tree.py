#!/usr/bin/env python3
"""Writes the search benchmark's realistic tree: about 86,000 files, most of
them small source-like text, with what real trees hold besides: large files
(logs, minified bundles, data dumps, up to 24 MB), binary files (some holding
the needle, which every tool must pass over), files that are not UTF-8
(Latin-1 text), CR LF files, and skipped folders (node_modules, .git).

    bench/make_search_tree.py DIR

The same tree for the same version of this script (fixed seed). Needles:
`call_needle_target` (every 500th text file, every 7th large file and in some
binary and Latin-1 files), `needle_<word>(` in the same places, in mixed case
in a few more.
"""
import os
import random
import sys

VERSION = 1
TOP, SUB, PER = 43, 40, 50  # 86,000 small files

WORDS = ("int return static const void struct class public private namespace template "
         "auto value result buffer length index count error state config handler request "
         "response stream token parse render update delete create open close read write "
         "size data name path line file list map set key item node tree walk search").split()


def text_lines(rng, n):
    out = []
    for _ in range(n):
        k = rng.randint(2, 12)
        out.append("  " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(k)) + ";")
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_search_tree.py DIR")
    root = sys.argv[1]
    stamp = os.path.join(root, ".kestrove-bench-tree")
    if os.path.exists(stamp) and open(stamp).read().strip() == str(VERSION):
        return
    rng = random.Random(86)
    n = 0
    for t in range(TOP):
        for s in range(SUB):
            d = os.path.join(root, f"pkg{t:02d}", f"mod{s:02d}")
            os.makedirs(d, exist_ok=True)
            for f in range(PER):
                n += 1
                lines = text_lines(rng, rng.randint(30, 60))
                if n % 500 == 0:
                    lines.insert(rng.randrange(len(lines)), "  return call_needle_target(needle_walk(x));")
                if n % 1700 == 0:
                    lines.insert(rng.randrange(len(lines)), "  // CALL_Needle_Target is the old name")
                name = os.path.join(d, f"f{f:02d}.{rng.choice(['c', 'h', 'py', 'js', 'rs', 'md'])}")
                if n % 61 == 0:  # Latin-1, not UTF-8
                    body = ("\n".join(lines) + "\n# caf\xe9 na\xefve r\xe9sum\xe9\n").encode("latin-1")
                elif n % 89 == 0:  # CR LF
                    body = ("\r\n".join(lines) + "\r\n").encode()
                else:
                    body = ("\n".join(lines) + "\n").encode()
                with open(name, "wb") as fh:
                    fh.write(body)
            if s % 8 == 0:  # binary files, some with the needle
                blob = bytes(rng.getrandbits(8) for _ in range(rng.randint(2000, 200000)))
                if s % 16 == 0:
                    blob += b"\0call_needle_target needle_walk(\0"
                with open(os.path.join(d, "blob.bin"), "wb") as fh:
                    fh.write(blob)
        # Large files: logs, minified bundles, data dumps.
        big = os.path.join(root, f"pkg{t:02d}", "data")
        os.makedirs(big, exist_ok=True)
        size = rng.choice([1, 2, 4, 8, 24]) * 1024 * 1024
        parts, total = [], 0
        while total < size:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 40)))
            if rng.random() < 0.02:
                line = line * rng.randint(50, 500)  # minified: very long lines
            parts.append(line)
            total += len(line) + 1
        if t % 7 == 0:
            parts.insert(len(parts) // 2, "ERROR call_needle_target failed in needle_retry(3)")
        with open(os.path.join(big, "dump.log"), "w") as fh:
            fh.write("\n".join(parts) + "\n")
        # Folders every tool skips.
        for skipped in ("node_modules/dep", ".git/objects"):
            sd = os.path.join(root, f"pkg{t:02d}", skipped)
            os.makedirs(sd, exist_ok=True)
            with open(os.path.join(sd, "index.js"), "w") as fh:
                fh.write("call_needle_target(needle_skip(1));\n" * 50)
    with open(stamp, "w") as fh:
        fh.write(f"{VERSION}\n")


if __name__ == "__main__":
    main()
