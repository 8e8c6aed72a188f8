// Calibration of the five mono bands over simulated camera roots: the coefficients, the matrix cache
// kept by the calibration file's digest (checked with md5sum, sqlite3 and an independent computation),
// the registration maps, and their installation from the USB disk through the command-server stand-in.
#include "gpu/calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "test_support.h"
#include "util/zel_exec.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

constexpr const char *kSerial = "TK820SIM0001";

std::string md5sum(const std::string &path) {
    ToolResult r = runTool({"md5sum", path}, true);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, 32);
}

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class Tk820Calibration : public ::testing::Test {
public:
    void SetUp() override {
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
    }
    void TearDown() override { zelUseSettings(previous_); }

    std::string config(const std::string &name) const { return root_.path() + "/opt/zel/config/" + name; }
    std::string installed(int n) const { return root_.path() + "/opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat"; }
    std::string usb(int n, const std::string &serial = kSerial) const {
        return root_.path() + "/mnt/udisk/" + serial + "_Band_" + std::to_string(n) + ".dat";
    }
    std::string storedDigest() const {
        return sqliteOutput(configDb(root_.path()), "select value from config where item='calibrationDataMD5';",
                            {"-noheader"});
    }

    // Starts the command server (board paths placed under the root) as the program has it.
    void startServer() {
        server_.writeSettings(R"({"boardPaths": true})");
        ASSERT_TRUE(server_.start());
        zelExecInit();
        registerSettingsDbs(tk820Settings);
    }

    // One program start: coefficients, then the GPU thread's preparation; what it printed.
    std::string start() {
        CaptureStdout capture;
        initCalibrationPara();
        EXPECT_EQ(initPara(), 0);
        return capture.text();
    }

    ScopedRoot root_;
    CommandServer server_{root_.path()};
    const ZelProgramSettings *previous_ = nullptr;
};

// The RFC's test suite and files around the 1024-byte reads, against md5sum.
TEST_F(Tk820Calibration, Md5AgreesWithMd5sum) {
    const char *const suite[] = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                 "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
    const char *const rfc[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                               "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                               "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
                               "57edf4a22be3c955ac49da2e2107b67a"};
    for (size_t i = 0; i < sizeof suite / sizeof suite[0]; ++i) {
        SCOPED_TRACE(suite[i]);
        char out[33];
        memset(out, 'x', sizeof out);
        ASSERT_EQ(Compute_string_md5(reinterpret_cast<const unsigned char *>(suite[i]), strlen(suite[i]), out), 0);
        EXPECT_STREQ(out, rfc[i]);
        const std::string file = root_.path() + "/suite" + std::to_string(i);
        writeFile(file, suite[i]);
        ASSERT_EQ(Compute_file_md5(file.c_str(), out), 0);
        EXPECT_STREQ(out, md5sum(file).c_str());
    }
    for (size_t size : {0, 1023, 1024, 1025, 3072}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        const std::string file = root_.path() + "/bytes";
        writeFile(file, bytes);
        char out[33];
        ASSERT_EQ(Compute_file_md5(file.c_str(), out), 0);
        EXPECT_STREQ(out, md5sum(file).c_str());
    }
    char out[33];
    EXPECT_EQ(Compute_file_md5((root_.path() + "/none").c_str(), out), -1);
}

TEST_F(Tk820Calibration, CoefficientsAndDefaults) {
    initCalibrationPara();
    const RADIA_CORRECT_RARAM &b = stBand[BAND_2];
    EXPECT_DOUBLE_EQ(b.a0_cen, 0.97);
    EXPECT_DOUBLE_EQ(b.k0, 1.0);
    EXPECT_DOUBLE_EQ(b.k2, -2.0e-8);
    EXPECT_DOUBLE_EQ(b.k4, -2.0e-14);
    EXPECT_DOUBLE_EQ(b.x0, 1024);
    EXPECT_DOUBLE_EQ(b.y0, 768);
    EXPECT_DOUBLE_EQ(b.c1, 0.021);
    EXPECT_DOUBLE_EQ(b.c2, 0.022);
    EXPECT_EQ(b.DN_dark, 3840);
    EXPECT_DOUBLE_EQ(stBand[BAND_5].x0, 1030);
    // At the vignetting centre r = 0: the value is a0_cen / k0, the matrix holds k0 / a0_cen.
    EXPECT_DOUBLE_EQ(GetAValue(&b, 1024, 768), 0.97);
    const RADIA_AE_PARAM ae{2.0, 3};
    EXPECT_DOUBLE_EQ(calcRadiance(3840 + 1000, 0.5, &b, &ae), 1000 / ((0.021 * 2.0 * 3 + 0.022) * 0.5));

    fs::remove(config("calibrationData.ini"));
    initCalibrationPara();
    for (const RADIA_CORRECT_RARAM &band : stBand) {
        EXPECT_EQ(band.a0_cen, 0);
        EXPECT_EQ(band.k0, 0);
        EXPECT_EQ(band.c2, 0);
        EXPECT_EQ(band.y0, 0);
        EXPECT_EQ(band.DN_dark, 1);
    }
}

