#!/usr/bin/env python3
"""Reads a screenshot the way a person would: the words on it (tesseract),
and where a phrase sits, so that the demo can click what it reads.

  screen.py text IMAGE            the lines read, one a line
  screen.py find IMAGE PHRASE     "X Y H" a line for each place the phrase
                                  is read: its centre and height in image
                                  pixels, lines that are the phrase alone
                                  first; exit 1 when it is not there
  screen.py alone IMAGE PHRASE    the same, lines that are the phrase alone
"""

import os
import subprocess
import sys
import tempfile

SCALE = 2  # tesseract reads small interface text better enlarged
# Tesseract wants dark text on a light ground. The red channel, inverted,
# gives that for white text on the brand blue and on the dark page alike;
# the others catch what it misses.
# Page segmentation 3 reads labels inside buttons that 11 (sparse text)
# skips beside the map's dots; 11 reads lone labels 3 merges away.
PASSES = ((["-channel", "R", "-separate", "-negate"], "3"), (["-channel", "R", "-separate", "-negate"], "11"),
          (["-colorspace", "Gray", "-negate"], "11"), (["-colorspace", "Gray"], "3"))


def words(image, look=PASSES[0]):
    look, psm = look
    with tempfile.TemporaryDirectory() as d:
        big = os.path.join(d, "big.png")
        subprocess.run(["convert", image, "-resize", "%d%%" % (SCALE * 100)] + look + [big], check=True)
        # One thread: its thread pool only spins on a busy machine.
        out = subprocess.run(["tesseract", big, "-", "--psm", psm, "tsv"], check=True,
                             capture_output=True, text=True,
                             env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    lines = {}
    for row in out.splitlines()[1:]:
        f = row.split("\t")
        if len(f) < 12 or f[0] != "5" or not f[11].strip():
            continue
        key = (int(f[2]), int(f[3]), int(f[4]))
        box = [int(v) // SCALE for v in f[6:10]]
        lines.setdefault(key, []).append((f[11].strip(), box))
    return [lines[k] for k in sorted(lines)]


def clean(w):
    return w.strip(".,:;!?\"'()[]{}|")


def centre(boxes):
    x0 = min(b[0] for b in boxes)
    y0 = min(b[1] for b in boxes)
    x1 = max(b[0] + b[2] for b in boxes)
    y1 = max(b[1] + b[3] for b in boxes)
    return (x0 + x1) // 2, (y0 + y1) // 2, y1 - y0


# Where the phrase is, best first: lines that are the phrase alone (a
# button's label, maybe after an icon), then the phrase inside a longer
# line, unless `alone`.
# Words match case and all ("Protected" is not in "Not protected").
def find(image, phrase, alone=False):
    want = [clean(w) for w in phrase.split()]
    whole, inside = [], []
    for look in PASSES:
        for line in words(image, look):
            got = [clean(w) for w, _ in line]
            # An icon before a label reads as a sign ("@ Protected").
            bare = [(w, b) for (w, b), g in zip(line, got) if any(ch.isalpha() for ch in g)]
            # Word gaps in a label are sometimes read away ("Signin").
            if "".join(clean(w) for w, _ in bare) == "".join(want):
                whole.append(centre([b for _, b in bare]))
                continue
            for i in range(len(got) - len(want) + 1):
                if not alone and got[i:i + len(want)] == want:
                    inside.append(centre([b for _, b in line[i:i + len(want)]]))
        if whole or inside:
            break
    found = []
    for c in whole + inside:
        if all(abs(c[0] - f[0]) > 8 or abs(c[1] - f[1]) > 8 for f in found):
            found.append(c)
    return found


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "text":
        for look in PASSES[:2]:
            for line in words(sys.argv[2], look):
                print(" ".join(w for w, _ in line))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] in ("find", "alone"):
        found = find(sys.argv[2], sys.argv[3], sys.argv[1] == "alone")
        for x, y, h in found:
            print(x, y, h)
        return 0 if found else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
