"""gzip and zip uploads over HTTP: unpacked within the size limit, their damage told apart
from the file's, and a zip taken only when every reader would read the same flight from it. The
archives are made here with Python's own gzip, zlib and zipfile, the hostile ones by byte
surgery on what zipfile writes; where it matters, zipfile itself shows the other reading."""

import gzip
import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

import requests

from server_harness import SOURCE_DIR, Server, fail, finish

EXAMPLE = open(os.path.join(SOURCE_DIR, "examples", "xctrack-2020-09-04.igc"), "rb").read()
FORGED = open(os.path.join(SOURCE_DIR, "examples", "doctored-xctrack-2020-09-04.igc"), "rb").read()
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


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in: it then writes data descriptors (flag bit 3)."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def zipped_streaming(*entries):
    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            with archive.open(name, "w") as entry:
                entry.write(data)
    data = bytes(out.data)
    assert struct.unpack_from("<H", data, 6)[0] & 8, "zipfile wrote no data descriptor"
    return data


def zip64_sized(name, data):
    """An entry whose local header gives its sizes in a zip64 extra field, the fields 0xFFFFFFFF."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open(name, "w", force_zip64=True) as entry:
            entry.write(data)
    data = bytearray(buffer.getvalue())
    struct.pack_into("<II", data, 18, 0xFFFFFFFF, 0xFFFFFFFF)  # some versions write the sizes too
    return bytes(data)


def zip64_ended(name, data):
    """zipfile's zip64 end records, which it writes past 65,535 entries."""
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP_FILECOUNT_LIMIT = 0
    try:
        data = zipped((name, data))
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    assert b"PK\x06\x06" in data
    return data


def parts(zip_bytes):
    """The zip cut into its local entries, central records and end record (no comment)."""
    end = zip_bytes.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", zip_bytes, end + 10)
    records, at = [], offset
    for _ in range(count):
        n, m, k = struct.unpack_from("<HHH", zip_bytes, at + 28)
        records.append(bytearray(zip_bytes[at:at + 46 + n + m + k]))
        at += 46 + n + m + k
    starts = [struct.unpack_from("<I", r, 42)[0] for r in records] + [offset]
    locals_ = [bytearray(zip_bytes[starts[i]:starts[i + 1]]) for i in range(count)]
    return locals_, records, bytearray(zip_bytes[end:end + 22])


def joined(locals_, records, end, listed=None, comment=b""):
    """Locals in the order given, then the records of `listed` (indexes into `locals_`, in
    that order; all by default) pointing at them, then the end record."""
    listed = range(len(locals_)) if listed is None else listed
    offsets, at = [], 0
    for local in locals_:
        offsets.append(at)
        at += len(local)
    directory = b""
    for i in listed:
        record = bytearray(records[i])
        struct.pack_into("<I", record, 42, offsets[i])
        directory += record
    end = bytearray(end)
    struct.pack_into("<HHIIH", end, 8, len(listed), len(listed), len(directory), at, len(comment))
    return b"".join(locals_) + directory + bytes(end) + comment


def reordered_directory(zip_bytes):
    """The central directory lists the two entries the other way round."""
    locals_, records, end = parts(zip_bytes)
    return joined(locals_, records, end, listed=[1, 0])


def unlisted_first(zip_bytes):
    """The first local entry is not in the central directory."""
    locals_, records, end = parts(zip_bytes)
    return joined(locals_, records, end, listed=[1])


def unlisted_last(zip_bytes):
    locals_, records, end = parts(zip_bytes)
    return joined(locals_, records, end, listed=[0])


def patched_local(zip_bytes, offset, value, fmt="<I"):
    """A field of the first local header changed, the directory's left as it was."""
    data = bytearray(zip_bytes)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def emptied_first(zip_bytes):
    """The first entry said to be empty in both headers, its data left in place."""
    locals_, records, end = parts(zip_bytes)
    struct.pack_into("<I", locals_[0], 22, 0)
    struct.pack_into("<I", records[0], 24, 0)
    return joined(locals_, records, end)


def emptied_zero_crc(zip_bytes):
    """The first entry said to be empty, with the CRC of nothing, in both headers: its packed
    bytes left in place."""
    locals_, records, end = parts(zip_bytes)
    for header, crc_at, size_at in ((locals_[0], 14, 22), (records[0], 16, 24)):
        struct.pack_into("<I", header, crc_at, 0)
        struct.pack_into("<I", header, size_at, 0)
    return joined(locals_, records, end)


def size_said(zip_bytes, delta):
    """The last entry's size, in both headers, `delta` off the data's (its CRC still right)."""
    locals_, records, end = parts(zip_bytes)
    for header, at in ((locals_[-1], 22), (records[-1], 24)):
        struct.pack_into("<I", header, at, struct.unpack_from("<I", header, at)[0] + delta)
    return joined(locals_, records, end)


def wrong_descriptor(zip_bytes):
    data = bytearray(zip_bytes)
    at = data.index(b"PK\x07\x08") + 4
    data[at] ^= 1
    return bytes(data)


