#!/usr/bin/python3
"""Lays out a simulated camera in a directory, to be named by ZEL_ROOT.

Under the directory it writes the settings databases "/opt/zel/config/config.db" and
"/opt/zel/config/product_info.db" (item/value text rows with the program's default values, loopback
addresses in place of the factory ones), the calibration INI file and "averageLValue.dat", the storage
medium's mount directory, the storage device node as a plain file, "/tmp", the sysfs attribute
files the program writes, with the values the driver starts with, the line sensor's band
wavelength files, and the description files of the pilot-app widgets.

    camera_root.py ROOT PROGRAM [--set TABLE.ITEM=VALUE ...] [--maps] [--usb-maps] [--map-cache DIR]
                   [--captures KIND:NNN:[FIRST[-LAST]][:SIZE] ...] [--captures-only]

PROGRAM is VEX2207 or TK820. --set overrides a row, or adds it when the table has no such item; a value
that the item's type refuses (text where the program reads a number) is refused.
Building again over an existing root replaces the files it writes. It prints one line per thing it
laid out; a bad command line or a failure is one line on standard error (exit status 2 or 1).
"""

import argparse
import array
import hashlib
import json
import math
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
from dataclasses import dataclass, field

LOOPBACK = "127.0.0.1"

# Must match the compiled-in default of the programs, so that a loaded configuration equals the defaults.
DEFAULT_MAC = "02:00:00:22:07:01"


@dataclass
class Program:
    media_dir: str                 # mount directory of the storage medium
    device_node: str               # storage device, laid out as a plain file
    config_tables: dict            # table of config.db -> [(item, value)], in row order
    info_rows: list                # rows of table info in product_info.db
    calibration_sections: int = 0  # sections "CalibrationCoefficient%d", 1 .. n
    calibration_keys: list = field(default_factory=list)  # (key, value for section k) per line
    calibration_digest: bool = False  # config row "calibrationDataMD5": the INI file's MD5
    registration_maps: bool = False  # --maps and --usb-maps apply
    l_values: list = field(default_factory=list)          # doubles of "averageLValue.dat"
    sysfs_files: dict = field(default_factory=dict)        # board path -> content, as the driver starts
    standin_dirs: list = field(default_factory=list)       # output directories of in-process stand-ins
    band_files: dict = field(default_factory=dict)         # board path -> text of a band wavelength file
    stub_programs: dict = field(default_factory=dict)      # board path -> script of a stand-in program
    widget_files: dict = field(default_factory=dict)       # board path -> widget description file
    raw_files: dict = field(default_factory=dict)          # board path -> (bytes maker, what they are)
    font_files: dict = field(default_factory=dict)         # board path -> host TrueType font copied there
    work_dirs: dict = field(default_factory=dict)          # board path -> what the program writes there


def vex2207_calibration_keys():
    """Every key the loader reads, in file order. Keys that begin with another key of the section
    (RadiometricCalibration1 and RadiometricCalibration1_new) must follow it: the reader takes the
    first line that begins with the key."""
    keys = []
    for i in range(1, 5):
        keys.append((f"RadiometricCalibration{i}", lambda k, i=i: f"{k}.{i:02d}0000"))
    for i in range(1, 5):
        keys.append((f"RadiometricCalibration{i}_new", lambda k, i=i: f"{k}.{i:02d}5000"))
    for i in range(1, 5):
        keys.append((f"DarkRowValue{i}", lambda k, i=i: str(60 + i)))
    for i in range(1, 3):
        keys.append((f"VignettingCenter{i}", lambda k, i=i: f"{1000 + i}.000"))
    for i in range(1, 3):
        keys.append((f"VignettingCenter{i}_new", lambda k, i=i: f"{1000 + i}.500"))
    for i in range(1, 7):
        keys.append((f"VignettingPolynomial{i}", lambda k, i=i: f"0.00{i}"))
    for i in range(0, 7):
        keys.append((f"VignettingPolynomial{i}_new", lambda k, i=i: f"0.01{i}"))
    keys.append(("PerspectiveFocalLength", lambda k: "8.000"))
    for i in range(1, 6):
        keys.append((f"PerspectiveDistortion{i}", lambda k, i=i: f"0.000{i}"))
    keys.append(("BootTimeStamp", lambda k: "0"))
    keys.append(("TimeStamp", lambda k: "0"))
    keys.append(("BandSensitivity", lambda k: "1.000"))
    keys.append(("RawMeasurement", lambda k: "0.000"))
    keys.append(("OffMeasurement", lambda k: "0.000"))
    keys.append(("BlackLevel", lambda k: "64"))
    for axis in "XYZ":
        keys.append((f"RelativeOpticalCenter{axis}", lambda k: "0.000"))
    keys.append(("PrincipalPoint1", lambda k: "2048.000"))
    keys.append(("PrincipalPoint2", lambda k: "1040.000"))
    keys.append(("STDIrradianceExposureTime", lambda k: "1.000000"))
    keys.append(("STDIrradianceGain", lambda k: "1.000000"))
    return keys


