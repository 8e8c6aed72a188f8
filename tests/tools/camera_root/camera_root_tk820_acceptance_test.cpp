// The camera-root builder's TK820 camera, read back with the sqlite3 tool and as raw files, and the
// builder's command line tried as a new user would.
#include "camera_root.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace zeltest;
namespace fs = std::filesystem;

// Counts each table's rows against the exact list of items, so a key missing, extra or doubled in
// any of the five tables fails the comparison.
TEST(CameraRootTk820, EveryKeyTheLoadersReadHasOneRow) {
    TempDir root;
    ToolResult built = buildCameraRoot(root.path(), "TK820");
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string cfg = configDb(root.path()), info = infoDb(root.path());

    struct Table {
        const std::string *db;
        const char *table;
        const char *items;  // as sqlite3 lists them, sorted
    };
    // Each items string lists every row's item in the byte order sqlite3 sorts by, so upper-case
    // names come before calibrationDataMD5.
    const Table tables[] = {
        {&cfg, "config",
         "ApiPortType\nAppType\nGpuMode\nHDMI\nOSD\nPhotoFormatType\nPowerMode\nSyncSignalType\n"
         "TransRefImageNum\nTransRefNum\nTransSetImageNum\nTransSetNum\nWorkMode\ncalibrationDataMD5\n"},
        {&cfg, "trigger",
         "FlyAltitude\nMinValidAltitude\nOverlap\nPhotoMode\nPwmThreshold\nRefFlyVelocity\nSignalTrigType\n"
         "TimeInterval\n"},
        {&cfg, "video", "VideoBitrate\nVideoResolution\n"},
        {&cfg, "task", "StartTime\nStopTime\nTaskCaptureMode\nTaskEnable\nTaskLoop\nTaskPara1\nTaskPara2\n"},
        {&info, "info",
         "ApiCmdPort\nApiMediaPort\nCmos1Band\nCmos2Band\nCmos3Band\nCmos4Band\nCmos5Band\nExtendNetIP\n"
         "FactoryIP\nH264SendPort\nHardwareVersion\nLanguage\nMac\nProductIP\nSN\nSoftwareVersion\n"
         "Use720BandHP\nUserServerIP\nVendorInfo\n"},
    };
    for (const Table &t : tables) {
        SCOPED_TRACE(t.table);
        EXPECT_EQ(sqliteOutput(*t.db, std::string("select item from ") + t.table + " order by item;"),
                  t.items);
    }
    // The same four address rows the VEX2207 layout holds, each set to loopback.
    EXPECT_EQ(sqliteOutput(info, "select item, value from info where item like '%IP' order by item;"),
              "ExtendNetIP|127.0.0.1\nFactoryIP|127.0.0.1\nProductIP|127.0.0.1\nUserServerIP|127.0.0.1\n");
    // Values come back ordered by item: AppType, OSD, SyncSignalType give 1, 1, 2.
    EXPECT_EQ(sqliteOutput(cfg,
                           "select value from config where item in ('AppType','OSD','SyncSignalType') "
                           "order by item;"),
              "1\n1\n2\n");
    // The image transmission's progress as a format leaves it: the camera only ever updates these rows.
    EXPECT_EQ(sqliteOutput(cfg, "select item || '=' || value from config where item like 'Trans%' order by rowid;"),
              "TransSetNum=0\nTransSetImageNum=1\nTransRefNum=0\nTransRefImageNum=1\n");

    // Five calibration sections; five L values; the bars at their exact sizes.
    const std::string ini = readFile(root / "opt/zel/config/calibrationData.ini");
    // Checks that section k opens with RadiometricCalibration1 = 6000 + 100·k as its first key; k
    // = 1 gives 6100 and k = 5 gives 6500.
    for (int k = 1; k <= 5; ++k)
        EXPECT_NE(ini.find("[CalibrationCoefficient" + std::to_string(k) +
                           "]\nRadiometricCalibration1=" + std::to_string(6000 + 100 * k) + "\n"),
                  std::string::npos)
            << k;
    EXPECT_EQ(ini.find("[CalibrationCoefficient6]"), std::string::npos);
    const std::string lv = readFile(root / "opt/zel/config/averageLValue.dat");
    // Five doubles of 8 bytes each, so the last one starts at byte 32.
    ASSERT_EQ(lv.size(), 40u);
    double last;
    memcpy(&last, lv.data() + 32, sizeof last);
    EXPECT_DOUBLE_EQ(last, 0.09);
    for (const char *bar : {"B-R.raw", "G-R.raw", "river.raw"})
        EXPECT_EQ(fs::file_size(root / (std::string("opt/zel/app/pic/") + bar)), 48000u) << bar;
    const std::string grey = readFile(root / "opt/zel/app/pic/grey.raw");
    // 300 × 300 pixels of 4 bytes each; the pixel at row 150, column 150 sits at byte (150·300 +
    // 150)·4.
    ASSERT_EQ(grey.size(), 360000u);
    EXPECT_EQ(grey.substr(0, 4), std::string("\xff\xff\xff\xff", 4));  // white, R first
    EXPECT_EQ(grey.substr((150 * 300 + 150) * 4, 4), std::string("\x80\x80\x80\xff", 4));
    const std::string br = readFile(root / "opt/zel/app/pic/B-R.raw");
    EXPECT_EQ(br.substr(0, 4), std::string("\x00\x00\xff\xff", 4));           // blue at the top
    EXPECT_EQ(br.substr(br.size() - 4), std::string("\xff\x00\x00\xff", 4));  // red at the bottom
    EXPECT_NE(built.out.find("\n  opt/zel/app/pic/grey.raw "), std::string::npos) << built.out;
    // The OSD font: the free DejaVu Sans where the board keeps its font.
    EXPECT_EQ(readFile(root / "opt/zel/app/simhei.ttf"),
              readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    EXPECT_NE(built.out.find("\n  opt/zel/app/simhei.ttf "), std::string::npos) << built.out;
}

// The GPU's coefficients fit the still writer's 15 characters, the digest row is md5sum's, and the
// maps undo each band's offset; installed maps and USB copies (named after the serial) agree.
TEST(CameraRootTk820, CalibrationDigestAndMaps) {
    TempDir root;
    const std::string cache = binaryDir() + "/tk820-maps";
    // Calls the script directly rather than through buildCameraRoot, so that the map flags and the
    // cache directory can be passed.
    ToolResult built = runTool({sourceDir() + "/tools/camera_root/camera_root.py", root.path(), "TK820",
                                "--maps", "--usb-maps", "--map-cache", cache, "--set", "info.SN=CAM-7"});
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string iniPath = root / "opt/zel/config/calibrationData.ini";
    // stdoutOnly, so the output begins with md5sum's 32-character hex digest; the row must hold
    // exactly that digest.
    ToolResult sum = runTool({"md5sum", iniPath}, true);
    EXPECT_EQ(
        sqliteOutput(configDb(root.path()), "select value from config where item='calibrationDataMD5';"),
        sum.out.substr(0, 32) + "\n");
    const std::string ini = readFile(iniPath);
    int gpuKeys = 0;
    // Looks at the text after each newline, so the file's first line is never examined. The final
    // find may return npos, and substr then takes the rest of the file.
    for (size_t at = 0; (at = ini.find('\n', at)) != std::string::npos; ++at) {
        const std::string line = ini.substr(at + 1, ini.find('\n', at + 1) - at - 1);
        // Only the values the GPU reads are held to 15 characters: every _new key, plus
        // BlackLevel.
        if (line.find("_new=") == std::string::npos && line.rfind("BlackLevel=", 0) != 0) continue;
        ++gpuKeys;
        EXPECT_LE(line.size() - line.find('=') - 1, 15u) << line;
    }
    // Thirteen such keys in each of the five sections.
    EXPECT_EQ(gpuKeys, 5 * 13);
    EXPECT_NE(ini.find("RadiometricCalibration3=0.052000\n"), std::string::npos);

    // Per-band pair added to each map cell's coordinates, band 1 first.
    const std::pair<int, int> offsets[] = {{60, 155}, {0, 105}, {0, 0}, {120, -5}, {170, 65}};
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const std::string map = root / ("opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat");
        const std::string copy = root / ("mnt/udisk/CAM-7_Band_" + std::to_string(n) + ".dat");
        // An 8-byte header of two int32s, then 2048 × 1536 cells of two doubles: 8 + 3145728·16 =
        // 50331656 bytes.
        ASSERT_EQ(fs::file_size(map), 50331656u);
        EXPECT_EQ(runTool({"cmp", map, copy}).status, 0);
        std::ifstream f(map, std::ios::binary);
        int32_t header[2];
        double first[2], last[2];
        f.read(reinterpret_cast<char *>(header), sizeof header);
        f.read(reinterpret_cast<char *>(first), sizeof first);
        // Seeks 16 bytes back from the end to read the last cell's pair.
        f.seekg(-static_cast<std::streamoff>(sizeof last), std::ios::end);
        f.read(reinterpret_cast<char *>(last), sizeof last);
        ASSERT_TRUE(f);
        EXPECT_EQ(header[0], 2048);
        EXPECT_EQ(header[1], 1536);
        // The first cell holds the offset itself and the last cell holds (2047, 1535) plus the
        // offset; band 4 gives (2167, 1530).
        EXPECT_EQ(first[0], offsets[n - 1].first);
        EXPECT_EQ(first[1], offsets[n - 1].second);
        EXPECT_EQ(last[0], 2047 + offsets[n - 1].first);
        EXPECT_EQ(last[1], 1535 + offsets[n - 1].second);
    }
    // A second build over the same root asks VEX2207 for maps; it is refused with status 1 and a
    // single line.
    ToolResult vex =
        runTool({sourceDir() + "/tools/camera_root/camera_root.py", root.path(), "VEX2207", "--maps"});
    EXPECT_EQ(vex.status, 1);
    EXPECT_EQ(vex.out, "camera_root: VEX2207 has no registration maps\n");
}