FAKE_END = b"PK\x05\x06" + bytes(18)


def with_comment(zip_bytes, comment):
    locals_, records, end = parts(zip_bytes)
    return joined(locals_, records, end, comment=comment)


def first_in_zipfile(zip_bytes):
    """What zipfile reads as the archive's first entry."""
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        return archive.read(archive.infolist()[0])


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


def end_record_before_end(distance):
    """A zip end record whose signature starts `distance` bytes before the end of the data."""
    comment = b"L" * (distance - 22)
    return b"PK\x05\x06" + bytes(16) + struct.pack("<H", min(len(comment), 0xFFFF)) + comment


def stored_local(name, data):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, zlib.crc32(data), len(data), len(data),
                       len(name), 0) + name + data


def stored_record(name, data, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, zlib.crc32(data), len(data), len(data),
                       len(name), 0, 0, 0, 0, 0, offset) + name


def end_record(count, size, offset, comment_length=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, comment_length)


def two_end_records(flight, hidden):
    """Two end records that each end the data. The last, without a comment, names a directory
    of `flight` and a __MACOSX/ file after it; the first, whose comment is that directory and
    that record, names a directory inside the __MACOSX/ file's data, of `hidden`. Returns the
    archive and where the first end record begins."""
    macosx = b"__MACOSX/._f.igc"
    first = stored_local(b"f.igc", flight)
    base = len(first) + 30 + len(macosx)  # where the __MACOSX/ file's data begins
    hidden_local = stored_local(b"f.igc", hidden)
    hidden_directory = stored_record(b"f.igc", hidden, base)
    directory_length = 2 * 46 + len(b"f.igc") + len(macosx)
    data = hidden_local + hidden_directory + end_record(1, len(hidden_directory), base + len(hidden_local),
                                                       directory_length + 22)
    second = stored_local(macosx, data)
    directory = stored_record(b"f.igc", flight, 0) + stored_record(macosx, data, len(first))
    assert len(directory) == directory_length
    return first + second + directory + end_record(2, len(directory), len(first) + len(second)), base + len(data) - 22


def first_end_record_read(zip_bytes, at):
    """The archive as a reader that stops at the end record at `at` reads it."""
    cut = bytearray(zip_bytes[:at + 22])
    struct.pack_into("<H", cut, at + 20, 0)
    return bytes(cut)


def patched_at(zip_bytes, signature, offset, value, fmt="<H"):
    """A field of the first record of `signature` (the last one for the end record) changed."""
    data = bytearray(zip_bytes)
    at = data.rindex(signature) if signature == b"PK\x05\x06" else data.index(signature)
    struct.pack_into(fmt, data, at + offset, value)
    return bytes(data)


def directory_size_short(zip_bytes):
    size = struct.unpack_from("<I", zip_bytes, zip_bytes.rindex(b"PK\x05\x06") + 12)[0]
    return patched_at(zip_bytes, b"PK\x05\x06", 12, size - 1, "<I")


def shorter_local_name(zip_bytes):
    """The local header names the file "f.ig", an empty extra field after it; the directory
    still names it "f.igc"."""
    locals_, records, end = parts(zip_bytes)
    local = locals_[0]
    n, m = struct.unpack_from("<HH", local, 26)
    locals_[0] = (local[:26] + struct.pack("<HH", n - 1, m + 4) + local[30:30 + n - 1] + local[30 + n:30 + n + m] +
                  b"\xfe\xca\x00\x00" + local[30 + n + m:])
    return joined(locals_, records, end)


def descriptor_flag_local_only(zip_bytes):
    flags = struct.unpack_from("<H", zip_bytes, zip_bytes.index(b"PK\x01\x02") + 8)[0]
    return patched_at(zip_bytes, b"PK\x01\x02", 8, flags & ~8)


def local_sizes_zeroed(zip_bytes):
    """CRC and sizes 0 in the local header, as with a data descriptor, but with none."""
    for offset in (14, 18, 22):
        zip_bytes = patched_local(zip_bytes, offset, 0)
    return zip_bytes


def descriptor_size_wrong(zip_bytes):
    data = bytearray(zip_bytes)
    at = data.index(b"PK\x07\x08") + 12
    struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 1)
    return bytes(data)


def descriptor_unsigned(zip_bytes):
    """The data descriptor without its optional signature."""
    locals_, records, end = parts(zip_bytes)
    assert locals_[0][-16:-12] == b"PK\x07\x08"
    locals_[0] = locals_[0][:-16] + locals_[0][-12:]
    return joined(locals_, records, end)


def packed_size_in_both(zip_bytes, size):
    return patched_at(patched_local(zip_bytes, 18, size), b"PK\x01\x02", 20, size, "<I")


def empty_with_crc(zip_bytes):
    """The first entry empty, its CRC that of something."""
    return patched_at(patched_local(zip_bytes, 14, 1), b"PK\x01\x02", 16, 1, "<I")


