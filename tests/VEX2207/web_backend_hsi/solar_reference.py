#!/usr/bin/python3
"""Solar elevation from UTC and position, by NOAA's general solar position equations (fractional
year, equation of time, declination, true solar time, hour angle), as an independent reference for
the camera's best-working-time status.

    solar_reference.py CASES_JSON

CASES_JSON is a list of [year, month, day, hour, minute, second, latitude, longitude] in UTC and
degrees; it prints a JSON list of elevations in degrees, one per case.
"""

import datetime
import json
import math
import sys


def elevation(year, month, day, hour, minute, second, lat, lon):
    when = datetime.datetime(year, month, day, hour, minute, second)
    days = 366 if (year % 4 == 0 and year % 100 != 0) or year % 400 == 0 else 365
    doy = when.timetuple().tm_yday
    g = 2 * math.pi / days * (doy - 1 + (hour - 12) / 24)
    eqtime = 229.18 * (0.000075 + 0.001868 * math.cos(g) - 0.032077 * math.sin(g)
                       - 0.014615 * math.cos(2 * g) - 0.040849 * math.sin(2 * g))
    decl = (0.006918 - 0.399912 * math.cos(g) + 0.070257 * math.sin(g) - 0.006758 * math.cos(2 * g)
            + 0.000907 * math.sin(2 * g) - 0.002697 * math.cos(3 * g) + 0.00148 * math.sin(3 * g))
    true_solar_minutes = hour * 60 + minute + second / 60 + eqtime + 4 * lon
    hour_angle = math.radians(true_solar_minutes / 4 - 180)
    phi = math.radians(lat)
    cos_zenith = math.sin(phi) * math.sin(decl) + math.cos(phi) * math.cos(decl) * math.cos(hour_angle)
    return 90 - math.degrees(math.acos(max(-1.0, min(1.0, cos_zenith))))


def main(argv):
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) != 1 else sys.stdout)
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    try:
        cases = json.loads(argv[0])
        print(json.dumps([elevation(*c) for c in cases]))
    except (ValueError, TypeError) as e:
        print(f"solar_reference: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
