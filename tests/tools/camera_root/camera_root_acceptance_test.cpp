// The camera-root builder, read back with the sqlite3 tool: both programs' layouts, the default rows
// with loopback addresses, overrides, and a rebuild over an existing root.
#include "camera_root.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

struct LayoutCase {
    const char *program;
    const char *configTables;  // as sqlite3 lists them, one per line
    const char *media;
    const char *device;
};

constexpr LayoutCase kLayouts[] = {
    {"VEX2207", "config\ntrigger\nvideo\n", "mnt/cf_card", "dev/nvme0n1p1"},
    {"TK820", "config\ntask\ntrigger\nvideo\n", "mnt/udisk", "dev/sda1"},
};

}  // namespace

TEST(CameraRoot, LaysOutEachProgramsCamera) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE(c.program);
        TempDir root;
        ToolResult built = buildCameraRoot(root.path(), c.program);
        ASSERT_EQ(built.status, 0) << built.out;

        const char *tables = "select name from sqlite_master where type='table' order by name;";
        EXPECT_EQ(sqliteOutput(configDb(root.path()), tables), c.configTables);
        EXPECT_EQ(sqliteOutput(infoDb(root.path()), tables), "info\n");
        // Every table has the two text columns the access layer queries.
        for (const char *t : {"config", "trigger", "video", "info"}) {
            std::string db = std::strcmp(t, "info") == 0 ? infoDb(root.path()) : configDb(root.path());
            EXPECT_EQ(
                sqliteOutput(db, std::string("select name || ' ' || type from pragma_table_info('") + t + "');"),
                "item TEXT\nvalue TEXT\n")
                << t;
        }

        EXPECT_TRUE(fs::is_directory(root / c.media));
        EXPECT_TRUE(fs::is_regular_file(root / c.device));
        EXPECT_TRUE(fs::is_directory(root / "tmp"));
        // The stand-ins' settings files go into sim/ before they start: it is there from the start.
        EXPECT_TRUE(fs::is_directory(root / "sim/journal"));
        // It says what it laid out, one line each.
        const std::string media = std::string(c.media) + "/ ", device = std::string(c.device) + " ";
        for (const std::string &what : {std::string("opt/zel/config/config.db "),
                                        std::string("opt/zel/config/product_info.db "), media, device,
                                        std::string("tmp/ "), std::string("sim/ ")})
            EXPECT_NE(built.out.find("\n  " + what), std::string::npos) << what << "\n" << built.out;
    }
}

TEST(CameraRoot, Vex2207RowsHoldDefaultsWithLoopbackAddresses) {
    TempDir root;
    ASSERT_EQ(buildCameraRoot(root.path(), "VEX2207").status, 0);
    const std::string cfg = configDb(root.path()), info = infoDb(root.path());

    struct Row {
        const std::string *db;
        const char *table, *item, *value;
    };
    const Row rows[] = {
        {&cfg, "config", "PhotoFormatType", "0"}, {&cfg, "config", "AppType", "0"},
        {&cfg, "config", "ApiPortType", "1"},     {&cfg, "config", "SyncSignalType", "2"},
        {&cfg, "config", "WorkMode", "0"},        {&cfg, "config", "SwirMaxExpTime", "5"},
        {&cfg, "video", "VideoBitrate", "2"},     {&cfg, "video", "Resolution", "3"},
        {&cfg, "video", "HDMI", "0"},             {&cfg, "trigger", "StorageSizeType", "0"},
        {&cfg, "trigger", "SpatialSpectral", "0"}, {&cfg, "trigger", "FrameRate", "0"},
        {&cfg, "trigger", "PhotoMode", "0"},      {&info, "info", "Cmos1Band", "450"},
        {&info, "info", "Cmos4Band", "720"},      {&info, "info", "Cmos6Band", "840"},
        {&info, "info", "Use720BandHP", "0"},     {&info, "info", "ApiCmdPort", "23001"},
        {&info, "info", "ApiMediaPort", "23002"}, {&info, "info", "H264SendPort", "23008"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.item);
        EXPECT_EQ(
            sqliteOutput(*r.db, std::string("select value from ") + r.table + " where item='" + r.item + "';"),
            std::string(r.value) + "\n");
    }
    // No address of the factory network: every address row is loopback.
    EXPECT_EQ(sqliteOutput(info, "select item, value from info where item like '%IP' order by item;"),
              "ExtendNetIP|127.0.0.1\nFactoryIP|127.0.0.1\nProductIP|127.0.0.1\nUserServerIP|127.0.0.1\n");
    // One row per item in every table.
    for (const char *t : {"config", "trigger", "video"})
        EXPECT_EQ(sqliteOutput(cfg, std::string("select count(*) - count(distinct item) from ") + t + ";"), "0\n")
            << t;
    EXPECT_EQ(sqliteOutput(info, "select count(*) - count(distinct item) from info;"), "0\n");

    // Ten little-endian doubles, two calibration sections with plain keys before their _new kin.
    std::string lv = readFile(root / "opt/zel/config/averageLValue.dat");
    ASSERT_EQ(lv.size(), 80u);
    double first, last;
    std::memcpy(&first, lv.data(), 8);
    std::memcpy(&last, lv.data() + 72, 8);
    EXPECT_DOUBLE_EQ(first, 0.0026222);
    EXPECT_DOUBLE_EQ(last, 0.0066222);
    std::string ini = readFile(root / "opt/zel/config/calibrationData.ini");
    EXPECT_NE(ini.find("[CalibrationCoefficient1]\n"), std::string::npos);
    EXPECT_NE(ini.find("\n[CalibrationCoefficient2]\n"), std::string::npos);
    EXPECT_EQ(ini.find("[CalibrationCoefficient3]"), std::string::npos);
    EXPECT_LT(ini.find("RadiometricCalibration1="), ini.find("RadiometricCalibration1_new="));
    EXPECT_LT(ini.find("VignettingPolynomial1="), ini.find("VignettingPolynomial1_new="));
}