def locator_in_comment(zip_bytes):
    """The last directory record's comment ends in a zip64 end of central directory locator,
    just before the end record, where zip64 readers look for one."""
    locals_, records, end = parts(zip_bytes)
    locator = struct.pack("<IIQI", 0x07064B50, 0, 0, 1)
    struct.pack_into("<H", records[-1], 32, len(locator))
    records[-1] += locator
    return joined(locals_, records, end)


def extra(field_id, body):
    return struct.pack("<HH", field_id, len(body)) + body


def unicode_path(raw_name, name):
    """Info-ZIP's Unicode Path field: version 1, the CRC-32 of the header's name, the name."""
    return extra(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(raw_name)) + name)


def built(entries, descriptor=False):
    """A stored zip of (name, data, local extra, central extra) entries, back to back; with
    `descriptor`, each entry's CRC and sizes in a signed data descriptor after its data."""
    locals_, directory = b"", b""
    for name, data, local_extra, central_extra in entries:
        crc, flags = zlib.crc32(data), 8 if descriptor else 0
        known = (0, 0, 0) if descriptor else (crc, len(data), len(data))
        offset = len(locals_)
        locals_ += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0, *known, len(name),
                               len(local_extra)) + name + local_extra + data
        if descriptor:
            locals_ += struct.pack("<IIII", 0x08074B50, crc, len(data), len(data))
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x314, 20, flags, 0, 0, 0, crc, len(data),
                                 len(data), len(name), len(central_extra), 0, 0, 0, 0, offset) + name + central_extra
    return locals_ + directory + end_record(len(entries), len(directory), len(locals_))


UT_LOCAL = extra(0x5455, b"\x03" + struct.pack("<II", 1599242400, 1599242400))  # times modified, accessed
UT_CENTRAL = extra(0x5455, b"\x03" + struct.pack("<I", 1599242400))
UX = extra(0x7875, b"\x01\x04" + struct.pack("<I", 501) + b"\x04" + struct.pack("<I", 20))  # uid, gid
NTFS = extra(0x000A, bytes(4) + struct.pack("<HH", 1, 24) + struct.pack("<QQQ", 132433956000000000, 0, 0))
# macOS Archive Utility (ditto): extended timestamps and Unix owners, data descriptors, and the
# resource file in AppleDouble form under __MACOSX/ after the flight.
ARCHIVE_UTILITY = built([(b"flight.igc", EXAMPLE, UT_LOCAL + UX, UT_CENTRAL + UX),
                         (b"__MACOSX/", b"", UT_LOCAL + UX, UT_CENTRAL + UX),
                         (b"__MACOSX/._flight.igc", b"\x00\x05\x16\x07\x00\x02\x00\x00" + bytes(74), UT_LOCAL + UX,
                          UT_CENTRAL + UX)], descriptor=True)
# Windows Explorer: NTFS times (modified, accessed, created in 100 ns since 1601).
EXPLORER = built([(b"flight.igc", EXAMPLE, b"", NTFS)])
# Each entry named in its Unicode Path field as the other's header names it: unzip, bsdtar
# and 7-Zip write the forged flight as flight.igc, and the genuine one under __MACOSX/.
SWAPPED_NAMES = built([
    (b"flight.igc", EXAMPLE, unicode_path(b"flight.igc", b"__MACOSX/._flight.igc"),
     unicode_path(b"flight.igc", b"__MACOSX/._flight.igc")),
    (b"__MACOSX/._x", FORGED, unicode_path(b"__MACOSX/._x", b"flight.igc"), unicode_path(b"__MACOSX/._x", b"flight.igc"))])
ARCHIVERS = os.path.join(SOURCE_DIR, "tests", "data", "archivers")