// One camera through its starts: the cache is computed, then read, recomputed when the INI file
// changes, when it is deleted and when it is short; config.db is written only for a changed INI file.
TEST_F(Tk820Calibration, MatrixCacheFollowsTheDigest) {
    // No maps here: the bands get the identity map, which keeps each start short.
    startServer();
    const std::string cache = config("Amatrix.dat");
    const std::string digest = storedDigest();
    ASSERT_EQ(digest, md5sum(config("calibrationData.ini")) + "\n");

    std::string out = start();
    EXPECT_TRUE(contains(out, "MD5 check ok!")) << out;
    EXPECT_TRUE(contains(out, "A matrix file no exists")) << out;
    EXPECT_TRUE(contains(out, "write number:1")) << out;
    ASSERT_EQ(fs::file_size(cache), A_MATRIX_FILE_SIZE);
    const size_t centre = (768 - 1) * 2048 + (1024 - 1);
    EXPECT_EQ(aMatrix[BAND_2][centre], static_cast<float>(1.0 / 0.97));
    {
        const RADIA_CORRECT_RARAM &b = stBand[BAND_2];
        ToolResult r = runTool({"/usr/bin/python3", sourceDir() + "/tests/TK820/gpu/amatrix_check.py", cache, "2",
                                "0.97", "1.0", "0", "-2.0e-08", "0", "-2.0e-14", "0", "0", "1024", "768"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(b.k1, 0);
    }

    // Unchanged: the cache is read as it stands (a marker written into it comes back).
    const float marker = 42.5f;
    {
        std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char *>(&marker), sizeof marker);
    }
    out = start();
    EXPECT_TRUE(contains(out, "MD5 check ok!")) << out;
    EXPECT_TRUE(contains(out, "A matrix file exists")) << out;
    EXPECT_FALSE(contains(out, "write number")) << out;
    EXPECT_EQ(aMatrix[BAND_1][0], marker);

    // Changed INI file: new digest stored, matrices recomputed, the next start reads the cache.
    writeFile(config("calibrationData.ini"), readFile(config("calibrationData.ini")) + "; edited\n");
    out = start();
    EXPECT_TRUE(contains(out, "MD5 check failed!")) << out;
    EXPECT_TRUE(contains(out, "write number:1")) << out;
    EXPECT_EQ(storedDigest(), md5sum(config("calibrationData.ini")) + "\n");
    EXPECT_NE(aMatrix[BAND_1][0], marker);
    EXPECT_TRUE(waitFor([&] { return !server_.commandTexts().empty(); }));
    EXPECT_EQ(server_.commandTexts(), std::vector<std::string>{"sync"});
    out = start();
    EXPECT_TRUE(contains(out, "MD5 check ok!") && contains(out, "A matrix file exists")) << out;

    // Deleted, then short: recomputed and written whole; the digest row stays.
    const std::string stored = storedDigest();
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "short" : "deleted");
        if (cut)
            fs::resize_file(cache, A_MATRIX_FILE_SIZE - 4);
        else
            fs::remove(cache);
        out = start();
        EXPECT_TRUE(contains(out, "A matrix file no exists")) << out;
        EXPECT_EQ(fs::file_size(cache), A_MATRIX_FILE_SIZE);
        EXPECT_EQ(storedDigest(), stored);
    }
    EXPECT_EQ(server_.commandTexts().size(), 1u);
    EXPECT_FALSE(fileExists(cache + ".tmp"));

    // No INI file: defaults, the digest cannot be computed, start-up goes on and writes the matrices.
    fs::remove(config("calibrationData.ini"));
    fs::remove(cache);
    out = start();
    EXPECT_TRUE(contains(out, "compute calibrationData.ini file md5 failed")) << out;
    EXPECT_EQ(stBand[BAND_3].DN_dark, 1);
    EXPECT_EQ(fs::file_size(cache), A_MATRIX_FILE_SIZE);
    EXPECT_EQ(storedDigest(), stored);
}

