#!/usr/bin/env python3
"""Writes a synthetic IGC flight of about a given size, for timing the whole validator run.

Headers (A record of manufacturer KZM, H records of sources F, O and P, an I record), then B
records at 1 s intervals on a slowly wandering track, an occasional L comment and E event,
all with CR LF line ends, and a 65-character G line at the end so the run reaches the
security record check. The G digits are arbitrary: the verdict is FAILED, but every byte is
read, digested and the check runs. Deterministic for a given seed.

usage: make_flight.py OUTPUT SIZE_BYTES [SEED]
"""
import random
import sys


def headers(rng):
    return [
        "AKZM7QX FLIGHT:1",
        "HFDTEDATE:150723,01",
        "HFPLTPILOTINCHARGE:A. Pilot",
        "HFCM2CREW2:NIL",
        "HFGTYGLIDERTYPE:ASG 29",
        "HFGIDGLIDERID:D-KZMX",
        "HFDTMGPSDATUM:WGS84",
        "HFRFWFIRMWAREVERSION:1.4",
        "HFRHWHARDWAREVERSION:2",
        "HFFTYFRTYPE:KZM,LOGGER-2",
        "HFGPSRECEIVER:uBlox,NEO-M8,72ch,18000",
        "HFPRSPRESSALTSENSOR:Bosch,BMP388,11000",
        "HFTZNTIMEZONE:2",
        "HOCCLCOMPETITIONCLASS:18m",
        "HOCIDCOMPETITIONID:ZX",
        "HPSITSITE:Lasham",
        "I033638FXA3940SIU4143ENL",
        "LKZMPFC STARTED %06d" % rng.randrange(1000000),
    ]


def b_record(second, lat, lon, alt, rng):
    hh, rest = divmod(second % 86400, 3600)
    mm, ss = divmod(rest, 60)
    lat_deg, lat_min = divmod(int(lat * 60000), 60000)
    lon_deg, lon_min = divmod(int(lon * 60000), 60000)
    return "B%02d%02d%02d%02d%05dN%03d%05dEA%05d%05d%03d%02d%03d" % (
        hh, mm, ss, lat_deg, lat_min, lon_deg, lon_min,
        alt, alt + rng.randrange(-20, 20), rng.randrange(3, 40), rng.randrange(4, 12),
        rng.randrange(0, 30))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    output, size = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) == 4 else 1)

    lines = headers(rng)
    written = sum(len(line) + 2 for line in lines)
    lat, lon, alt = 51.1875, 358.9690 - 358.0, 1200
    second = 9 * 3600
    chunk = []
    with open(output, "wb") as out:
        out.write(("\r\n".join(lines) + "\r\n").encode("ascii"))
        while written < size - 70:
            lat += rng.uniform(-0.0002, 0.0002)
            lon += rng.uniform(-0.0003, 0.0003)
            alt = max(100, min(9000, alt + rng.randrange(-3, 4)))
            line = b_record(second, lat, lon, alt, rng)
            if second % 600 == 0:
                line += "\r\nE%02d%02d%02dPEV" % ((second // 3600) % 24, (second // 60) % 60, 0)
            if second % 3600 == 0:
                line += "\r\nLKZMTHERMAL COUNT %d" % (second // 3600)
            second += 1
            chunk.append(line)
            written += len(line) + 2
            if len(chunk) >= 4096:
                out.write(("\r\n".join(chunk) + "\r\n").encode("ascii"))
                chunk = []
        if chunk:
            out.write(("\r\n".join(chunk) + "\r\n").encode("ascii"))
        digits = "".join("%02X" % rng.randrange(256) for _ in range(32))
        out.write(("G" + digits + "\r\n").encode("ascii"))


if __name__ == "__main__":
    main()