GZIPPED = gzip.compress(EXAMPLE, mtime=0)
TWO_MEMBERS = gzip.compress(EXAMPLE[:1000], mtime=0) + gzip.compress(EXAMPLE[1000:], mtime=0)
ZIPPED = zipped(("f.igc", EXAMPLE))
TWO_ENDS, TWO_ENDS_FIRST = two_end_records(EXAMPLE, FORGED)
APPENDED = EXAMPLE + zipped(("f.igc", FORGED))
# A zip of the forged flight with the longest comment and one byte more after it: its end
# record 65,558 bytes from the end, one further than a reader that checks the comment's
# length looks, where zipfile still finds it.
FAR_APPENDED = EXAMPLE + with_comment(zipped(("f.igc", FORGED)), b"c" * 65535) + b"x"
# No directory at all: 7-Zip reads the flight from a lone local entry.
LONE_ENTRY = EXAMPLE + stored_local(b"f.igc", FORGED)
ZIP_SIGNATURES = [b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06", b"PK\x07\x08", b"PK\x06\x06", b"PK\x06\x07"]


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
    # One file, whatever directories, empty files and macOS resource files after it come along.
    ("zip, folders, empty files, __MACOSX after", "f.zip",
     zipped(("flights/", b""), ("flights/empty.txt", b""), ("flights/f.igc", EXAMPLE), ("__MACOSX/", b""),
            ("__MACOSX/flights/._f.igc", b"\x00\x05\x16\x07" + bytes(60))), "IGC_PASSED"),
    ("zip, data descriptors", "f.zip", zipped_streaming(("f.igc", EXAMPLE)), "IGC_PASSED"),
    ("zip, 63 folders and the flight", "f.zip", zipped(*[(f"d{i}/", b"") for i in range(63)], ("f.igc", EXAMPLE)),
     "IGC_PASSED"),
    # More than one reading: refused, with the reason.
    ("zip, two files", "f.zip", zipped(("f.igc", EXAMPLE), ("r.md", README)), "ERR_FORMAT_ZIP"),
    ("zip, two files, text first", "f.zip", zipped(("r.md", README), ("f.igc", EXAMPLE)), "ERR_FORMAT_ZIP"),
    ("zip, two flights", "f.zip", zipped(("a.igc", EXAMPLE), ("b.igc", FORGED)), "ERR_FORMAT_ZIP"),
    ("zip, __MACOSX file first", "f.zip", zipped(("__MACOSX/f.igc", FORGED), ("f.igc", EXAMPLE)), "ERR_FORMAT_ZIP"),
    ("zip, a __MACOSX-named file after, not in the folder", "f.zip",
     zipped(("f.igc", EXAMPLE), ("__MACOSXf.igc", FORGED)), "ERR_FORMAT_ZIP"),
    ("zip, directory holds more records than the end record counts", "f.zip",
     patched_at(patched_at(zipped(("f.igc", EXAMPLE), ("g.igc", FORGED)), b"PK\x05\x06", 8, 1), b"PK\x05\x06", 10, 1),
     "ERR_FORMAT_ZIP"),
    ("zip, directory listed the other way round", "f.zip",
     reordered_directory(zipped(("g.igc", EXAMPLE), ("f.igc", FORGED))), "ERR_FORMAT_ZIP"),
    ("zip, unlisted local entry first", "f.zip", unlisted_first(zipped(("f.igc", FORGED), ("g.igc", EXAMPLE))),
     "ERR_FORMAT_ZIP"),
    ("zip, unlisted local entry last", "f.zip", unlisted_last(zipped(("g.igc", EXAMPLE), ("f.igc", FORGED))),
     "ERR_FORMAT_ZIP"),
    ("zip, local name differs", "f.zip", patched_local(zipped(("f.igc", EXAMPLE)), 30, ord("g"), "<B"),
     "ERR_FORMAT_ZIP"),
    ("zip, local size differs", "f.zip", patched_local(zipped(("f.igc", EXAMPLE)), 22, 5), "ERR_FORMAT_ZIP"),
    ("zip, local method differs", "f.zip", patched_local(zipped(("f.igc", EXAMPLE), method=zipfile.ZIP_STORED), 8, 8,
                                                         "<H"), "ERR_FORMAT_ZIP"),
    ("zip, data descriptor differs", "f.zip", wrong_descriptor(zipped_streaming(("f.igc", EXAMPLE))),
     "ERR_FORMAT_ZIP"),
    ("zip, directory entry with data", "f.zip", zipped(("d/", EXAMPLE)), "ERR_FORMAT_ZIP"),
    ("zip, empty entry with data", "f.zip",
     emptied_first(zipped(("e.igc", FORGED), ("f.igc", EXAMPLE), method=zipfile.ZIP_STORED)), "ERR_FORMAT_ZIP"),
    # An empty entry may hold deflate's empty block (two bytes, as Python and Info-ZIP write it),
    # never a byte more: a reader that ignores the size would find data there.
    ("zip, empty entry as deflate's empty block", "f.zip", zipped(("e.txt", b""), ("f.igc", EXAMPLE)), "IGC_PASSED"),
    ("zip, empty entry of three packed bytes", "f.zip",
     emptied_zero_crc(zipped(("e.txt", b"abc"), ("f.igc", EXAMPLE), method=zipfile.ZIP_STORED)), "ERR_FORMAT_ZIP"),
    # The flight's size said a byte short or long of what its data unpacks to, the CRC right.
    ("zip, size a byte short", "f.zip", size_said(ZIPPED, -1), "ERR_FORMAT_ZIP"),
    ("zip, size a byte long", "f.zip", size_said(ZIPPED, 1), "ERR_FORMAT_ZIP"),
    ("zip, stored size a byte short", "f.zip", size_said(zipped(("f.igc", EXAMPLE), method=zipfile.ZIP_STORED), -1),
     "ERR_FORMAT_ZIP"),
    ("zip, bytes after the end record", "f.zip", zipped(("f.igc", EXAMPLE)) + b"x", "ERR_FORMAT_ZIP"),
    ("zip, end record in the comment", "f.zip", with_comment(zipped(("f.igc", EXAMPLE)), FAKE_END),
     "ERR_FORMAT_ZIP"),
    ("zip, comment", "f.zip", with_comment(zipped(("f.igc", EXAMPLE)), b"made by hand"), "IGC_PASSED"),
    ("zip, zip64 local sizes", "f.zip", zip64_sized("f.igc", EXAMPLE), "ERR_FORMAT_ZIP"),
    ("zip, zip64 end records", "f.zip", zip64_ended("f.igc", EXAMPLE), "ERR_FORMAT_ZIP"),
    ("zip, 64 folders and the flight", "f.zip", zipped(*[(f"d{i}/", b"") for i in range(64)], ("f.igc", EXAMPLE)),
     "ERR_FORMAT_ZIP"),
    ("zip, no file", "f.zip", zipped(("d/", b""), ("e", b"")), "ERR_FORMAT_ZIP"),
    ("zip, two end records, each ending the data", "f.zip", TWO_ENDS, "ERR_FORMAT_ZIP"),
    ("zip, end record counts no entry on its disk", "f.zip", patched_at(ZIPPED, b"PK\x05\x06", 8, 0), "ERR_FORMAT_ZIP"),
    ("zip, end record on disk 1", "f.zip", patched_at(ZIPPED, b"PK\x05\x06", 4, 1), "ERR_FORMAT_ZIP"),
    ("zip, directory on disk 1", "f.zip", patched_at(ZIPPED, b"PK\x05\x06", 6, 1), "ERR_FORMAT_ZIP"),
    ("zip, file on disk 1", "f.zip", patched_at(ZIPPED, b"PK\x01\x02", 34, 1), "ERR_FORMAT_ZIP"),
    ("zip, directory size a byte short", "f.zip", directory_size_short(ZIPPED), "ERR_FORMAT_ZIP"),
    ("zip, local name shorter", "f.zip", shorter_local_name(ZIPPED), "ERR_FORMAT_ZIP"),
    ("zip, data descriptor flag only in the local header", "f.zip",
     descriptor_flag_local_only(zipped_streaming(("f.igc", EXAMPLE))), "ERR_FORMAT_ZIP"),
    ("zip, local CRC and sizes 0 without a data descriptor", "f.zip",
     local_sizes_zeroed(zipped(("f.igc", EXAMPLE), method=zipfile.ZIP_STORED)), "ERR_FORMAT_ZIP"),
    ("zip, data descriptor's size differs", "f.zip", descriptor_size_wrong(zipped_streaming(("f.igc", EXAMPLE))),
     "ERR_FORMAT_ZIP"),
    ("zip, data descriptor without its signature", "f.zip", descriptor_unsigned(zipped_streaming(("f.igc", EXAMPLE))),
     "IGC_PASSED"),
    ("zip, empty entry with a CRC", "f.zip",
     empty_with_crc(zipped(("e.txt", b""), ("f.igc", EXAMPLE), method=zipfile.ZIP_STORED)), "ERR_FORMAT_ZIP"),
    ("zip, strong encryption flag", "f.zip", with_flag_bit(ZIPPED, 6), "ERR_FORMAT_ZIP"),
    ("zip, zip64 locator before the end record", "f.zip", locator_in_comment(ZIPPED), "ERR_FORMAT_ZIP"),
    ("zip, zip64 sizes in both headers", "f.zip", packed_size_in_both(ZIPPED, 0xFFFFFFFF), "ERR_FORMAT_ZIP"),
    ("zip, packed size past the data in both headers", "f.zip", packed_size_in_both(ZIPPED, len(ZIPPED)),
     "ERR_FORMAT_ZIP"),
    # Extra fields: the harmless ones every common archiver writes, as they write them, and
    # none other; a Unicode Path field only when it names the entry as its header does.
    *[(f"zip from {name[:-4]}", name, open(os.path.join(ARCHIVERS, name), "rb").read(), "IGC_PASSED")
      for name in sorted(os.listdir(ARCHIVERS))],
    ("zip as macOS Archive Utility writes it", "f.zip", ARCHIVE_UTILITY, "IGC_PASSED"),
    ("zip as Windows Explorer writes it", "f.zip", EXPLORER, "IGC_PASSED"),
    ("zip, Unicode Path fields swapping names", "f.zip", SWAPPED_NAMES, "ERR_FORMAT_ZIP"),
    ("zip, Unicode Path field as the name", "f.zip",
     built([(b"f\xc3\xa9.igc", EXAMPLE, unicode_path(b"f\xc3\xa9.igc", b"f\xc3\xa9.igc"), b"")]), "IGC_PASSED"),
    ("zip, Unicode Path field of another name, central only", "f.zip",
     built([(b"f.igc", EXAMPLE, b"", unicode_path(b"f.igc", b"g.igc"))]), "ERR_FORMAT_ZIP"),
    ("zip, Unicode Path field of another name, local only", "f.zip",
     built([(b"f.igc", EXAMPLE, unicode_path(b"f.igc", b"g.igc"), b"")]), "ERR_FORMAT_ZIP"),
    ("zip, Unicode Path field cut short", "f.zip", built([(b"f.igc", EXAMPLE, extra(0x7075, b"\x01\x00"), b"")]),
     "ERR_FORMAT_ZIP"),
    ("zip, Info-ZIP Unicode Comment field", "f.zip", built([(b"f.igc", EXAMPLE, b"", extra(0x6375, b"\x01" + bytes(4)))]),
     "ERR_FORMAT_ZIP"),
    ("zip, AES encryption field", "f.zip", built([(b"f.igc", EXAMPLE, extra(0x9901, b"\x02\x00AE\x03\x00\x00"), b"")]),
     "ERR_FORMAT_ZIP"),
    ("zip, extra field past its length", "f.zip", built([(b"f.igc", EXAMPLE, b"", UX[:-1])]), "ERR_FORMAT_ZIP"),
    ("zip, three bytes of extra field", "f.zip", built([(b"f.igc", EXAMPLE, b"UT\x00", b"")]), "ERR_FORMAT_ZIP"),
    # A name that climbs out of __MACOSX/: an extractor that keeps the ".." writes it over the flight.
    ("zip, __MACOSX/../ after the flight", "f.zip",
     built([(b"flight.igc", EXAMPLE, b"", b""), (b"__MACOSX/../flight.igc", FORGED, b"", b"")]), "ERR_FORMAT_ZIP"),
    ("zip, __MACOSX\\..\\ after the flight", "f.zip",
     built([(b"flight.igc", EXAMPLE, b"", b""), (b"__MACOSX\\..\\flight.igc", FORGED, b"", b"")]), "ERR_FORMAT_ZIP"),
    ("zip, __MACOSX/..x after the flight", "f.zip",
     built([(b"flight.igc", EXAMPLE, b"", b""), (b"__MACOSX/..x/._flight.igc", b"x", b"", b"")]), "IGC_PASSED"),
    ("gzip of a text", "r.gz", gzip.compress(README), "ERR_FORMAT"),
    ("gzip in gzip", "f.gz.gz", gzip.compress(gzip.compress(EXAMPLE)), "ERR_FORMAT"),
    ("zip in zip", "f.zip", zipped(("inner.zip", zipped(("f.igc", EXAMPLE)))), "ERR_FORMAT"),
    ("gzip in zip", "f.zip", zipped(("f.igc.gz", gzip.compress(EXAMPLE))), "ERR_FORMAT"),
    # A flight that zip readers open as an archive: refused, packed or not.
    ("flight with a zip appended", "f.igc", APPENDED, "ERR_FORMAT"),
    ("flight, end record 65,557 bytes from the end", "f.igc", EXAMPLE + end_record_before_end(65557), "ERR_FORMAT"),
    ("flight, end record 65,558 bytes from the end", "f.igc", EXAMPLE + end_record_before_end(65558), "ERR_FORMAT"),
    ("flight with a zip appended, its end record 65,558 bytes from the end", "f.igc", FAR_APPENDED, "ERR_FORMAT"),
    ("flight, end record 1,000,000 bytes from the end", "f.igc", EXAMPLE + end_record_before_end(1_000_000),
     "ERR_FORMAT"),
    ("flight with a lone local entry appended", "f.igc", LONE_ENTRY, "ERR_FORMAT"),
    *[(f"flight with {signature[2]:02X} {signature[3]:02X} after PK in an L record", "f.igc",
       EXAMPLE + b"L" + signature + b"\r\n", "ERR_FORMAT") for signature in ZIP_SIGNATURES],
    # Of the bytes 1 to 8 after PK, only the signatures.
    ("flight, PK 05 05 and PK 06 08 in an L record", "f.igc", EXAMPLE + b"LPK\x05\x05PK\x06\x08\r\n", "IGC_PASSED"),
    ("gzip of a flight with a lone local entry appended", "f.gz", gzip.compress(LONE_ENTRY), "ERR_FORMAT"),
    ("gzip of a flight with a zip appended", "f.gz", gzip.compress(APPENDED), "ERR_FORMAT"),
    ("zip of a flight with a zip appended", "f.zip", zipped(("f.igc", APPENDED)), "ERR_FORMAT"),
    # One gzip member: single-member readers read the first alone, here a flight cut short.
    # After it, zero bytes are padding (gunzip's reading); anything else is not.
    ("gzip, two members", "f.gz", TWO_MEMBERS, "ERR_FORMAT_GZIP"),
    ("gzip, two members, zero bytes between", "f.gz", GZIPPED + bytes(3) + GZIPPED, "ERR_FORMAT_GZIP"),
    ("gzip, zero bytes after", "f.gz", GZIPPED + bytes(1000), "IGC_PASSED"),
    ("gzip, text after", "f.gz", GZIPPED + b"junk", "ERR_FORMAT_GZIP"),
    ("gzip, zero bytes then text after", "f.gz", GZIPPED + bytes(10) + b"x", "ERR_FORMAT_GZIP"),
    ("gzip, a member's header after", "f.gz", GZIPPED + GZIPPED[:10], "ERR_FORMAT_GZIP"),
    ("gzip cut short", "f.gz", gzip.compress(EXAMPLE)[:-100], "ERR_FORMAT_GZIP"),
    ("gzip, wrong CRC", "f.gz", gzip_wrong_crc(EXAMPLE), "ERR_FORMAT_GZIP"),
    ("gzip, damaged deflate data", "f.gz", gzip.compress(EXAMPLE)[:20] + b"\xff" * 64 + gzip.compress(EXAMPLE)[84:],
     "ERR_FORMAT_GZIP"),
    ("gzip magic only", "f.gz", b"\x1f\x8b\x08", "ERR_FORMAT_GZIP"),
    # 1F 8B starts a gzip file only with deflate's 08 after it; what follows the last member
    # is no zlib stream either.
    ("1F 8B 09", "f.gz", b"\x1f\x8b\x09" + GZIPPED[3:], "ERR_FORMAT"),
    ("gzip, a zlib stream after", "f.gz", GZIPPED + zlib.compress(FORGED), "ERR_FORMAT_GZIP"),
    ("zip cut short", "f.zip", zipped(("f.igc", EXAMPLE))[:200], "ERR_FORMAT_ZIP"),
    ("zip, wrong CRC", "f.zip", with_wrong_crc(zipped(("f.igc", EXAMPLE))), "ERR_FORMAT_ZIP"),
    ("zip, encrypted", "f.zip", with_flag_bit(zipped(("f.igc", EXAMPLE)), 0), "ERR_FORMAT_ZIP"),
    ("zip magic only", "f.zip", b"PK\x03\x04", "ERR_FORMAT_ZIP"),
    # Unpacked sizes: the limit holds for the content, whatever the archive's size.
    ("gzip, limit exactly", "f.gz", gzip.compress(igc_of_size(LIMIT)), "IGC_FAILED"),
    ("gzip, one byte over", "f.gz", gzip.compress(igc_of_size(LIMIT + 1)), "ERR_SIZE"),
    ("zip, limit exactly", "f.zip", zipped(("f.igc", igc_of_size(LIMIT))), "IGC_FAILED"),
    ("zip, one byte over", "f.zip", zipped(("f.igc", igc_of_size(LIMIT + 1))), "ERR_SIZE"),
    ("gzip bomb", "bomb.gz", gzip.compress(b"AKZM001\r\n" + bytes(200_000_000), 9), "ERR_SIZE"),
    ("zip bomb", "bomb.zip", zipped(("f.igc", b"AKZM001\r\n" + bytes(200_000_000))), "ERR_SIZE"),
]