def tk820_calibration_keys():
    """The keys of the picture-metadata texts, in file order (section k = band k). Keys that begin
    with another key (RadiometricCalibration1 and a later RadiometricCalibration1_new) must follow
    it: the reader takes the first line that begins with the key."""
    keys = [("RadiometricCalibration1", lambda k: str(6000 + 100 * k)),
            ("RadiometricCalibration2", lambda k: f"0.0{k}1000"),
            ("RadiometricCalibration3", lambda k: f"0.0{k}2000")]
    for i in range(1, 5):
        keys.append((f"DarkRowValue{i}", lambda k, i=i: str(60 + i)))
    keys.append(("VignettingCenter1", lambda k: "1024.000"))
    keys.append(("VignettingCenter2", lambda k: "768.000"))
    for i in range(1, 7):
        keys.append((f"VignettingPolynomial{i}", lambda k, i=i: f"0.00{i}"))
    keys.append(("PerspectiveFocalLength", lambda k: "5.500"))
    for i in range(1, 6):
        keys.append((f"PerspectiveDistortion{i}", lambda k: "0.000"))
    keys.append(("BootTimeStamp", lambda k: "0"))
    keys.append(("TimeStamp", lambda k: "0"))
    keys.append(("BandSensitivity", lambda k: "1.000"))
    keys.append(("RawMeasurement", lambda k: "0.000"))
    keys.append(("OffMeasurement", lambda k: "0.000"))
    keys.append(("RelativeOpticalCenterX", lambda k: "0.000"))
    keys.append(("RelativeOpticalCenterY", lambda k: "0.000"))
    keys.append(("PrincipalPoint1", lambda k: "2.048"))
    keys.append(("PrincipalPoint2", lambda k: "1.536"))
    keys.extend(TK820_GPU_KEYS)
    return keys


# The scene's coefficients of band k (1 to 5), which the HiSilicon stand-in renders with: the GPU's
# keys, after the picture-metadata keys they begin with. Every text fits the still writer's 15
# characters. N(r) = k0 + k2 r^2 + k4 r^4 falls to about 0.8 at the corners.
TK820_DARK_LEVEL = 3840
TK820_GPU_COEFFICIENTS = [
    ("RadiometricCalibration1_new", "a0_cen", lambda k: f"{0.95 + 0.01 * k:.2f}"),
    ("RadiometricCalibration2_new", "c1", lambda k: f"0.0{k}1"),
    ("RadiometricCalibration3_new", "c2", lambda k: f"0.0{k}2"),
    ("VignettingPolynomial0_new", "k0", lambda k: "1.0"),
    ("VignettingPolynomial1_new", "k1", lambda k: "0.0"),
    ("VignettingPolynomial2_new", "k2", lambda k: f"-{k}.0e-08"),
    ("VignettingPolynomial3_new", "k3", lambda k: "0.0"),
    ("VignettingPolynomial4_new", "k4", lambda k: "-2.0e-14"),
    ("VignettingPolynomial5_new", "k5", lambda k: "0.0"),
    ("VignettingPolynomial6_new", "k6", lambda k: "0.0"),
    ("VignettingCenter1_new", "x0", lambda k: str(1020 + 2 * k)),
    ("VignettingCenter2_new", "y0", lambda k: str(770 - k)),
    ("BlackLevel", "DN_dark", lambda k: str(TK820_DARK_LEVEL)),
]
TK820_GPU_KEYS = [(key, value) for key, _, value in TK820_GPU_COEFFICIENTS]

# Registration maps: each band's parallax offset (dx, dy) in the scene, band 3 the reference. A band's
# raw pixel (x, y) sees the scene at (x - dx, y - dy).
TK820_BAND_OFFSETS = [(60, 155), (0, 105), (0, 0), (120, -5), (170, 65)]
MAP_WIDTH, MAP_HEIGHT = 2048, 1536
MAP_SIZE = 8 + MAP_WIDTH * MAP_HEIGHT * 2 * 8
MAP_DIR = "/opt/zel/gpuTk820/"


def tk820_map(band):
    """The registration map of band (1 to 5) in the GPU's format (TK820/gpu/README.md): col, row, then
    for each output pixel in row order the source x and y (from 0) in the band's raw frame."""
    if sys.byteorder != "little":
        raise ValueError("maps are little-endian; build them on a little-endian host")
    dx, dy = TK820_BAND_OFFSETS[band - 1]
    row_values = array.array("d", [0.0]) * (2 * MAP_WIDTH)
    row_values[0::2] = array.array("d", (float(x + dx) for x in range(MAP_WIDTH)))
    out = bytearray(struct.pack("<ii", MAP_WIDTH, MAP_HEIGHT))
    for y in range(MAP_HEIGHT):
        row_values[1::2] = array.array("d", [float(y + dy)]) * MAP_WIDTH
        out += row_values.tobytes()
    return bytes(out)


