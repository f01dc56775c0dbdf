#!/usr/bin/env python3
"""Records a window as PNG frames, one every INTERVAL milliseconds, until
SIGTERM or SIGINT. One process keeps its X connection, so a frame costs a
copy of the window's pixels rather than the start of a program (import
takes a tenth of a second or more to start on a busy machine, which is
what the frames' spacing was). Each frame is named by the milliseconds
since the epoch at which its pixels had been read: the window showed it by
then.

  frames.py WINDOW DIR [INTERVAL]     WINDOW as xdotool prints it; INTERVAL
                                      in milliseconds, 40 by default
"""

import ctypes
import ctypes.util
import os
import signal
import struct
import sys
import time
import zlib


class WindowAttributes(ctypes.Structure):
    # Only the leading fields are read; the rest is room for the whole record.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("rest", ctypes.c_byte * 256)]


class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


ZPIXMAP = 2
LSB_FIRST = 0


def png(path, width, height, rgb):
    stride = width * 3
    raw = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path + ".part", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
    os.replace(path + ".part", path)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    window, folder = int(sys.argv[1], 0), sys.argv[2]
    interval = (int(sys.argv[3]) if len(sys.argv) == 4 else 40) / 1000
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
    x11.XGetImage.restype = ctypes.POINTER(Image)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    # A window that goes away or changes size between two calls is an X
    # error; the default handler would end the process.
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x11.XSetErrorHandler(handler)
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("frames.py: cannot open the display")
    os.makedirs(folder, exist_ok=True)
    stop = []
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: stop.append(True))
    while not stop:
        began = time.monotonic()
        attrs = WindowAttributes()
        if x11.XGetWindowAttributes(display, window, ctypes.byref(attrs)):
            image = x11.XGetImage(display, window, 0, 0, attrs.width, attrs.height, 0xFFFFFFFF, ZPIXMAP)
            at = time.time_ns() // 1000000
            if image:
                im = image.contents
                if im.bits_per_pixel == 32 and im.byte_order == LSB_FIRST:
                    data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
                    if im.bytes_per_line != im.width * 4:
                        data = b"".join(data[y * im.bytes_per_line:y * im.bytes_per_line + im.width * 4]
                                        for y in range(im.height))
                    # Blue, green, red and a pad byte a pixel, as a 24-bit
                    # visual keeps them; PNG wants red, green, blue.
                    rgb = bytearray(im.width * im.height * 3)
                    rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
                    png(os.path.join(folder, "%d.png" % at), im.width, im.height, bytes(rgb))
                im.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        time.sleep(max(0.0, interval - (time.monotonic() - began)))


if __name__ == "__main__":
    main()