// A calibration change whose cache write fails (or never happens, the power going during the
// computation) must not leave the old cache passing the digest check: the next start recomputes.
TEST_F(Tk820Calibration, ChangeWithFailedCacheWriteIsRecomputed) {
    startServer();
    const std::string cache = config("Amatrix.dat");
    start();
    const size_t centre = (768 - 1) * 2048 + (1024 - 1);  // band 2's vignetting centre, N = k0 = 1
    ASSERT_EQ(aMatrix[BAND_2][centre], static_cast<float>(1.0 / 0.97));
    const std::string oldDigest = storedDigest();

    std::string ini = readFile(config("calibrationData.ini"));
    const size_t at = ini.find("RadiometricCalibration1_new=0.97");
    ASSERT_NE(at, std::string::npos);
    ini.replace(at, strlen("RadiometricCalibration1_new=0.97"), "RadiometricCalibration1_new=2.0");
    writeFile(config("calibrationData.ini"), ini);
    fs::create_directory(cache + ".tmp");  // the new cache cannot be written
    std::string out = start();
    EXPECT_TRUE(contains(out, "MD5 check failed!")) << out;
    EXPECT_TRUE(contains(out, "Open the output file error!")) << out;
    EXPECT_EQ(storedDigest(), oldDigest);

    fs::remove(cache + ".tmp");
    memset(aMatrix, 0, sizeof aMatrix);
    out = start();
    EXPECT_TRUE(contains(out, "MD5 check failed!")) << out;
    EXPECT_FALSE(contains(out, "A matrix file exists")) << out;
    EXPECT_EQ(aMatrix[BAND_2][centre], static_cast<float>(1.0 / 2.0));
    EXPECT_EQ(storedDigest(), md5sum(config("calibrationData.ini")) + "\n");
    std::ifstream file(cache, std::ios::binary);
    float cached = 0;
    file.seekg(static_cast<std::streamoff>((A_MATRIX_BAND_VALUES + centre) * sizeof cached));
    ASSERT_TRUE(file.read(reinterpret_cast<char *>(&cached), sizeof cached));
    EXPECT_EQ(cached, 0.5f);
}

// Failures on the way that must not stop the start: no settings database, a cache that cannot be
// written (the matrices are still filled and no half file is left).
TEST_F(Tk820Calibration, DatabaseOrCacheFailures) {
    initCalibrationPara();
    fs::remove(configDb(root_.path()));
    {
        CaptureStdout capture;
        EXPECT_EQ(checkAMatrixChanges(), -1);
        const std::string out = capture.text();
        EXPECT_TRUE(contains(out, "opencl: can't open database:")) << out;
    }
    EXPECT_FALSE(fileExists(configDb(root_.path())));  // not created by the check

    fs::create_directory(config("Amatrix.dat.tmp"));
    aMatrix[BAND_4][0] = 0;
    CaptureStdout capture;
    EXPECT_EQ(computeAMatrixInverse(), -1);
    const std::string out = capture.text();
    EXPECT_TRUE(contains(out, "Open the output file error!")) << out;
    EXPECT_FALSE(fileExists(config("Amatrix.dat")));
    const RADIA_CORRECT_RARAM &b = stBand[BAND_4];
    const double r = std::hypot(1 - b.x0, 1 - b.y0);
    EXPECT_EQ(aMatrix[BAND_4][0], static_cast<float>((b.k0 + b.k2 * r * r + b.k4 * r * r * r * r) / b.a0_cen));
}

