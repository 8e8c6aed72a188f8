// The capture track: the new file's exact text, the point lines and where they go, the size limit,
// files without a closing coordinates tag, an empty pool, and a writer killed in the middle of a rewrite.
#include "GeoTag/kml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

using namespace zeltest;
using tk820::MEMP_1M;

namespace {

const std::string kFolder = "/mnt/udisk/IMG_SET_000";

class Kml : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Two working blocks are all the track needs.
        static SettingsCopy settings(tk820Settings);
        for (MempPoolDef &p : settings.editPools()) p.count = 0;
        settings.editPools()[MEMP_1M].count = 2;
        ASSERT_EQ(memp_init(), 0);
        ASSERT_EQ(initKmlFilelock(), 0);
    }
    void SetUp() override { dir = root.makeDirs(kFolder); }

    std::string file() const { return dir + "/trigger.kml"; }
    std::string text() const { return readFile(file()); }
    static std::string tmpl() { return std::string(kKmlTemplate, kKmlTemplateSize); }
    // The template with lines inserted before the closing coordinates line.
    static std::string with(const std::string &lines) {
        std::string t = tmpl();
        return t.insert(t.find("        </coordinates>"), lines);
    }
    // Adds a point, with what it printed.
    static int add(int32_t lon, int32_t lat, float alt, std::string *out = nullptr) {
        CaptureStdout cap;
        const int rc = addCoordinate2Kml(kFolder.c_str(), lon, lat, alt);
        if (out != nullptr) *out = cap.text();
        return rc;
    }

    ScopedRoot root;
    std::string dir;
};

TEST_F(Kml, NewFileIsTheTemplate) {
    ASSERT_EQ(kKmlTemplateSize, 950u);
    ASSERT_EQ(initKmlFile(kFolder.c_str()), 0);
    EXPECT_EQ(text(), tmpl());
    size_t lines = 0;
    for (char c : tmpl()) lines += c == '\n';
    EXPECT_EQ(lines, 30u);
    EXPECT_NE(tmpl().find("<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"), std::string::npos);
    // A folder that is not there: no file, -1.
    CaptureStdout cap;
    EXPECT_EQ(initKmlFile("/mnt/udisk/IMG_SET_999"), -1);
    EXPECT_NE(cap.text().find("initKmlFile() Open the kml file error!"), std::string::npos);
    EXPECT_EQ(checkKmlfile("/mnt/udisk/IMG_SET_999"), -1);
}

TEST_F(Kml, PointsGoInOrderBeforeTheClosingTag) {
    std::string out;
    ASSERT_EQ(add(1234567890, -334455667, 35.5f, &out), 0);
    EXPECT_NE(out.find("kml file does not exist, rebuild"), std::string::npos);
    EXPECT_EQ(text(), with("        123.456789,-33.445567,35.5\n"));
    ASSERT_EQ(add(-10, 10, -0.25f, &out), 0);
    EXPECT_EQ(out.find("rebuild"), std::string::npos);
    ASSERT_EQ(add(0, 0, 1e4f), 0);
    EXPECT_EQ(text(), with("        123.456789,-33.445567,35.5\n"
                           "        -0.000001,0.000001,-0.2\n"
                           "        0.000000,0.000000,10000.0\n"));
    // Nothing but the track in the folder.
    EXPECT_FALSE(fileExists(dir + "/.trigger.kml.tmp"));
}

TEST_F(Kml, SizeLimit) {
    struct Case {
        size_t size;
        int rc;
        const char *line;
    };
    const Case cases[] = {{KML_FILE_MAX_CHARS, 0, nullptr}, {KML_FILE_MAX_CHARS + 1, -1, "kml file too big"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Padding inside the description keeps the file a track.
        std::string big = tmpl();
        big.insert(big.find("</description>"), std::string(c.size - big.size(), 'x'));
        ASSERT_EQ(big.size(), c.size);
        writeFile(file(), big);
        std::string out;
        EXPECT_EQ(add(1, 2, 3, &out), c.rc);
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            EXPECT_EQ(text(), big);
        } else {
            EXPECT_EQ(text().size(), big.size() + std::string("        0.000000,0.000000,3.0\n").size());
        }
    }
}

TEST_F(Kml, FileWithoutClosingCoordinatesTagStaysAsItIs) {
    const std::string noTag = "<kml>\n        <coordinates>\n        </coordinate>\n</kml>\n";
    for (const std::string &bad : {std::string("\n"), noTag, std::string("</coordinates")}) {
        SCOPED_TRACE(bad);
        writeFile(file(), bad);
        std::string out;
        EXPECT_EQ(add(1, 2, 3, &out), -1);
        EXPECT_NE(out.find("parse the kml file error!"), std::string::npos) << out;
        EXPECT_EQ(text(), bad);
    }
    // An empty file is there, so it is not rebuilt either.
    writeFile(file(), "");
    EXPECT_EQ(add(1, 2, 3), -1);
    EXPECT_EQ(text(), "");
}

TEST_F(Kml, NoPoolBlockAddsNothing) {
    ASSERT_EQ(initKmlFile(kFolder.c_str()), 0);
    std::vector<void *> held;
    while (memp_getFreeNum(MEMP_1M) > 1) held.push_back(memp_malloc(MEMP_1M));
    std::string out;
    EXPECT_EQ(add(1, 2, 3, &out), -1);
    EXPECT_NE(out.find("addCoordinate2Kml memp malloc failed"), std::string::npos);
    EXPECT_EQ(memp_getFreeNum(MEMP_1M), 1);
    EXPECT_EQ(text(), tmpl());
    for (void *b : held) memp_free(MEMP_1M, b);
}

// A process killed while it adds points leaves one whole track: the template and the points of the
// adds that completed.
TEST_F(Kml, KilledWriterLeavesAWholeFile) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int32_t i = 0;; ++i) addCoordinate2Kml(kFolder.c_str(), i, i, 1.0f);
    }
    ASSERT_TRUE(waitFor([&] {
        const std::string t = fileExists(file()) ? text() : "";
        return t.size() > tmpl().size() + 30 * 40;
    }));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string t = text();
    std::string points;
    char line[64];
    for (int32_t i = 0; points.size() + tmpl().size() < t.size(); ++i) {
        snprintf(line, sizeof line, "        %lf,%lf,1.0\n", i / 1e7, i / 1e7);
        points += line;
    }
    EXPECT_EQ(t, with(points));
}

// xmllint reads the track as well-formed XML, and ogrinfo finds one line string with the points, in
// both hemispheres, below the ground and on zero.
TEST_F(Kml, ReadersAcceptTheTrack) {
    ASSERT_EQ(add(1234567890, -334455667, 35.5f), 0);
    ASSERT_EQ(add(-1234567890, 334455667, -35.5f), 0);
    ASSERT_EQ(add(0, 0, 0.0f), 0);
    const ToolResult x = runTool({"xmllint", "--noout", file()});
    EXPECT_EQ(x.status, 0) << x.out;
    const ToolResult o = runTool({"ogrinfo", "-al", "-ro", file()});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("Feature Count: 1"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("LINESTRING Z (123.456789 -33.445567 35.5,-123.456789 33.445567 -35.5,0 0 0)"),
              std::string::npos)
        << o.out;
}

}  // namespace
