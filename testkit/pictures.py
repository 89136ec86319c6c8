"""Picture files made in memory, for the programs to read: a picture encoded
by PIL, and a PNG whose header claims a size its data does not have."""
import io
import struct
import zlib

from PIL import Image


def encoded(picture, fmt="JPEG", **options):
    """The bytes of PICTURE (a PIL image, or an array of pixels) saved as FMT
    with PIL's OPTIONS (quality=... and the like)."""
    if not isinstance(picture, Image.Image):
        picture = Image.fromarray(picture)
    buffer = io.BytesIO()
    picture.save(buffer, fmt, **options)
    return buffer.getvalue()


def png_chunk(kind, body):
    """A PNG chunk with its length and CRC."""
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_claiming(width, height):
    """A well-formed PNG (correct CRCs) whose header claims WIDTH x HEIGHT RGB
    pixels, with a few short rows of image data: a decoder that checks the
    size refuses it up front, one that does not runs out of data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    row = b"\0" + b"\x80" * 3 * min(width, 64)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(row * 4)) + png_chunk(b"IEND", b""))
