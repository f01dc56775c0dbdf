#!/usr/bin/env python3
"""Builds the world map's land grid (land.bin) from the GSHHG coastlines that
Debian's gmt-gshhg-low package ships, through GMT's own land mask.

The grid: 1-degree cells from 90 N and 180 W, 360 columns by 180 rows, one bit
per cell (set for land), row-major from the north-west corner, bit i of the
grid at bit (i mod 8) of byte i div 8. A cell is land when its centre is on
land at GSHHG's crude resolution.

    tools/land-grid/make_land_grid.py OUTPUT
"""
import os
import struct
import subprocess
import sys
import tempfile

CELL = 1.0
COLUMNS, ROWS = 360, 180
NORTH, WEST = 90.0, -180.0


def land_cells():
    with tempfile.TemporaryDirectory() as tmp:
        grid = os.path.join(tmp, "land.nc")
        subprocess.run(["gmt", "grdlandmask", "-R-180/180/-90/90", f"-I{CELL}", "-r", "-Dc",
                        "-N0/1", f"-G{grid}"], check=True, cwd=tmp)
        # Top row first, west to east, one signed byte per cell.
        raw = subprocess.run(["gmt", "grd2xyz", grid, "-ZTLc"], check=True, cwd=tmp,
                             stdout=subprocess.PIPE).stdout
    if len(raw) != COLUMNS * ROWS:
        sys.exit(f"unexpected grid size {len(raw)}")
    return raw


def encode(cells):
    bits = bytearray((len(cells) + 7) // 8)
    for i, v in enumerate(cells):
        if v:
            bits[i // 8] |= 1 << (i % 8)
    header = b"TLM1" + struct.pack("<HHhhH", COLUMNS, ROWS, int(NORTH * 10), int(WEST * 10), int(CELL * 100))
    return header + bytes(bits)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = encode(land_cells())
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, sys.argv[1])


if __name__ == "__main__":
    main()
