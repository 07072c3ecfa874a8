"""Two-body places of generated orbits of every class against PyEphem (Debian's python3-ephem).

Writes several hundred orbits (main belt, near-Earth, Trojan, distant, high inclination;
elliptic, parabolic and hyperbolic comets) as MPCORB.DAT and COMET.DAT lines, loads them into
the engine through its C interface and asks engine_identify_position for each object at
PyEphem's geocentric astrometric place. The separation the engine reports is the difference.

usage: twobody_ephem.py LIBORVANE_ENGINE.so SCRATCH_FOLDER
"""
import ctypes
import json
import math
import os
import random
import shutil
import sys

import ephem

DJD = 2415020.0  # PyEphem's dates count from 1899 Dec 31.5
TT_MINUS_UTC = 69.184  # seconds: the engine's value for the dates below (2025-2026)


def packed_epoch(year, month, day):
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUV"
    return "IJK"[year // 100 - 18] + "%02d" % (year % 100) + digits[month] + digits[day]


def mpcorb_line(packed, h, g, epoch, m, peri, node, incl, e, n, a, name):
    line = "%-7s %5.2f %5.2f %5s %9.5f  %9.5f  %9.5f  %9.5f  %9.7f %11.8f %11.7f" % (
        packed, h, g, epoch, m, peri, node, incl, e, n, a)
    return line.ljust(166) + "%-28s" % name


def comet_line(packed, year, month, day, q, e, peri, node, incl, m1, k1, name):
    line = "%-12s  %4d %02d %7.4f %9.6f  %8.6f  %8.4f  %8.4f  %8.4f" % (
        packed, year, month, day, q, e, peri, node, incl)
    return line.ljust(91) + "%4.1f %4.1f  %-56s" % (m1, k1, name)


def main():
    lib_path, scratch = sys.argv[1], sys.argv[2]
    folder = os.path.join(scratch, "twobody_ephem_%d" % os.getpid())
    os.makedirs(folder, exist_ok=True)
    try:
        run(lib_path, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(lib_path, folder):
    rng = random.Random(20260318)
    epoch = (2025, 11, 4)
    epoch_tt = ephem.Date("%d/%d/%d" % epoch) + DJD
    asteroids, comets, bodies = [], [], []
    classes = [("main belt", 2.1, 3.3, 0.0, 0.3, 0, 30, 150),
               ("near-Earth", 0.8, 2.5, 0.2, 0.8, 0, 40, 100),
               ("Trojan", 5.1, 5.3, 0.0, 0.15, 0, 35, 50),
               ("distant", 30.0, 60.0, 0.0, 0.3, 0, 30, 50),
               ("high inclination", 1.5, 3.5, 0.0, 0.5, 60, 170, 50)]
    k = 0
    for cls, a0, a1, e0, e1, i0, i1, count in classes:
        for _ in range(count):
            k += 1
            a = rng.uniform(a0, a1)
            e = rng.uniform(e0, e1)
            incl = rng.uniform(i0, i1)
            peri, node, m = rng.uniform(0, 360), rng.uniform(0, 360), rng.uniform(0, 360)
            n = 0.9856076686 / a ** 1.5
            packed = "T%04d" % k
            asteroids.append(mpcorb_line(packed, 15.0, 0.15, packed_epoch(*epoch), m, peri, node,
                                         incl, e, n, a, "Test %d (%s)" % (k, cls)))
            b = ephem.EllipticalBody()
            b._a, b._e, b._inc, b._Om, b._om, b._M = a, e, incl, node, peri, m
            # PyEphem reads the epochs of elements as TT, like the orbit files.
            b._epoch_M = ephem.Date(epoch_tt - DJD)
            b._epoch = ephem.Date("2000/1/1.5")
            b._H, b._G = 15.0, 0.15
            bodies.append((packed, cls, b))
    comet_classes = [("elliptic comet", 0.3, 3.0, 0.3, 0.97, 50),
                     ("parabolic comet", 0.5, 5.0, 1.0, 1.0, 50),
                     ("hyperbolic comet", 0.5, 5.0, 1.0005, 1.2, 50)]
    for cls, q0, q1, e0, e1, count in comet_classes:
        for _ in range(count):
            k += 1
            q = rng.uniform(q0, q1)
            e = rng.uniform(e0, e1)
            incl, peri, node = rng.uniform(0, 180), rng.uniform(0, 360), rng.uniform(0, 360)
            # Perihelion within a year and a half of the observations, on a whole 1e-4 day.
            t = round(rng.uniform(-400, 400) + epoch_tt, 4)
            y, mo, d = ephem.Date(t - DJD).triple()
            d = round(d, 4)
            t = ephem.Date((y, mo, 1)) + DJD + d - 1.0
            packed = "CT%04d" % k
            comets.append(comet_line(packed, y, mo, d, q, e, peri, node, incl, 8.0, 4.0,
                                     "C/Test %d (%s)" % (k, cls)))
            t_ut = ephem.Date(t - DJD)
            if e == 1.0:
                # PyEphem's own parabolic routine is coarse (15" from its elliptic and
                # hyperbolic limits); the hyperbola with e - 1 = 1e-8 stands for the parabola.
                b = ephem.HyperbolicBody()
                b._q, b._e = q, 1.0 + 1e-8
            elif e < 1.0:
                b = ephem.EllipticalBody()
                b._a, b._e, b._M = q / (1.0 - e), e, 0.0
                b._epoch_M = t_ut
                b._H, b._G = 8.0, 0.15
            else:
                b = ephem.HyperbolicBody()
                b._q, b._e = q, e
            if e >= 1.0:
                b._epoch_p = t_ut
                b._g, b._k = 8.0, 4.0
            b._inc, b._Om, b._om = incl, node, peri
            b._epoch = ephem.Date("2000/1/1.5")
            bodies.append((packed, cls, b))
    with open(os.path.join(folder, "MPCORB.DAT"), "w") as f:
        f.write("\n".join(asteroids) + "\n")
    with open(os.path.join(folder, "COMET.DAT"), "w") as f:
        f.write("\n".join(comets) + "\n")

    lib = ctypes.CDLL(lib_path)
    lib.engine_create.restype = ctypes.c_void_p
    lib.engine_destroy.argtypes = [ctypes.c_void_p]
    lib.engine_load_orbits.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.engine_identify_position.argtypes = [ctypes.c_void_p] + [ctypes.c_double] * 4
    lib.engine_identify_position.restype = ctypes.c_char_p
    s = lib.engine_create()
    loaded = lib.engine_load_orbits(s, os.path.join(folder, "MPCORB.DAT").encode(),
                                    os.path.join(folder, "COMET.DAT").encode())
    assert loaded == len(bodies), "loaded %d of %d orbits" % (loaded, len(bodies))

    worst = {}
    failures = []
    for day in (0.0, 71.3, 203.7):
        jd_utc = epoch_tt + day + 0.3
        # PyEphem turns UT into TT with its own delta T model (72 s here, against the 69.184 s
        # of the leap-second table): the date given to it makes its TT the engine's.
        date = ephem.Date(jd_utc - DJD)
        date = ephem.Date(date + (TT_MINUS_UTC - ephem.delta_t(date)) / 86400.0)
        for packed, cls, b in bodies:
            b.compute(date)
            ra, dec = math.degrees(b.a_ra), math.degrees(b.a_dec)
            hits = json.loads(lib.engine_identify_position(s, jd_utc, ra, dec, 0.05).decode())
            hit = [h for h in hits if h["packed"] == packed]
            if not hit:
                failures.append("%s (%s) not found at %.5f %+.5f" % (packed, cls, ra, dec))
                continue
            sep = hit[0]["sep_arcsec"]
            delta = b.earth_distance
            if sep > worst.get(cls, (0.0, ""))[0]:
                worst[cls] = (sep, packed, delta)
            if abs(hit[0]["delta_au"] - delta) > 1e-4 * max(1.0, delta):
                failures.append("%s: distance %.6f against %.6f" % (packed, hit[0]["delta_au"], delta))
    lib.engine_destroy(s)
    for cls, (sep, packed, delta) in sorted(worst.items()):
        print("%-18s largest difference %6.2f\" (%s at %.3f AU)" % (cls, sep, packed, delta))
    overall = max(v[0] for v in worst.values())
    print("%d orbits on 3 dates: largest difference %.2f\"" % (len(bodies), overall))
    if failures:
        print("\n".join(failures[:20]))
        sys.exit(1)
    # The two Earths differ by some hundred km (PyEphem's truncated VSOP87, our short lunar
    # series): a fraction of an arcsecond for most objects, a few for the nearest.
    if overall > 6.0:
        sys.exit(1)


if __name__ == "__main__":
    main()