def cached_map(cache_dir, band):
    """Path of band's map in cache_dir, built there once (under a temporary name, then renamed)."""
    path = os.path.join(cache_dir, f"Band_{band}.dat")
    if os.path.isfile(path) and os.path.getsize(path) == MAP_SIZE:
        return path
    os.makedirs(cache_dir, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(tk820_map(band))
        os.replace(tmp, path)
    except BaseException:
        # A full disk must not leave a partial map in the cache.
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    return path


def place_map(source, dest):
    """Links the cached map to dest (a copy across file systems). Readers never write a map in place."""
    if os.path.lexists(dest):
        os.remove(dest)
    try:
        os.link(source, dest)
    except OSError:
        shutil.copyfile(source, dest)


def raw_picture(width, height, colour):
    """Little-endian 32-bit pixels, R in the low byte, then G, B and an alpha byte of 255;
    colour(x, y) gives (R, G, B)."""
    out = bytearray(width * height * 4)
    i = 0
    for y in range(height):
        for x in range(width):
            r, g, b = colour(x, y)
            out[i:i + 4] = bytes((r, g, b, 255))
            i += 4
    return bytes(out)


def tk820_colour_bars():
    """The index palettes' bars (20 x 600, row 0 at the top, every row one colour, t = row / 599)
    and the 300 x 300 grey picture (white, whose pixels the loader makes transparent, with a grey
    square in the middle)."""
    def ramp(y):
        return round(255 * y / 599)
    base = "/opt/zel/app/pic/"
    return {
        base + "B-R.raw": (lambda: raw_picture(20, 600, lambda x, y: (ramp(y), 0, 255 - ramp(y))),
                           "colour bar 20 x 600: blue (0, 0, 255) at the top to red (255, 0, 0)"),
        base + "G-R.raw": (lambda: raw_picture(20, 600, lambda x, y: (ramp(y), 255 - ramp(y), 0)),
                           "colour bar 20 x 600: green (0, 255, 0) at the top to red (255, 0, 0)"),
        base + "river.raw": (lambda: raw_picture(20, 600, lambda x, y: (0, ramp(y), 255)),
                             "colour bar 20 x 600: blue (0, 0, 255) at the top to cyan (0, 255, 255)"),
        base + "grey.raw": (lambda: raw_picture(300, 300, lambda x, y: (128, 128, 128)
                                                if 100 <= x < 200 and 100 <= y < 200 else (255, 255, 255)),
                            "grey picture 300 x 300: white, a (128, 128, 128) square at 100-199"),
    }


# The GPU's kernel source, read by the program at every start, installed as it stands in the tree.
TK820_KERNEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "TK820", "gpu",
                            "HelloWorld_16bit_multi_V1.cl")


def tk820_raw_files():
    """The colour bars and the GPU kernel source."""
    def kernel():
        with open(TK820_KERNEL, "rb") as f:
            return f.read()
    files = tk820_colour_bars()
    files[MAP_DIR + "HelloWorld_16bit_multi_V1.cl"] = (kernel, "the GPU kernel source (OpenCL C), kernel_KZ")
    return files


# The camera's shut-down program, which the web backend runs in place of its process after lasting
# socket failures: the stub only journals that it ran, with its arguments, and powers nothing off.
SHUTDOWN_STUB = """#!/bin/sh
# Simulated shut-down program: journals the call and exits.
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$root/sim/journal"
printf '{"event": "shutdown", "args": "%s"}\\n' "$*" >> "$root/sim/journal/shutdown.jsonl"
"""


# Band wavelength files of the line sensor, one per binning type, named "<spatial>-<spectral>.txt":
# a header line (in "1-1.txt" the first sensor row of the spectral window, the start line), then the
# centre wavelength of every binned band, CR LF line ends as the factory writes them. The 2080 sensor
# rows of the window span 400 to 1000 nm evenly.
VEX2207_BINNINGS = [(1, 1), (1, 2), (2, 2), (2, 4), (4, 1), (4, 2), (4, 4), (4, 8)]
VEX2207_START_LINE = 464
VEX2207_SENSOR_BANDS = 2080


def vex2207_band_files():
    step = 600.0 / VEX2207_SENSOR_BANDS
    files = {}
    for spatial, spectral in VEX2207_BINNINGS:
        bands = VEX2207_SENSOR_BANDS // spectral
        values = [f"{400.0 + (b * spectral + (spectral - 1) / 2.0) * step:.2f}" for b in range(bands)]
        files[f"/opt/zel/config/{spatial}-{spectral}.txt"] = "\r\n".join([str(VEX2207_START_LINE)] + values) + "\r\n"
    return files


