#!/usr/bin/python3
"""Reads the multispectral camera's band files (TIFF and JPEG) back the way photogrammetry tools read a
camera rig, written independently of the camera's code: the TIFF directories (in the TIFF file, or in
the JPEG's Exif APP1 segment), the XMP packet of IFD0 tag 700 and in it the rig block of the published
camera namespace, the brand's own block and the DLS block.

usage: band_reader.py FILE... [--pixels]

  FILE      a band TIFF or JPEG written by the camera
  --pixels  also give, for a TIFF, the strip's 16-bit pixels as their count, minimum, maximum and sum

Prints one JSON object per file, as a JSON list:
  file, layout ("tiff" or "jpeg"), width, height, make, model
  band:  BandName, CentralWavelength, WavelengthFWHM, RigName, RigCameraIndex, Irradiance,
         VignettingCenter, VignettingPolynomial (lists of numbers)
  brand: prefix, RadiometricCalibration, RadiometricCalibration_NM (lists: a number, then texts),
         CaptureId (null when the file has no brand block)
  dls:   SpectralIrradiance, RawMeasurement (null without a DLS block)
  exif:  DateTimeOriginal, ExposureTime (seconds), ISOSpeed, GPSLatitude, GPSLongitude (signed
         degrees, south and west negative), GPSAltitude (signed metres)
  radiometry: what a reflectance is computed with: BlackLevel (IFD0 tag 50714), ExposureTime
         (seconds) and Gain of the rig block (IrradianceExposureTime, Gain: more digits than EXIF's
         rationals), VignettingCenter_NM, VignettingPolynomial_NM (lists of numbers)

Exit status: 0 read; 1 a file is not a band file of this camera (one line on what is missing);
2 bad arguments.
"""

import json
import struct
import sys
import xml.etree.ElementTree as ET

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
CAMERA = "http://pix4d.com/camera/1.0/"
TYPE_SIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8}


class NotBand(Exception):
    pass


class Usage(Exception):
    pass


def tiff_directories(tiff):
    """IFD0 and the Exif and GPS IFDs of little-endian TIFF data: {ifd: {tag: (type, count, bytes)}}."""
    if len(tiff) < 8 or tiff[:4] != b"II*\x00":
        raise NotBand("no little-endian TIFF header")

    def ifd(at):
        if at + 2 > len(tiff):
            raise NotBand("directory at %d outside the data" % at)
        (n,) = struct.unpack_from("<H", tiff, at)
        tags = {}
        for i in range(n):
            e = at + 2 + 12 * i
            if e + 12 > len(tiff):
                raise NotBand("directory entry outside the data")
            tag, typ, count = struct.unpack_from("<HHI", tiff, e)
            size = TYPE_SIZE.get(typ, 0) * count
            if size <= 4:
                raw = tiff[e + 8:e + 8 + size]
            else:
                (off,) = struct.unpack_from("<I", tiff, e + 8)
                if off + size > len(tiff):
                    raise NotBand("value of tag %d outside the data" % tag)
                raw = tiff[off:off + size]
            tags[tag] = (typ, count, raw)
        return tags

    (ifd0_at,) = struct.unpack_from("<I", tiff, 4)
    out = {"ifd0": ifd(ifd0_at)}
    for name, pointer in (("exif", 34665), ("gps", 34853)):
        if pointer in out["ifd0"]:
            (at,) = struct.unpack_from("<I", out["ifd0"][pointer][2])
            out[name] = ifd(at)
        else:
            out[name] = {}
    return out


def value(tags, tag):
    """A tag's value: text, a number, or a list of numbers (rationals as floats); None when absent."""
    if tag not in tags:
        return None
    typ, count, raw = tags[tag]
    if typ == 2:
        return raw.split(b"\0", 1)[0].decode("ascii", "replace")
    if typ == 7:
        return raw
    fmt = {1: "B", 3: "H", 4: "I", 9: "i"}.get(typ)
    if fmt:
        values = list(struct.unpack("<%d%s" % (count, fmt), raw))
    elif typ in (5, 10):
        pairs = struct.unpack("<%d%s" % (2 * count, "I" if typ == 5 else "i"), raw)
        values = [pairs[i] / pairs[i + 1] if pairs[i + 1] else None for i in range(0, len(pairs), 2)]
    else:
        return None
    return values[0] if count == 1 else values


def tiff_of(data):
    """The TIFF data and the layout of a band file."""
    if data[:4] == b"II*\x00":
        return data, "tiff"
    if data[:2] == b"\xff\xd8" and data[2:4] == b"\xff\xe1" and data[6:12] == b"Exif\0\0":
        (length,) = struct.unpack_from(">H", data, 4)
        return data[12:4 + length], "jpeg"
    raise NotBand("neither a TIFF nor a JPEG with an Exif segment after its start of image")


def number(text):
    try:
        return float(text)
    except ValueError:
        return text


def numbers(text):
    return [number(t) for t in text.split(",")] if text is not None else None


def packet_blocks(xmp):
    """{namespace: {element: text}} of the packet's descriptions; a sequence gives its item."""
    text = xmp.split(b"\0", 1)[0].decode("utf-8")
    # A camera without a brand writes the rig block alone, with no element declaring the rdf prefix:
    # the packet is read inside one that does.
    try:
        root = ET.fromstring('<packet xmlns:rdf="%s">%s</packet>' % (RDF, text))
    except ET.ParseError as e:
        raise NotBand("XMP packet is not well-formed: %s" % e)
    blocks = {}
    for desc in root.iter("{%s}Description" % RDF):
        for child in desc:
            ns, name = child.tag[1:].split("}", 1)
            li = child.find(".//{%s}li" % RDF)
            blocks.setdefault(ns, {})[name] = (li.text if li is not None else child.text) or ""
    return blocks


