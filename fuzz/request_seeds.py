#!/usr/bin/env python3
"""Writes request_fuzzer seeds made from the server fuzzer's inputs: each file of the given
folders (an options byte, then the uploaded file, as server_fuzzer reads them) becomes a
multipart upload of that file, with the fields its options byte asks for, sent whole or in
chunks.

Usage: fuzz/request_seeds.py OUTPUT_FOLDER INPUT_FOLDER...
"""
import hashlib
import os
import sys


def part(name, value, file_name=None):
    disposition = f'form-data; name="{name}"'
    if file_name is not None:
        disposition += f'; filename="{file_name}"'
    return b"--rizuzov-seed\r\nContent-Disposition: " + disposition.encode() + b"\r\n\r\n" + value + b"\r\n"


def seed(data):
    options, file = data[0], data[1:]
    body = part("igcfile", file, "flight.igc")
    if options & 2:
        body += part("out", b"vali")
    if options & 4:
        body += part("md5", hashlib.md5(file).hexdigest().encode())
    if options & 8:
        body += part("ref", file[:16])
    body += b"--rizuzov-seed--\r\n"
    # Endpoint and chunking from the same byte: explain when bit 0 says so, chunked when bit 4.
    request_options = (options & 1) | (4 if options & 16 else 0) | (options & 0xE0)
    return bytes([request_options]) + b"multipart/form-data; boundary=rizuzov-seed\n" + body


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for folder in sys.argv[2:]:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if data:
                request = seed(data)
                with open(os.path.join(out, hashlib.sha1(request).hexdigest()), "wb") as f:
                    f.write(request)


main()