// fBand holds the map's doubles as floats in file order; a missing or short map gives the identity.
TEST_F(Tk820Calibration, MapsLoadedOrIdentity) {
    startServer();
    ASSERT_TRUE(placeTk820Maps(root_.path(), true));
    fs::remove(installed(2));
    fs::remove(installed(3));
    fs::copy_file(tk820BuiltMap(3), installed(3));
    fs::resize_file(installed(3), REG_MAP_FILE_SIZE - 1);

    const std::string out = start();
    EXPECT_TRUE(contains(out, "col:2048,row:1536")) << out;
    EXPECT_TRUE(contains(out, "Band_2.dat is short: identity map used")) << out;
    EXPECT_TRUE(contains(out, "Band_3.dat is short: identity map used")) << out;
    EXPECT_TRUE(fileExists(installed(2)));  // created empty, as the board does

    std::ifstream file(tk820BuiltMap(5), std::ios::binary);
    for (size_t i : {size_t{0}, size_t{1}, REG_MAP_VALUES / 2 + 1, REG_MAP_VALUES - 1}) {
        double v = -1;
        file.seekg(static_cast<std::streamoff>(REG_MAP_HEADER + i * sizeof v));
        ASSERT_TRUE(file.read(reinterpret_cast<char *>(&v), sizeof v)) << i;
        EXPECT_EQ(fBand[BAND_5][i], static_cast<float>(v)) << i;
    }
    // Band 5's offset (170, 65): output pixel (0, 0) reads its raw pixel (170, 65).
    EXPECT_EQ(fBand[BAND_5][0], 170.0f);
    EXPECT_EQ(fBand[BAND_5][1], 65.0f);
    const size_t last = A_MATRIX_BAND_VALUES - 1;
    for (int band : {BAND_2, BAND_3}) {
        EXPECT_EQ(fBand[band][0], 0.0f);
        EXPECT_EQ(fBand[band][2 * last], 2047.0f);
        EXPECT_EQ(fBand[band][2 * last + 1], 1535.0f);
    }
}

TEST(Tk820CalibrationSerial, OnlyPlainSerialsPass) {
    struct Case {
        const char *sn;
        bool valid;
    };
    const Case cases[] = {{"TK820SIM0001", true}, {"ab-c_9", true},    {"", true},
                          {"TK820SIM00012", false}, {"a;reboot", false}, {"../../x", false},
                          {"a b", false},          {"$(id)", false},    {"a/b", false}};
    for (const Case &c : cases) EXPECT_EQ(calibrationSerialValid(c.sn), c.valid) << c.sn;
}

