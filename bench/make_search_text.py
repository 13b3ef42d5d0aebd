#!/usr/bin/env python3
"""Writes the search benchmark's single large text file: about 70 MB of
source-like lines, one line in every 1,000 holding non-ASCII text (accented
Latin, Greek, Cyrillic, CJK, the Kelvin sign and the long s), so that no
64 KB piece of it is plain ASCII. Needles: `call_needle_target` on every
25,000th line, the same in mixed case on some more, `Socket_Stream` (common
letters holding k and s) on every 20,000th, with the Kelvin sign and the
long s on as many more. Every needle matches fewer lines than grep's cap.

    bench/make_search_text.py FILE

The same file for the same version of this script (fixed seed).
"""
import os
import random
import sys

VERSION = 1
TARGET = 70 * 1024 * 1024

WORDS = ("int return static const void struct class public private namespace template "
         "auto value result buffer length index count error state config handler request "
         "response stream token parse render update delete create open close read write "
         "size data name path line file list map set key item node tree walk search").split()
WIDE = ["caf\u00e9 na\u00efve r\u00e9sum\u00e9", "\u03b1\u03b2\u03b3 \u03b4\u03ad\u03bb\u03c4\u03b1",
        "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0",
        "273 \u212a is cold", "the \u017fong \u017f of old print", "stra\u00dfe \u00c5ngstr\u00f6m"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_search_text.py FILE")
    path = sys.argv[1]
    stamp = path + ".version"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read().strip() == str(VERSION):
        return
    rng = random.Random(70)
    size, n = 0, 0
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        while size < TARGET:
            n += 1
            line = "  " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12))) + ";"
            if n % 1000 == 0:
                line = "  // " + rng.choice(WIDE) + " " + line
            if n % 25000 == 0:
                line = "  return call_needle_target(x);"
            elif n % 25000 == 12500:
                line = "  // Call_Needle_TARGET was its name"
            elif n % 20000 == 0:
                line = "  auto s = Socket_Stream(" + rng.choice(WORDS) + ");"
            elif n % 20000 == 10000:
                line = "  // the socket_stream of \u212aelvin \u017focket_\u017ftream"
            out.write(line + "\n")
            size += len(line.encode()) + 1
    os.replace(tmp, path)
    with open(stamp, "w") as f:
        f.write(f"{VERSION}\n")


if __name__ == "__main__":
    main()
