#!/usr/bin/env python3
"""Writes the seed inputs of the popup notifier's fuzzing targets into
tests/fuzz/corpus/{glf_load,tga_load,picture_value}/. Run again after editing.
The picture seeds need ImageMagick's convert and gdk-pixbuf-pixdata."""
import os
import struct
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def glf(width, height, first, last, texels=None):
    out = struct.pack("<6i", 0, width, height, first, last, 0)
    for c in range(first, last + 1):
        dx = 2.0 if c == ord("w") else 1.0
        out += struct.pack("<6f", dx, 2.4, 0.1, 0.2, 0.3, 0.4)
    if texels is None:
        texels = bytes((i * 37) & 0xFF for i in range(width * height * 2))
    return out + texels


# Control byte: bit 0 soft edges, bits 1-3 fade + 1.
write("glf_load", "printable_soft_fade6", bytes([1 | (7 << 1)]) + glf(4, 4, 32, 126))
write("glf_load", "printable_hard", bytes([0 | (2 << 1)]) + glf(3, 5, 32, 126))
write("glf_load", "letters_only", bytes([1 | (2 << 1)]) + glf(2, 2, 65, 122))
write("glf_load", "one_char_fade0", bytes([1]) + glf(1, 1, 32, 32))
write("glf_load", "reversed_range", bytes([1]) + glf(1, 1, 40, 32)[:24])
write("glf_load", "cut_texels", bytes([1]) + glf(8, 8, 32, 40)[:-3])


def tga(width, height, depth, pixels=None, header=None):
    h = header or bytes([0, 0, 2] + [0] * 9)
    out = h + struct.pack("<HHBB", width, height, depth, 0)
    n = width * height * depth // 8
    return out + (pixels if pixels is not None else bytes((i * 11) & 0xFF for i in range(n)))


write("tga_load", "rgb_3x2", tga(3, 2, 24))
write("tga_load", "rgba_2x2", tga(2, 2, 32))
write("tga_load", "bits16", tga(2, 2, 16))
write("tga_load", "rle", tga(2, 2, 24, header=bytes([0, 0, 10] + [0] * 9)))
write("tga_load", "image_id", tga(2, 2, 24, header=bytes([4, 0, 2] + [0] * 9)))
write("tga_load", "short_pixels", tga(4, 4, 24)[:-5])
write("tga_load", "huge_claim", tga(65535, 65535, 32, pixels=b"\0" * 16))

# Pictures: first byte 0 = inline GdkPixdata, 1 = JPEG, other = the value.
with tempfile.TemporaryDirectory() as tmp:
    png = os.path.join(tmp, "p.png")
    jpg = os.path.join(tmp, "p.jpg")
    pixdata = os.path.join(tmp, "p.pixdata")
    subprocess.run(["convert", "-size", "8x6", "gradient:red-blue", png], check=True)
    subprocess.run(["convert", png, "-quality", "60", jpg], check=True)
    subprocess.run(["gdk-pixbuf-pixdata", png, pixdata], check=True)
    jpeg_bytes = open(jpg, "rb").read()
    pixdata_bytes = open(pixdata, "rb").read()
    write("picture_value", "inline_8x6", b"\0" + pixdata_bytes)
    write("picture_value", "jpeg_8x6", b"\1" + jpeg_bytes)
    write("picture_value", "jpeg_cut", b"\1" + jpeg_bytes[: len(jpeg_bytes) // 2])
    write("picture_value", "value_not_base64", b"\2" + b"1|not*base64")
    write("picture_value", "value_kind_00", b"\2" + b"00|" + __import__("base64").b64encode(pixdata_bytes))
    write("picture_value", "value_file_name", b"\2" + b"members/alice.jpg")
