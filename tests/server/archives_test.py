"""gzip and zip uploads over HTTP: unpacked within the size limit, their damage told apart
from the file's. The archives are made here with Python's own gzip, zlib and zipfile."""

import gzip
import io
import os
import struct
import zipfile
import zlib

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
README = open(os.path.join(SOURCE_DIR, "README.md"), "rb").read()
LIMIT = 3_000_000


def zipped(*entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


def with_flag_bit(zip_bytes, bit):
    """Sets a general-purpose flag bit in every local and central header (bit 0: encrypted)."""
    data = bytearray(zip_bytes)
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        while at >= 0:
            flags = struct.unpack_from("<H", data, at + offset)[0]
            struct.pack_into("<H", data, at + offset, flags | (1 << bit))
            at = data.find(signature, at + 4)
    return bytes(data)


def with_wrong_crc(zip_bytes):
    data = bytearray(zip_bytes)
    for signature, offset in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        at = data.find(signature)
        struct.pack_into("<I", data, at + offset, struct.unpack_from("<I", data, at + offset)[0] ^ 1)
    return bytes(data)


def gzip_wrong_crc(data):
    packed = bytearray(gzip.compress(data, mtime=0))
    packed[-8] ^= 1  # the CRC-32 of the trailer
    return bytes(packed)


def igc_of_size(size):
    """An IGC-shaped file of exactly `size` bytes: an A record, then L records."""
    head = b"AKZM001\r\n"
    line = b"L" + b"x" * 98 + b"\r\n"
    body = line * ((size - len(head)) // len(line) + 1)
    return (head + body)[:size]


CASES = [
    # name, upload file name, bytes, expected status
    ("gzip", "f.igc.gz", gzip.compress(EXAMPLE), "IGC_PASSED"),
    ("zip, deflated", "f.zip", zipped(("f.igc", EXAMPLE)), "IGC_PASSED"),
    ("zip, stored", "f.zip", zipped(("f.igc", EXAMPLE), method=zipfile.ZIP_STORED), "IGC_PASSED"),
    ("zip, first entry taken", "f.zip", zipped(("f.igc", EXAMPLE), ("r.md", README)), "IGC_PASSED"),
    ("zip, first entry not IGC", "f.zip", zipped(("r.md", README), ("f.igc", EXAMPLE)), "ERR_FORMAT"),
    ("gzip of a text", "r.gz", gzip.compress(README), "ERR_FORMAT"),
    ("gzip in gzip", "f.gz.gz", gzip.compress(gzip.compress(EXAMPLE)), "ERR_FORMAT"),
    ("zip in zip", "f.zip", zipped(("inner.zip", zipped(("f.igc", EXAMPLE)))), "ERR_FORMAT"),
    ("gzip in zip", "f.zip", zipped(("f.igc.gz", gzip.compress(EXAMPLE))), "ERR_FORMAT"),
    ("gzip cut short", "f.gz", gzip.compress(EXAMPLE)[:-100], "ERR_FORMAT_GZIP"),
    ("gzip, wrong CRC", "f.gz", gzip_wrong_crc(EXAMPLE), "ERR_FORMAT_GZIP"),
    ("gzip, damaged deflate data", "f.gz", gzip.compress(EXAMPLE)[:20] + b"\xff" * 64 + gzip.compress(EXAMPLE)[84:],
     "ERR_FORMAT_GZIP"),
    ("gzip magic only", "f.gz", b"\x1f\x8b\x08", "ERR_FORMAT_GZIP"),
    ("zip cut short", "f.zip", zipped(("f.igc", EXAMPLE))[:200], "ERR_FORMAT_ZIP"),
    ("zip, wrong CRC", "f.zip", with_wrong_crc(zipped(("f.igc", EXAMPLE))), "ERR_FORMAT_ZIP"),
    ("zip, encrypted", "f.zip", with_flag_bit(zipped(("f.igc", EXAMPLE)), 0), "ERR_FORMAT_ZIP"),
    ("zip magic only", "f.zip", b"PK\x03\x04", "ERR_FORMAT_ZIP"),
    # Unpacked sizes: the limit holds for the content, whatever the archive's size.
    ("gzip, limit exactly", "f.gz", gzip.compress(igc_of_size(LIMIT)), "IGC_FAILED"),
    ("gzip, one byte over", "f.gz", gzip.compress(igc_of_size(LIMIT + 1)), "ERR_SIZE"),
    ("zip, one byte over", "f.zip", zipped(("f.igc", igc_of_size(LIMIT + 1))), "ERR_SIZE"),
    ("gzip bomb", "bomb.gz", gzip.compress(b"AKZM001\r\n" + bytes(200_000_000), 9), "ERR_SIZE"),
    ("zip bomb", "bomb.zip", zipped(("f.igc", b"AKZM001\r\n" + bytes(200_000_000))), "ERR_SIZE"),
]


def main():
    failures = []
    with Server() as server, requests.Session() as session:
        for name, file_name, data, expected in CASES:
            response = session.post(server.url + "/api/vali/json", files={"igcfile": (file_name, data)})
            status = response.json().get("status")
            if response.status_code != 200 or status != expected:
                fail(failures, f"{name} ({len(data)} bytes): {response.status_code} {status}, expected {expected}")
        # Bombs leave no trace in the server's memory: it answers the next upload as before.
        response = session.post(server.url + "/api/vali/json", files={"igcfile": ("f.igc", EXAMPLE)})
        if response.json().get("status") != "IGC_PASSED":
            fail(failures, f"after the bombs: {response.text}")
    finish(failures, len(CASES) + 1)


main()