# What a refused archive's message must name: the rule the fixture was made to break.
REASONS = {
    "zip, Unicode Path fields swapping names": "Unicode Path field names it otherwise than its header (0x7075)",
    "zip, Unicode Path field of another name, central only": "(0x7075)",
    "zip, Unicode Path field of another name, local only": "(0x7075)",
    "zip, Unicode Path field cut short": "(0x7075)",
    "zip, Info-ZIP Unicode Comment field": "not known to be read alike by every reader (0x6375)",
    "zip, AES encryption field": "encrypted (0x9901)",
    "zip, extra field past its length": "extra fields run past",
    "zip, three bytes of extra field": "extra fields run past",
    "zip, __MACOSX/../ after the flight": '".." component',
    "zip, __MACOSX\\..\\ after the flight": '".." component',
    "gzip, two members": "more than one gzip member",
    "gzip, two members, zero bytes between": "more than one gzip member",
    "gzip, text after": "bytes other than zeros",
    "zip, two files": "more than one file",
    "zip, two files, text first": "more than one file",
    "zip, two flights": "more than one file",
    "zip, __MACOSX file first": "__MACOSX/",
    "zip, a __MACOSX-named file after, not in the folder": "more than one file",
    "zip, directory holds more records than the end record counts": "more records",
    "zip, directory listed the other way round": "order",
    "zip, unlisted local entry first": "does not list",
    "zip, unlisted local entry last": "no entry accounts for",
    "zip, local name differs": "name",
    "zip, local name shorter": "name",
    "zip, local size differs": "sizes",
    "zip, local method differs": "method",
    "zip, data descriptor flag only in the local header": "flags",
    "zip, local CRC and sizes 0 without a data descriptor": "sizes or CRC",
    "zip, data descriptor differs": "data descriptor",
    "zip, data descriptor's size differs": "data descriptor",
    "zip, directory entry with data": "directory entry",
    "zip, empty entry with data": "empty entry",
    "zip, empty entry with a CRC": "empty entry",
    "zip, bytes after the end record": "follow",
    "zip, end record in the comment": "more than one end",
    "zip, two end records, each ending the data": "more than one end",
    "zip, zip64 end records": "zip64",
    "zip, zip64 locator before the end record": "zip64",
    "zip, zip64 sizes in both headers": "zip64",
    "zip, packed size past the data in both headers": "runs into the central directory",
    "zip, 64 folders and the flight": "64 entries",
    "zip, no file": "no file",
    "zip, end record counts no entry on its disk": "disks",
    "zip, end record on disk 1": "disks",
    "zip, directory on disk 1": "disks",
    "zip, file on disk 1": "disks",
    "zip, directory size a byte short": "does not end where",
    "zip, strong encryption flag": "encrypted",
    "zip, encrypted": "encrypted",
    "zip, wrong CRC": "CRC",
    "zip cut short": "missing",
}