# The pilot-app widgets of VEX2207 as the simulated aircraft's app shows them: index, type, English and
# Chinese name, and the list items or the integer range. The indexes, types and value meanings are the
# widget handlers'; integer ranges reach past the handlers' own limits, so that their clamping shows.
VEX2207_WIDGETS = [
    (0, "switch", "Grey-board sweep", "灰板摆扫", None),
    (1, "list", "XPort mode", "XPort模式",
     [("Normal", "正常模式"), ("Forward", "前向模式"), ("Vertical", "垂直模式"), ("Free", "自由模式")]),
    (2, "switch", "Manual capture", "手动采集", None),
    (3, "int_input_box", "Scan height (m)", "扫描高度(m)", (0, 1000)),
    (4, "list", "Binning", "合并模式",
     [(b, b) for b in ("2x2", "2x4", "4x1", "4x2", "4x4", "4x8")]),
    (5, "int_input_box", "Flight speed (0.1 m/s)", "飞行速度(0.1m/s)", (0, 500)),
    (6, "button", "Apply height, speed and binning", "应用高度速度合并", None),
    (7, "switch", "Manual exposure", "手动曝光", None),
    (8, "int_input_box", "Gain", "增益", (0, 100)),
    (9, "int_input_box", "Exposure time (ms)", "积分时间(ms)", (0, 1000)),
    (10, "list", "Storage block size", "存储块大小", [(s, s) for s in ("1 GiB", "5 GiB", "512 GiB")]),
    (11, "switch", "Capture by altitude", "按高度自动采集", None),
    (12, "list", "Start angle side", "起始角方向", [("Past the vertical", "越过垂直"), ("Towards the horizon", "朝向地平线")]),
    (13, "int_input_box", "Start angle (deg)", "起始角(度)", (0, 180)),
    (14, "list", "End angle side", "结束角方向", [("Past the vertical", "越过垂直"), ("Towards the horizon", "朝向地平线")]),
    (15, "int_input_box", "End angle (deg)", "结束角(度)", (0, 180)),
    (16, "button", "Free sweep", "自由摆扫", None),
]


def widget_description(widgets, language):
    """The "widgets.json" text of one language (0 English, 1 Chinese)."""
    out = []
    for index, kind, en, cn, extra in widgets:
        w = {"index": index, "type": kind, "name": (en, cn)[language]}
        if kind == "list":
            w["items"] = [item[language] for item in extra]
        elif kind == "int_input_box":
            w["min"], w["max"] = extra
        out.append(w)
    rows = ",\n  ".join(json.dumps(w, ensure_ascii=False) for w in out)
    return '{"widgets": [\n  ' + rows + "\n]}\n"


def vex2207_widget_files():
    base = "/opt/zel/app/widget_file/"
    return {base + "en_big_screen/widgets.json": widget_description(VEX2207_WIDGETS, 0),
            base + "cn_big_screen/widgets.json": widget_description(VEX2207_WIDGETS, 1)}