// Installation from the USB disk, one root per case: what the journal shows and what is installed.
TEST_F(Tk820Calibration, InstallFromUsb) {
    struct Case {
        const char *name;
        std::function<void(Tk820Calibration &)> prepare;
        int result;
        const char *printed;
        bool installs;       // cp, mv of all five and sync; else no command, or (failOn) no band replaced
        const char *failOn;  // the stand-in fails the next command that begins so
    };
    // A copy of its own in place of the shared map, then changed.
    auto ownCopy = [](const std::string &path) {
        fs::copy_file(path, path + ".own");
        fs::rename(path + ".own", path);
    };
    auto differ = [&](Tk820Calibration &t, int n) {
        ownCopy(t.usb(n));
        std::fstream f(t.usb(n), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(REG_MAP_HEADER + 100);
        f.put('\x7f');
    };
    const Case cases[] = {
        {"four of five", [](Tk820Calibration &t) { fs::remove(t.usb(5)); }, -1, "Band_5.dat file not exists", false,
         nullptr},
        {"one byte short",
         [&](Tk820Calibration &t) {
             ownCopy(t.usb(2));
             fs::resize_file(t.usb(2), REG_MAP_FILE_SIZE - 1);
         },
         -1, "registration maps not installed", false, nullptr},
        {"five identical", [](Tk820Calibration &) {}, -1, "配准矩阵不需要更新!", false, nullptr},
        {"one different", [&](Tk820Calibration &t) { differ(t, 4); }, 0, "配准矩阵更新完成!", true, nullptr},
        {"installed one missing", [](Tk820Calibration &t) { fs::remove(t.installed(2)); }, 0, "compute storage Band_2.dat file md5 failed",
         true, nullptr},
        {"shell serial",
         [](Tk820Calibration &t) {
             sqliteOutput(infoDb(t.root_.path()), "update info set value='x;reboot' where item='SN';");
         },
         -1, "registration maps not installed", false, nullptr},
        {"cp of band 3 fails", [&](Tk820Calibration &t) { differ(t, 1); }, -1, "Band_3.dat copy failed", false,
         "cp -f /mnt/udisk/TK820SIM0001_Band_3.dat"},
        // Bands 1 and 2 are already renamed in when band 3's rename fails: both must go back.
        {"mv of band 3 fails", [&](Tk820Calibration &t) { differ(t, 1); }, -1, "Band_3.dat could not be replaced",
         false, "mv /opt/zel/gpuTk820/Band_3.dat.new"},
        {"keeping band 4 aside fails", [&](Tk820Calibration &t) { differ(t, 1); }, -1,
         "Band_4.dat could not be kept aside", false, "mv /opt/zel/gpuTk820/Band_4.dat "},
    };
    // The stand-in copies 48 MiB per command: a loaded machine gets more than the board's 5 s.
    ShortExecWaits waits(1000, 30000, 30000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        ASSERT_TRUE(placeTk820Maps(root_.path(), true, kSerial));
        c.prepare(*this);
        startServer();
        if (c.failOn != nullptr) {
            ASSERT_EQ(server_.control(std::string("fail ") + c.failOn), "ok");
        }
        bool existed[5];
        for (int n = 1; n <= 5; ++n) existed[n - 1] = fileExists(installed(n));
        memset(SN, 0, sizeof SN);

        CaptureStdout capture;
        const int result = checkRacFile();
        const std::string out = capture.text();
        EXPECT_EQ(result, c.result) << out;
        EXPECT_TRUE(contains(out, c.printed)) << out;
        const std::vector<std::string> cmds = server_.commandTexts();
        if (c.installs) {
            std::vector<std::string> want;
            for (int n = 1; n <= 5; ++n)
                want.push_back("cp -f /mnt/udisk/TK820SIM0001_Band_" + std::to_string(n) +
                               ".dat /opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat.new");
            want.push_back("sync");
            for (int n = 1; n <= 5; ++n)
                if (existed[n - 1])
                    want.push_back("mv /opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat /opt/zel/gpuTk820/Band_" +
                                   std::to_string(n) + ".dat.old");
            for (int n = 1; n <= 5; ++n)
                want.push_back("mv /opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat.new /opt/zel/gpuTk820/Band_" +
                               std::to_string(n) + ".dat");
            for (int n = 1; n <= 5; ++n)
                if (existed[n - 1]) want.push_back("rm -f /opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat.old");
            want.push_back("sync");
            EXPECT_EQ(cmds, want);
            for (int n = 1; n <= 5; ++n) {
                EXPECT_EQ(runTool({"cmp", installed(n), usb(n)}).status, 0) << n;
                EXPECT_FALSE(fileExists(installed(n) + ".old")) << n;
            }
        } else if (c.failOn != nullptr) {
            EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                                    [&](const std::string &cmd) { return cmd.rfind(c.failOn, 0) == 0; }),
                      1);
            if (std::string_view(c.failOn).starts_with("cp ")) {
                for (const std::string &cmd : cmds) EXPECT_EQ(cmd.rfind("mv ", 0), std::string::npos) << cmd;
            }
            // The old set whole, as this run's GPU start loads it; nothing left beside it. The set
            // was placed from the built maps, which the test never writes.
            for (int n = 1; n <= 5; ++n) {
                EXPECT_EQ(runTool({"cmp", installed(n), tk820BuiltMap(n)}).status, 0) << n;
                EXPECT_FALSE(fileExists(installed(n) + ".new")) << n;
                EXPECT_FALSE(fileExists(installed(n) + ".old")) << n;
            }
        } else {
            EXPECT_TRUE(cmds.empty()) << cmds.front();
        }
    }
}

// Carries out a journalled cp, mv or rm on the files kept flat in dir, each path taken by its name.
void replay(const std::string &cmd, const std::string &dir) {
    std::istringstream words(cmd);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    auto local = [&](size_t i) { return dir + "/" + fs::path(w.at(i)).filename().string(); };
    if (w[0] == "cp")
        fs::copy_file(local(2), local(3), fs::copy_options::overwrite_existing);
    else if (w[0] == "mv")
        fs::rename(local(1), local(2));
    else if (w[0] == "rm")
        fs::remove(local(2));
    else
        EXPECT_EQ(w[0], "sync");
}