TEST(CameraRootTk820, CommandLineAsANewUserTriesIt) {
    const std::string tool = sourceDir() + "/tools/camera_root/camera_root.py";
    // The help text must name the TK820 program, the --set flag and its TABLE.ITEM=VALUE form.
    ToolResult help = runTool({tool, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"TK820", "--set", "TABLE.ITEM=VALUE"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;

    struct Bad {
        std::vector<std::string> sets;
    };
    // One override without '=', one without a table, and one naming a table TK820 lacks.
    const Bad bad[] = {{{"info.SN"}}, {{"SN=1"}}, {{"nosuch.SN=1"}}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.sets[0]);
        TempDir root;
        ToolResult r = buildCameraRoot(root.path(), "TK820", b.sets);
        EXPECT_NE(r.status, 0);
        // One line that names the problem.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        // rfind at position 0 checks that the line starts with the tool's prefix.
        EXPECT_EQ(r.out.rfind("camera_root: ", 0), 0u) << r.out;
    }
}

// A disk that fills while a map is written: one line, and no partial map left in the cache for the
// next build to take.
TEST(CameraRootTk820, AFullDiskLeavesNoPartialMapInTheCache) {
    // A second temporary directory serves as the cache, so a map left behind there shows up as a
    // non-empty directory.
    TempDir root, cache;
    // Files of at most 1 MB; a map is 48 MB.
    ToolResult r = runTool({"sh", "-c", "ulimit -f 2048 && exec \"$@\"", "sh",
                            sourceDir() + "/tools/camera_root/camera_root.py", root.path(), "TK820", "--maps",
                            "--map-cache", cache.path()});
    // The size limit makes the write fail with errno 27 instead of letting the process be killed.
    // The tool reports that error on one line and exits with status 1, and the cache directory is
    // still empty afterwards.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "camera_root: [Errno 27] File too large\n");
    EXPECT_TRUE(fs::is_empty(cache.path()));
}