EXTRACTORS = {"unzip": ["unzip", "-q", "-o"], "bsdtar": ["bsdtar", "-xf"], "7z": ["7z", "x", "-y", "-bd"]}


def extracted_flights():
    """What the extractors installed here write as flight.igc from the names swapped in
    Unicode Path fields: the forged flight (the test is built on that)."""
    checks = []
    for tool, command in EXTRACTORS.items():
        if shutil.which(command[0]) is None:
            print(f"skipped: {tool} is not installed, its reading of the swapped names is not checked")
            continue
        with tempfile.TemporaryDirectory() as folder:
            archive = os.path.join(folder, "a.zip")
            with open(archive, "wb") as f:
                f.write(SWAPPED_NAMES)
            subprocess.run(command + [archive], cwd=folder, capture_output=True)
            path = os.path.join(folder, "flight.igc")
            checks.append((f"{tool} of the swapped names",
                           os.path.exists(path) and open(path, "rb").read() == FORGED))
    return checks


def other_readings(failures):
    """What makes the refused zips ambiguous, seen through zipfile: it reads another flight
    than the local order gives, or another directory than the real one."""
    checks = [
        ("directory order", first_in_zipfile(reordered_directory(zipped(("g.igc", EXAMPLE), ("f.igc", FORGED)))) == FORGED),
        ("unlisted entry", [i.filename for i in zipfile.ZipFile(io.BytesIO(
            unlisted_first(zipped(("f.igc", FORGED), ("g.igc", EXAMPLE))))).infolist()] == ["g.igc"]),
        ("end record in the comment", zipfile.ZipFile(io.BytesIO(
            with_comment(zipped(("f.igc", EXAMPLE)), FAKE_END))).infolist() == []),
        ("flight with a zip appended", zipfile.is_zipfile(io.BytesIO(APPENDED)) and first_in_zipfile(APPENDED) == FORGED),
        ("its end record 65,558 bytes from the end", first_in_zipfile(FAR_APPENDED) == FORGED),
        ("gzip, zero bytes after", gzip.decompress(GZIPPED + bytes(1000)) == EXAMPLE),
        # gzip reads both members, a single-member reader only the first.
        ("gzip, two members", gzip.decompress(TWO_MEMBERS) == EXAMPLE and
         zlib.decompressobj(31).decompress(TWO_MEMBERS) == EXAMPLE[:1000]),
        ("two end records", first_in_zipfile(TWO_ENDS) == EXAMPLE and
         first_in_zipfile(first_end_record_read(TWO_ENDS, TWO_ENDS_FIRST)) == FORGED),
    ]
    for name, data in [("gzip, text after", GZIPPED + b"junk"), ("gzip, zero bytes then text after", GZIPPED + bytes(10) + b"x"),
                       ("gzip, a zlib stream after", GZIPPED + zlib.compress(FORGED))]:
        try:
            gzip.decompress(data)
            checks.append((name, False))
        except (OSError, EOFError):
            checks.append((name, True))
    checks.append(("Archive Utility's and Explorer's layouts", all(
        first_in_zipfile(data) == EXAMPLE for data in (ARCHIVE_UTILITY, EXPLORER))))
    checks += extracted_flights()
    for name, holds in checks:
        if not holds:
            fail(failures, f"zipfile's reading of the fixture '{name}' is not the one the test is built on")
    return len(checks)