def signed_degrees(gps, ref_tag, tag, negative):
    dms = value(gps, tag)
    if dms is None:
        return None
    deg = dms[0] + dms[1] / 60 + dms[2] / 3600
    return -deg if value(gps, ref_tag) == negative else deg


def read_band(path, pixels=False):
    with open(path, "rb") as f:
        data = f.read()
    tiff, layout = tiff_of(data)
    dirs = tiff_directories(tiff)
    ifd0, exif, gps = dirs["ifd0"], dirs["exif"], dirs["gps"]
    if 700 not in ifd0:
        raise NotBand("no XMP packet (IFD0 tag 700)")
    blocks = packet_blocks(value(ifd0, 700))
    band = blocks.get(CAMERA)
    if band is None:
        raise NotBand("no rig block of the camera namespace in the XMP packet")
    brand_ns = next((ns for ns, b in blocks.items() if "CaptureId" in b), None)
    dls_ns = next((ns for ns, b in blocks.items() if "SpectralIrradiance" in b), None)
    brand = blocks.get(brand_ns, {})
    dls = blocks.get(dls_ns, {})

    def as_int(text):
        return int(text) if text is not None else None

    altitude = value(gps, 6)
    if altitude is not None and value(gps, 5) == 1:
        altitude = -altitude
    out = {
        "file": path,
        "layout": layout,
        "width": value(ifd0, 256),
        "height": value(ifd0, 257),
        "make": value(ifd0, 271),
        "model": value(ifd0, 272),
        "band": {
            "BandName": band.get("BandName"),
            "CentralWavelength": as_int(band.get("CentralWavelength")),
            "WavelengthFWHM": as_int(band.get("WavelengthFWHM")),
            "RigName": band.get("RigName"),
            "RigCameraIndex": as_int(band.get("RigCameraIndex")),
            "Irradiance": number(band["Irradiance"]) if "Irradiance" in band else None,
            "VignettingCenter": numbers(band.get("VignettingCenter")),
            "VignettingPolynomial": numbers(band.get("VignettingPolynomial")),
        },
        "brand": {
            "prefix": brand_prefix(value(ifd0, 700), brand_ns),
            "RadiometricCalibration": numbers(brand.get("RadiometricCalibration")),
            "RadiometricCalibration_NM": numbers(brand.get("RadiometricCalibration_NM")),
            "CaptureId": as_int(brand.get("CaptureId")),
        },
        "dls": {
            "SpectralIrradiance": number(dls["SpectralIrradiance"]) if "SpectralIrradiance" in dls else None,
            "RawMeasurement": number(dls["RawMeasurement"]) if "RawMeasurement" in dls else None,
        },
        "radiometry": {
            "BlackLevel": value(ifd0, 50714),
            "ExposureTime": number(band["IrradianceExposureTime"]) if "IrradianceExposureTime" in band else None,
            "Gain": number(band["Gain"]) if "Gain" in band else None,
            "VignettingCenter_NM": numbers(band.get("VignettingCenter_NM")),
            "VignettingPolynomial_NM": numbers(band.get("VignettingPolynomial_NM")),
        },
        "exif": {
            "DateTimeOriginal": value(exif, 36867),
            "ExposureTime": value(exif, 33434),
            "ISOSpeed": value(exif, 34867),
            "GPSLatitude": signed_degrees(gps, 1, 2, "S"),
            "GPSLongitude": signed_degrees(gps, 3, 4, "W"),
            "GPSAltitude": altitude,
        },
    }
    if pixels and layout == "tiff":
        samples = strip(data, ifd0)
        values = struct.unpack("<%dH" % (len(samples) // 2), samples)
        out["pixels"] = {"count": len(values), "min": min(values, default=0), "max": max(values, default=0),
                         "sum": sum(values)}
    return out


def strip(data, ifd0):
    """The bytes of a band TIFF's one strip."""
    offset, count = value(ifd0, 273), value(ifd0, 279)
    if offset is None or count is None or offset + count > len(data):
        raise NotBand("strip outside the file")
    return data[offset:offset + count]


def read_pixels(path):
    """A band TIFF's 16-bit samples as (width, height, little-endian bytes), for callers that compute
    with them."""
    with open(path, "rb") as f:
        data = f.read()
    tiff, layout = tiff_of(data)
    if layout != "tiff":
        raise NotBand("not a band TIFF")
    ifd0 = tiff_directories(tiff)["ifd0"]
    if value(ifd0, 258) != 16:
        raise NotBand("not 16 bits a sample")
    return value(ifd0, 256), value(ifd0, 257), strip(data, ifd0)


def brand_prefix(xmp, ns):
    """The prefix the packet declares for the brand's namespace."""
    if ns is None:
        return None
    text = xmp.split(b"\0", 1)[0].decode("utf-8")
    marker = '="%s"' % ns
    at = text.find(marker)
    start = text.rfind("xmlns:", 0, at)
    return text[start + 6:at] if at >= 0 and start >= 0 else None


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        sys.stdout.write(__doc__.strip() + "\n")
        return 0
    pixels = "--pixels" in argv
    files = [a for a in argv if a != "--pixels"]
    try:
        bad = next((a for a in files if a.startswith("-")), None)
        if bad is not None:
            raise Usage("unknown option %s (see --help)" % bad)
        if not files:
            raise Usage("no band file given (see --help)")
        result = []
        for path in files:
            try:
                result.append(read_band(path, pixels))
            except NotBand as e:
                sys.stderr.write("band_reader.py: %s: %s\n" % (path, e))
                return 1
            except OSError as e:
                sys.stderr.write("band_reader.py: %s: %s\n" % (path, e.strerror))
                return 1
    except Usage as e:
        sys.stderr.write("band_reader.py: %s\n" % e)
        return 2
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