PROGRAMS = {
    "VEX2207": Program(
        media_dir="/mnt/cf_card/",
        device_node="/dev/nvme0n1p1",
        config_tables={
            "config": [
                ("PhotoFormatType", "0"),
                ("AppType", "0"),
                ("ApiPortType", "1"),
                ("SyncSignalType", "2"),
                ("WorkMode", "0"),
                ("SwirMaxExpTime", "5"),
            ],
            "trigger": [
                ("StorageSizeType", "0"),
                ("SpatialSpectral", "0"),
                ("FrameRate", "0"),
                ("PhotoMode", "0"),
                ("TimeInterval", "1.000000"),
                ("MinValidAltitude", "0.000000"),
                ("SignalTrigType", "0"),
                ("PwmThreshold", "1.500000"),
                ("Overlap", "0.000000"),
                ("FlyAltitude", "1.000000"),
                ("RefFlyVelocity", "0.000000"),
            ],
            "video": [
                ("VideoBitrate", "2"),
                ("Resolution", "3"),
                ("HDMI", "0"),
            ],
        },
        info_rows=[
            ("Cmos1Band", "450"),
            ("Cmos2Band", "555"),
            ("Cmos3Band", "660"),
            ("Cmos4Band", "720"),
            ("Cmos5Band", "840"),
            ("Cmos6Band", "840"),
            ("Use720BandHP", "0"),
            ("Language", "0"),
            ("FactoryIP", LOOPBACK),
            ("ProductIP", LOOPBACK),
            ("ExtendNetIP", LOOPBACK),
            ("UserServerIP", LOOPBACK),
            ("ApiCmdPort", "23001"),
            ("ApiMediaPort", "23002"),
            ("H264SendPort", "23008"),
            ("SN", "VEXSIM0001"),
            ("SoftwareVersion", "V1.0.0"),
            ("HardwareVersion", "V1.0"),
            ("VendorInfo", "0"),
            ("Mac", DEFAULT_MAC),
            ("PolDirection", "0"),
        ],
        calibration_sections=2,
        calibration_keys=vex2207_calibration_keys(),
        l_values=[0.0026222] * 2 + [0.0066222] * 8,
        # The camera interface's attributes at driver load: packed 12-bit, low-aligned. The program's
        # bring-up writes them; the simulated capture node reads them when streaming starts.
        sysfs_files={
            "/sys/devices/platform/rkcif-mipi-lvds2/compact_test": "1 1 1 1",
            "/sys/devices/platform/rkcif-mipi-lvds2/is_high_align": "0 0 0 0",
            # CPU at 45 °C; the Si7020 (about 25 °C, 40 %) and TMP102 files of the drivers it carries.
            "/sys/devices/virtual/thermal/thermal_zone0/temp": "45000\n",
            "/sys/bus/iio/devices/iio:device0/in_temp_raw": "6700\n",
            "/sys/bus/iio/devices/iio:device0/in_humidityrelative_raw": "6029\n",
            "/sys/class/hwmon/hwmon0/temp1_input": "31500\n",
            # The pressure sensor's temperature, thousandths of a degree, as the shared block shows it.
            "/sys/bus/iio/devices/iio:device0/in_temp_input": "25300\n",
        },
        # The simulated aircraft writes its journal and captures only where this exists.
        standin_dirs=["/sim/psdk"],
        band_files=vex2207_band_files(),
        stub_programs={"/proc/boot/shutdown": SHUTDOWN_STUB},
        widget_files=vex2207_widget_files(),
    ),
    # The trigger, task and product rows the program does not fix are the builder's own.
    "TK820": Program(
        media_dir="/mnt/udisk/",
        device_node="/dev/sda1",
        config_tables={
            "config": [
                ("AppType", "1"),
                ("WorkMode", "0"),
                ("GpuMode", "0"),
                ("OSD", "1"),
                ("HDMI", "0"),
                ("PhotoFormatType", "0"),
                ("ApiPortType", "0"),
                ("SyncSignalType", "2"),
                ("PowerMode", "0"),
                # The image transmission's progress as the factory leaves it, the values a format stores.
                ("TransSetNum", "0"),
                ("TransSetImageNum", "1"),
                ("TransRefNum", "0"),
                ("TransRefImageNum", "1"),
            ],
            "trigger": [
                ("PhotoMode", "0"),
                ("TimeInterval", "1.000000"),
                ("MinValidAltitude", "0.000000"),
                ("SignalTrigType", "0"),
                ("PwmThreshold", "1.500000"),
                ("Overlap", "80.000000"),
                ("FlyAltitude", "100.000000"),
                ("RefFlyVelocity", "0.000000"),
            ],
            "video": [
                ("VideoBitrate", "4"),
                ("VideoResolution", "3"),
            ],
            "task": [
                ("TaskEnable", "0"),
                ("TaskLoop", "1"),
                ("StartTime", "20240101080000"),
                ("StopTime", "20240101170000"),
                ("TaskCaptureMode", "1"),
                ("TaskPara1", "2.000000"),
                ("TaskPara2", "0.000000"),
            ],
        },
        info_rows=[
            ("Language", "0"),
            ("FactoryIP", LOOPBACK),
            ("ProductIP", LOOPBACK),
            ("ExtendNetIP", LOOPBACK),
            ("UserServerIP", LOOPBACK),
            ("ApiCmdPort", "23001"),
            ("ApiMediaPort", "23002"),
            ("H264SendPort", "23008"),
            ("SN", "TK820SIM0001"),
            ("SoftwareVersion", "V1.0.0"),
            ("HardwareVersion", "V1.0"),
            ("VendorInfo", "1"),
            ("Cmos1Band", "450"),
            ("Cmos2Band", "555"),
            ("Cmos3Band", "660"),
            ("Cmos4Band", "720"),
            ("Cmos5Band", "840"),
            ("Use720BandHP", "0"),
            ("Mac", "2:0:0:8:20:1"),
        ],
        calibration_sections=5,
        calibration_keys=tk820_calibration_keys(),
        calibration_digest=True,
        registration_maps=True,
        l_values=[0.05, 0.06, 0.07, 0.08, 0.09],
        raw_files=tk820_raw_files(),
        # The OSD's text font: a free font in the place of the one the board carries.
        font_files={"/opt/zel/app/simhei.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        # Run by the web backend after repeated socket failures.
        stub_programs={"/proc/boot/shutdown": SHUTDOWN_STUB},
        # The on-device web server's folder, where the preview thread writes the live-view pictures.
        work_dirs={"/tmp/video/": "live-view pictures for the web server"},
    ),
}

CONFIG_DIR = "/opt/zel/config/"


def under(root, board_path):
    return os.path.join(root, board_path.lstrip("/"))


def write_database(path, tables):
    if os.path.lexists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    try:
        with db:
            for table, rows in tables.items():
                db.execute(f'CREATE TABLE "{table}" (item TEXT, value TEXT)')
                db.executemany(f'INSERT INTO "{table}" (item, value) VALUES (?, ?)', rows)
    finally:
        db.close()


def value_kind(default):
    """What the program reads from an item with this default: "whole number", "number" or None (text).
    The tables hold the program's defaults, so their form is the item's type."""
    try:
        int(default, 10)
        return "whole number"
    except ValueError:
        pass
    try:
        float(default)
        return "number"
    except ValueError:
        return None


def refused_value(value, default):
    """Why value does not fit an item whose default is default, or None when it fits."""
    kind = value_kind(default)
    try:
        if kind == "whole number":
            int(value, 10)
        elif kind == "number" and not math.isfinite(float(value)):
            raise ValueError
    except ValueError:
        return f"{value!r} is not a {kind}, as the program reads it (the default is {default!r})"
    return None


def apply_overrides(tables, overrides):
    """Returns a copy of tables with each (table, item, value) set; raises ValueError for a table
    the program does not have, or a value its item's type refuses (an item the table lacks is added
    as text)."""
    out = {name: list(rows) for name, rows in tables.items()}
    for table, item, value in overrides:
        if table not in out:
            raise ValueError(f"no table {table}")
        rows = out[table]
        default = dict(tables[table]).get(item)
        for i, (name, _) in enumerate(rows):
            if name == item:
                why = default is not None and refused_value(value, default)
                if why:
                    raise ValueError(f"{table}.{item}: {why}")
                rows[i] = (item, value)
                break
        else:
            rows.append((item, value))
    return out


def calibration_text(program):
    lines = []
    for k in range(1, program.calibration_sections + 1):
        if lines:
            lines.append("")
        lines.append(f"[CalibrationCoefficient{k}]")
        lines.extend(f"{key}={value(k)}" for key, value in program.calibration_keys)
    return "\n".join(lines) + "\n" if lines else ""


def rows_text(tables):
    return ", ".join(f"{table} ({len(rows)} rows)" for table, rows in tables.items())


CALPANEL_PATH = "/opt/zel/app/libcalPanel.so"


def build(root, name, overrides=(), maps=False, usb_maps=False, map_cache=None, calpanel=None):
    """Lays out the program's camera under root; [(path under the root, what it is)] of what it wrote.
    maps / usb_maps: the registration maps installed / as USB copies for the serial, linked from
    map_cache (built there once) or built under the root. calpanel: the built grey-board detector,
    installed where both programs load it from."""
    program = PROGRAMS[name]
    if (maps or usb_maps) and not program.registration_maps:
        raise ValueError(f"{name} has no registration maps")
    config_dir = under(root, CONFIG_DIR)
    os.makedirs(config_dir, exist_ok=True)
    laid = []

    config_tables = dict(program.config_tables)
    ini = calibration_text(program) if program.calibration_sections and program.calibration_keys else None
    if program.calibration_digest and ini is not None:
        config_tables["config"] = config_tables["config"] + [
            ("calibrationDataMD5", hashlib.md5(ini.encode("ascii")).hexdigest())]
    info_tables = {"info": program.info_rows}
    config_overrides = [o for o in overrides if o[0] != "info"]
    info_overrides = [o for o in overrides if o[0] == "info"]
    config_tables = apply_overrides(config_tables, config_overrides)
    info_tables = apply_overrides(info_tables, info_overrides)
    write_database(os.path.join(config_dir, "config.db"), config_tables)
    write_database(os.path.join(config_dir, "product_info.db"), info_tables)
    laid.append((CONFIG_DIR + "config.db", "settings database: " + rows_text(config_tables)))
    laid.append((CONFIG_DIR + "product_info.db", "product database: " + rows_text(info_tables)))

    if ini is not None:
        with open(os.path.join(config_dir, "calibrationData.ini"), "w", encoding="ascii", newline="") as f:
            f.write(ini)
        laid.append((CONFIG_DIR + "calibrationData.ini",
                     f"calibration: sections CalibrationCoefficient1 to {program.calibration_sections}, "
                     f"{len(program.calibration_keys)} keys each"))
    if program.l_values:
        with open(os.path.join(config_dir, "averageLValue.dat"), "wb") as f:
            f.write(struct.pack(f"<{len(program.l_values)}d", *program.l_values))
        laid.append((CONFIG_DIR + "averageLValue.dat", f"grey-board L values: {len(program.l_values)} doubles"))

    for board_path, (make, what) in program.raw_files.items():
        path = under(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(make())
        laid.append((board_path, what))

    os.makedirs(under(root, program.media_dir), exist_ok=True)
    node = under(root, program.device_node)
    os.makedirs(os.path.dirname(node), exist_ok=True)
    if not os.path.exists(node):
        open(node, "wb").close()
    os.makedirs(under(root, "/tmp"), exist_ok=True)
    for board_path, content in program.sysfs_files.items():
        path = under(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as f:
            f.write(content)
        laid.append((board_path, "kernel file: " + content.strip()))
    for board_path, content in program.band_files.items():
        with open(under(root, board_path), "w", encoding="ascii", newline="") as f:
            f.write(content)
        lines = content.splitlines()
        laid.append((board_path, f"band wavelengths: header {lines[0]}, {len(lines) - 1} bands"))
    for board_path, script in program.stub_programs.items():
        path = under(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as f:
            f.write(script)
        os.chmod(path, 0o755)
        laid.append((board_path, "stub program: journals its call to sim/journal/" +
                     os.path.basename(board_path) + ".jsonl"))
    for board_path, source in program.font_files.items():
        path = under(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
        laid.append((board_path, "OSD font: " + os.path.basename(source)))
    for board_path, content in program.widget_files.items():
        path = under(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        laid.append((board_path, f"pilot-app widget layout: {len(json.loads(content)['widgets'])} widgets"))
    if maps or usb_maps:
        map_dir = under(root, MAP_DIR)
        os.makedirs(map_dir, exist_ok=True)
        # Without a cache the maps are built in place, or (USB copies only) in a scratch directory.
        scratch = None if map_cache or maps else tempfile.mkdtemp(dir=root)
        cache = map_cache or scratch or map_dir
        serial = dict(info_tables["info"]).get("SN", "")
        for band in range(1, 6):
            source = cached_map(cache, band)
            targets = ([MAP_DIR + f"Band_{band}.dat"] if maps else []) + \
                      ([program.media_dir + f"{serial}_Band_{band}.dat"] if usb_maps else [])
            for board_path in targets:
                dest = under(root, board_path)
                if os.path.abspath(dest) != os.path.abspath(source):
                    place_map(source, dest)
                dx, dy = TK820_BAND_OFFSETS[band - 1]
                laid.append((board_path, f"registration map of band {band}: offset ({dx}, {dy})"))
        if scratch:
            shutil.rmtree(scratch)
    if calpanel:
        dest = under(root, CALPANEL_PATH)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(calpanel, dest)
        laid.append((CALPANEL_PATH, "grey-board detector: a copy of " + os.path.abspath(calpanel)))
    # Every stand-in reads its settings file from sim/ and keeps its control socket and journal there.
    os.makedirs(under(root, "/sim/journal"), exist_ok=True)
    laid.append(("/sim/", "the stand-ins' settings files, control sockets and journals (sim/journal/)"))
    for board_path in program.standin_dirs:
        os.makedirs(under(root, board_path), exist_ok=True)
        laid.append((board_path.rstrip("/") + "/", "directory of a stand-in's output"))
    for board_path, what in program.work_dirs.items():
        os.makedirs(under(root, board_path), exist_ok=True)
        laid.append((board_path, what))
    laid.append((program.media_dir, "storage medium (mount directory)"))
    laid.append((program.device_node, "storage device node (an empty file)"))
    laid.append(("/tmp/", "FIFOs and files of the neighbouring processes"))
    return laid


CAPTURE_KINDS = ("set", "ref", "grey")
CAPTURE_SIZE = 300
CAPTURE_MIN_SIZE = 101  # the file push refuses smaller files


def parse_captures(text):
    """KIND:NNN:[FIRST[-LAST]][:SIZE] -> (kind, folder, first, last, size); first and last are None for
    an empty folder pair."""
    parts = text.split(":")
    try:
        if len(parts) not in (3, 4) or parts[0] not in CAPTURE_KINDS:
            raise ValueError
        folder = int(parts[1])
        first = last = None
        if parts[2]:
            a, _, b = parts[2].partition("-")
            first, last = int(a), int(b or a)
        size = int(parts[3]) if len(parts) == 4 else CAPTURE_SIZE
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected KIND:NNN:[FIRST[-LAST]][:SIZE] with KIND set, ref or grey, "
                                         f"got {text!r}") from None
    if not 0 <= folder <= 998 or (first is not None and not 1 <= first <= last <= 9999) or \
            size < CAPTURE_MIN_SIZE:
        raise argparse.ArgumentTypeError(f"out of range in {text!r}: folder 0-998, captures 1-9999, "
                                         f"size at least {CAPTURE_MIN_SIZE}")
    return parts[0], folder, first, last, size


def capture_bytes(name, size):
    """The content of a capture file: its own name repeated, so every file differs from every other."""
    unit = (name + "|").encode("ascii")
    return (unit * (size // len(unit) + 1))[:size]


def capture_names(kind, folder, idx, bands):
    set_dir, ref_dir = f"IMG_SET_{folder:03d}", f"IMG_REF_{folder:03d}"
    if kind == "grey":
        return [f"{set_dir}/TK820_{idx:04d}_(greyboard){b:3d}nm.tif" for b in bands]
    if kind == "ref":
        return [f"{ref_dir}/TK820_REF_{idx:04d}_{b:3d}nm.jpg" for b in bands] + [f"{ref_dir}/TK820_{idx:04d}_RGB.jpg"]
    return [f"{set_dir}/TK820_{idx:04d}_{b:3d}nm.tif" for b in bands] + [f"{set_dir}/TK820_{idx:04d}_RGB.jpg"]


def write_captures(root, name, specs):
    """Writes capture groups of small files into the picture folders of the root's medium, named with
    the bands of its product database; [(path, what)]."""
    program = PROGRAMS[name]
    if name != "TK820":
        raise ValueError(f"{name} has no capture groups")
    db = under(root, CONFIG_DIR + "product_info.db")
    if not os.path.exists(db):
        raise ValueError(f"no product database at {db}: lay the camera out first")
    with sqlite3.connect(db) as conn:
        rows = dict(conn.execute("select item, value from info"))
    bands = [int(rows.get(f"Cmos{i}Band", "0")) for i in range(1, 6)]
    laid = []
    for kind, folder, first, last, size in specs:
        for sub in (f"IMG_SET_{folder:03d}", f"IMG_REF_{folder:03d}"):
            os.makedirs(under(root, program.media_dir + sub), exist_ok=True)
        count = 0
        for idx in range(first, last + 1) if first is not None else ():
            for rel in capture_names(kind, folder, idx, bands):
                with open(under(root, program.media_dir + rel), "wb") as f:
                    f.write(capture_bytes(rel, size))
                count += 1
        what = {"set": "raw groups", "ref": "reflectance groups", "grey": "grey-board shots"}[kind]
        span = f"{first}-{last}" if first is not None else "none"
        laid.append((f"{program.media_dir}IMG_SET_{folder:03d}/", f"{what} {span}: {count} files of {size} bytes"
                     if kind != "ref" else "folder of the pair"))
        laid.append((f"{program.media_dir}IMG_REF_{folder:03d}/", f"{what} {span}: {count} files of {size} bytes"
                     if kind == "ref" else "folder of the pair"))
    return laid


def parse_override(text):
    key, sep, value = text.partition("=")
    table, dot, item = key.partition(".")
    if not sep or not dot or not table or not item:
        raise argparse.ArgumentTypeError(f"expected TABLE.ITEM=VALUE, got {text!r}")
    return table, item, value


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"camera_root: {message} (see --help)\n")


def main(argv):
    parser = Arguments(description="Lays out a simulated camera root for ZEL_ROOT.")
    parser.add_argument("root", help="directory of the simulated camera (created when missing)")
    parser.add_argument("program", type=str.upper, choices=sorted(PROGRAMS), help="camera program (either letter case)")
    parser.add_argument("--set", dest="overrides", action="append", default=[], type=parse_override,
                        metavar="TABLE.ITEM=VALUE", help="override or add one row")
    parser.add_argument("--maps", action="store_true",
                        help="TK820: the five registration maps under opt/zel/gpuTk820")
    parser.add_argument("--usb-maps", action="store_true",
                        help="TK820: copies of the maps on the USB disk, named after the serial")
    parser.add_argument("--map-cache", metavar="DIR",
                        help="build the maps once in DIR and link them into the root")
    parser.add_argument("--calpanel", metavar="LIB",
                        help="the built grey-board detector, installed as opt/zel/app/libcalPanel.so")
    parser.add_argument("--captures", action="append", default=[], type=parse_captures,
                        metavar="KIND:NNN:[FIRST[-LAST]][:SIZE]",
                        help="TK820: capture groups of small files in IMG_SET_NNN / IMG_REF_NNN: set (five "
                             "band TIFFs and the RGB JPEG), ref (five reflectance JPEGs and the RGB JPEG) or "
                             "grey (grey-board shots), captures FIRST to LAST (none: an empty folder pair), "
                             f"SIZE bytes each (default {CAPTURE_SIZE}, at least {CAPTURE_MIN_SIZE})")
    parser.add_argument("--captures-only", action="store_true",
                        help="write only the --captures into a root laid out before, leaving the rest")
    args = parser.parse_args(argv)
    if args.calpanel and not os.path.isfile(args.calpanel):
        print(f"camera_root: --calpanel {args.calpanel}: no such file", file=sys.stderr)
        return 1
    # Every --set is checked before anything is written, so a refused one leaves no partial root.
    program = PROGRAMS[args.program]
    try:
        apply_overrides(dict(program.config_tables, info=program.info_rows), args.overrides)
    except ValueError as e:
        print(f"camera_root: {e}", file=sys.stderr)
        return 1
    if (args.captures or args.captures_only) and args.program != "TK820":
        print(f"camera_root: {args.program} has no capture groups", file=sys.stderr)
        return 1
    try:
        laid = [] if args.captures_only else build(args.root, args.program, args.overrides, args.maps,
                                                   args.usb_maps, args.map_cache, args.calpanel)
        if args.captures or args.captures_only:
            laid += write_captures(args.root, args.program, args.captures)
    except (OSError, sqlite3.Error, ValueError) as e:
        print(f"camera_root: {e}", file=sys.stderr)
        return 1
    print(f"camera_root: a {args.program} camera under {os.path.abspath(args.root)}:")
    width = max((len(path.lstrip("/")) for path, _ in laid), default=0)
    for path, what in laid:
        print(f"  {path.lstrip('/'):<{width}}  {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