TEST(CameraRoot, OverridesReplaceOrAddRowsAndRebuildsStartAfresh) {
    TempDir root;
    ASSERT_EQ(buildCameraRoot(root.path(), "VEX2207", {"info.SN=ABCDEFGHIJKL", "trigger.Extra=7"}).status, 0);
    EXPECT_EQ(sqliteOutput(infoDb(root.path()), "select value from info where item='SN';"), "ABCDEFGHIJKL\n");
    EXPECT_EQ(sqliteOutput(configDb(root.path()), "select value from trigger where item='Extra';"), "7\n");

    // A rebuild replaces the databases: the override and the added row are gone, nothing is doubled.
    ASSERT_EQ(sqlite(configDb(root.path()), "update config set value='9' where item='AppType';").status, 0);
    ASSERT_EQ(buildCameraRoot(root.path(), "VEX2207").status, 0);
    EXPECT_EQ(sqliteOutput(infoDb(root.path()), "select count(*), min(value) from info where item='SN';"),
              "1|VEXSIM0001\n");
    EXPECT_EQ(sqliteOutput(configDb(root.path()), "select count(*) from trigger where item='Extra';"), "0\n");
    EXPECT_EQ(sqliteOutput(configDb(root.path()), "select value from config where item='AppType';"), "0\n");

    // TK820's tables take overrides too, task among them.
    TempDir tk;
    ASSERT_EQ(buildCameraRoot(tk.path(), "TK820", {"task.TaskEnable=1", "info.SN=TK1"}).status, 0);
    EXPECT_EQ(sqliteOutput(configDb(tk.path()), "select value from task where item='TaskEnable';"), "1\n");
    EXPECT_EQ(sqliteOutput(infoDb(tk.path()), "select value from info where item='SN';"), "TK1\n");
}

TEST(CameraRoot, RefusesUnknownProgramsTablesAndMalformedOverrides) {
    struct Bad {
        const char *program;
        const char *set;
    };
    constexpr Bad kBad[] = {
        {"X100", nullptr},
        {"VEX2207", "task.TaskEnable=1"},  // VEX2207 has no task table
        {"VEX2207", "SN=1"},
        {"VEX2207", "info.SN"},
    };
    for (const Bad &b : kBad) {
        SCOPED_TRACE(b.set ? b.set : b.program);
        TempDir root;
        std::vector<std::string> sets;
        if (b.set) sets.push_back(b.set);
        ToolResult r = buildCameraRoot(root.path(), b.program, sets);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.out.empty());
        // Refused before anything is written: no partial root.
        EXPECT_TRUE(std::filesystem::is_empty(root.path())) << r.out;
    }
}