def main():
    failures = []
    checked = other_readings(failures)
    with Server() as server, requests.Session() as session:
        for name, file_name, data, expected in CASES:
            response = session.post(server.url + "/api/vali/json", files={"igcfile": (file_name, data)})
            answer = response.json()
            status = answer.get("status")
            if response.status_code != 200 or status != expected:
                fail(failures, f"{name} ({len(data)} bytes): {response.status_code} {status}, expected {expected}")
            elif status == "ERR_FORMAT_ZIP" and not answer["msg"].startswith("Not a valid zip file: "):
                fail(failures, f"{name}: the message does not say why: {answer['msg']!r}")
            elif name in REASONS and REASONS[name] not in answer["msg"]:
                fail(failures, f"{name}: the message does not name the rule it breaks ({REASONS[name]!r}): {answer['msg']!r}")
            elif name.startswith(("flight with", "flight, end record", "gzip of a flight with")) and \
                    answer["msg"] != "Not an IGC file: an archive is appended to the flight":
                fail(failures, f"{name}: {answer['msg']!r}")
        # Bombs leave no trace in the server's memory: it answers the next upload as before.
        response = session.post(server.url + "/api/vali/json", files={"igcfile": ("f.igc", EXAMPLE)})
        if response.json().get("status") != "IGC_PASSED":
            fail(failures, f"after the bombs: {response.text}")
    finish(failures, checked + len(CASES) + 1)


main()