// A power cut after any command of an installation, the USB disk then taken out: the next start
// leaves every band with its old map (or none, as before) or every band with the new one, and no
// copy beside them. The installation's journal is replayed command by command on hard links, and each
// point is a start of its own.
TEST_F(Tk820Calibration, InterruptedInstallIsFinishedOrUndone) {
    struct Case {
        const char *name;
        std::vector<int> before;  // the bands with a map before the installation
        const char *failOn;       // the command the stand-in fails, and the installation puts back
        bool emptied;             // the earlier program had started in between: missing maps made empty
    };
    const Case cases[] = {
        {"all five installed", {1, 2, 3, 4, 5}, nullptr, false},
        {"first installation", {}, nullptr, false},
        {"band 2 had none", {1, 3, 4, 5}, nullptr, false},
        {"the earlier program's start made the missing maps empty", {1, 2, 3, 4, 5}, nullptr, true},
        {"band 3's copy fails", {1, 2, 3, 4, 5}, "cp -f /mnt/udisk/TK820SIM0001_Band_3.dat", false},
        {"band 3's rename fails and the old set is put back", {1, 2, 3, 4, 5}, "mv /opt/zel/gpuTk820/Band_3.dat.new",
         false},
    };
    constexpr std::streamoff kMark = REG_MAP_HEADER + 100;  // where the new maps differ
    auto byteAt = [&](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(kMark);
        return f.get();
    };
    const std::string journalDir = root_.path() + "/journal";
    ShortExecWaits waits(1000, 30000, 30000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        fs::remove_all(journalDir);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        ASSERT_TRUE(placeTk820Maps(root_.path(), true, kSerial));
        fs::create_directories(journalDir);
        std::string before[5];
        for (int n = 1; n <= 5; ++n) {
            ASSERT_NE(byteAt(installed(n)), 0x7f);
            fs::copy_file(usb(n), usb(n) + ".own");
            fs::rename(usb(n) + ".own", usb(n));
            std::fstream(usb(n), std::ios::in | std::ios::out | std::ios::binary).seekp(kMark).put('\x7f');
            const bool had = std::find(c.before.begin(), c.before.end(), n) != c.before.end();
            before[n - 1] = had ? "old" : "none";
            if (had)
                fs::create_hard_link(installed(n), journalDir + "/Band_" + std::to_string(n) + ".dat");
            else
                fs::remove(installed(n));
        }
        startServer();
        if (c.failOn != nullptr) {
            ASSERT_EQ(server_.control(std::string("fail ") + c.failOn), "ok");
        }
        memset(SN, 0, sizeof SN);
        {
            CaptureStdout quiet;
            EXPECT_EQ(checkRacFile(), c.failOn != nullptr ? -1 : 0);
        }
        const std::vector<JournalEntry> journal = server_.commands();
        for (int n = 1; n <= 5; ++n) fs::rename(usb(n), journalDir + "/" + fs::path(usb(n)).filename().string());

        const std::vector<std::string> oldSet(before, before + 5), newSet(5, "new");
        bool renamed = false, restoring = false, putBack = false;
        for (size_t at = 0; at <= journal.size(); ++at) {
            SCOPED_TRACE("after " + (at == 0 ? std::string("no command") : journal[at - 1]["cmd"]));
            for (int n = 1; n <= 5; ++n)
                for (const char *end : {"", ".old", ".new"}) {
                    const std::string name = "Band_" + std::to_string(n) + ".dat" + end;
                    fs::remove(installed(n) + end);
                    if (fs::exists(journalDir + "/" + name)) fs::create_hard_link(journalDir + "/" + name, installed(n) + end);
                    else if (c.emptied && *end == '\0') writeFile(installed(n), "");
                }
            {
                CaptureStdout start;
                EXPECT_EQ(checkRacFile(), -1);
            }
            std::vector<std::string> found(5);
            for (int n = 1; n <= 5; ++n) {
                const long size = GetCorrectFileLen(installed(n).c_str());
                found[n - 1] = size < 0 ? "none"
                             : size != static_cast<long>(REG_MAP_FILE_SIZE) ? "size " + std::to_string(size)
                             : byteAt(installed(n)) == 0x7f ? "new" : "old";
                EXPECT_FALSE(fileExists(installed(n) + ".old")) << n;
                EXPECT_FALSE(fileExists(installed(n) + ".new")) << n;
            }
            // While a failed installation puts the old set back, either set may come out whole.
            if (restoring && !putBack)
                EXPECT_TRUE(found == oldSet || found == newSet) << ::testing::PrintToString(found);
            else
                EXPECT_EQ(found, renamed && !putBack ? newSet : oldSet);
            if (at == journal.size()) break;
            const JournalEntry &e = journal[at];
            if (e["result"] != "ok") {
                restoring = renamed;
                continue;
            }
            replay(e["cmd"], journalDir);
            renamed = renamed || e["cmd"].rfind("mv ", 0) == 0;
            putBack = putBack || (e["cmd"].rfind("rm -f ", 0) == 0 && e["cmd"].ends_with(".new"));
        }
    }
}

}  // namespace
