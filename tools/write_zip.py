#!/usr/bin/env python3
"""Writes a zip archive that depends only on the files' names and contents.

Members are stored in name order with the time given (seconds since 1970, UTC; the zip format
keeps local time to two seconds), Unix modes 0755 for folders and executables and 0644 for
other files, and no owner, access time or other extra field.

Usage: tools/write_zip.py ARCHIVE FOLDER SECONDS
Every file and folder below FOLDER goes in, named from FOLDER's parent.
"""
import os
import sys
import time
import zipfile


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    archive, folder, seconds = sys.argv[1], os.path.normpath(sys.argv[2]), int(sys.argv[3])
    # The zip format cannot hold times before 1980.
    date_time = time.gmtime(max(seconds, 315532800))[:6]
    parent = os.path.dirname(folder)

    paths = [folder]
    for root, dirs, files in os.walk(folder):
        paths += [os.path.join(root, name) for name in dirs + files]
    names = sorted(os.path.relpath(path, parent).replace(os.sep, "/") for path in paths)

    with zipfile.ZipFile(archive, "w") as output:
        for name in names:
            path = os.path.join(parent, name)
            is_folder = os.path.isdir(path)
            info = zipfile.ZipInfo(name + "/" if is_folder else name, date_time)
            info.create_system = 3  # Unix, so that the mode below is honoured
            if is_folder:
                info.external_attr = (0o40755 << 16) | 0x10
                output.writestr(info, b"")
                continue
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                output.writestr(info, source.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
