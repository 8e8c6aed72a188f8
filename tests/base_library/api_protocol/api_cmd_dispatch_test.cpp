/*
 * Checks how API command codes are dispatched to the per-program handler tables of both programs,
 * TK820 and VEX2207. fullTable fills every slot with its own recorder, and each recorder appends a
 * Hit to the shared hits vector. A test sends a code, then compares hits with the slot modelSlot
 * predicts from the zone layouts above. Codes 0–7 index the command zones and 8–11 the
 * microcontroller zones, whose handlers also get a device type. hits is global, so every check
 * clears it first, either directly or through TableLink.
 */
#include "api_protocol/api_cmd_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>

#include "api_link_fixture.h"
#include "api_protocol/api_types.h"

using namespace apitest;

namespace {

// Zone layouts as the two programs' command lists give them: first code and END code per zone.
struct Zone {
    int first, end;
};
// Each END is exclusive, so zone sizes are end minus first, e.g. {0, 9} gives nine slots, codes
// 0–8. The largest zone, {240, 255}, has 15 slots, which fits the 16 recorders built per row.
constexpr Zone kTk820Zones[12] = {{0, 9},     {16, 22},   {32, 44},   {64, 68},   {80, 87},   {96, 108},
                                  {128, 132}, {144, 151}, {192, 194}, {208, 215}, {224, 233}, {240, 255}};
constexpr Zone kVex2207Zones[12] = {{0, 10},    {16, 22},   {32, 45},   {64, 68},   {80, 88},   {96, 109},
                                    {128, 132}, {144, 150}, {192, 194}, {208, 216}, {224, 235}, {240, 255}};

// Any program not named TK820 gets the VEX2207 layout.
const Zone *modelZones(const ZelProgramSettings &s) {
    return std::string(s.programName) == "TK820" ? kTk820Zones : kVex2207Zones;
}

// deviceType is -1 for command-zone handlers, which receive none, so a Hit tells the two handler
// kinds apart.
struct Hit {
    int zone, slot, deviceType;
    Bytes payload;
    bool operator==(const Hit &) const = default;
};
std::vector<Hit> hits;

// One distinct handler per (zone, slot), so a call shows exactly which slot was reached.
template <int Z, int K>
void cmdSlot(ApiProtocolHandleinfo *, uint8_t *buf, uint16_t len) {
    // The payload is copied into the Hit because the caller's buffer may be a stack array that is
    // gone by the time the test compares.
    hits.push_back({Z, K, -1, Bytes(buf, buf + len)});
}
template <int Z, int K>
void mcuSlot(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *buf, uint16_t len) {
    hits.push_back({Z, K, deviceType, Bytes(buf, buf + len)});
}
// Expands to cmdSlot<Z, 0> … cmdSlot<Z, 15>, so every slot in a row is a different function
// pointer.
template <int Z, size_t... K>
constexpr std::array<apiCmdHandler, 16> cmdRow(std::index_sequence<K...>) {
    return {cmdSlot<Z, K>...};
}
template <int Z, size_t... K>
constexpr std::array<apiMcuCmdHandler, 16> mcuRow(std::index_sequence<K...>) {
    return {mcuSlot<Z, K>...};
}
template <size_t... Z>
constexpr std::array<std::array<apiCmdHandler, 16>, 8> cmdRows(std::index_sequence<Z...>) {
    return {cmdRow<Z>(std::make_index_sequence<16>())...};
}
// MCU rows are tagged with zone 8 + Z so their Hits use the same 0–11 zone numbering as modelSlot.
template <size_t... Z>
constexpr std::array<std::array<apiMcuCmdHandler, 16>, 4> mcuRows(std::index_sequence<Z...>) {
    return {mcuRow<8 + Z>(std::make_index_sequence<16>())...};
}
const auto kCmdSlots = cmdRows(std::make_index_sequence<8>());
const auto kMcuSlots = mcuRows(std::make_index_sequence<4>());

std::span<apiCmdHandler> cmdZone(apisFunctionInfo *t, int z) {
    // The order of these members must match zone indexes 0–7 in the layouts; a swap would make
    // sizes and slots disagree with the model.
    std::span<apiCmdHandler> apisFunctionInfo::*zones[] = {
        &apisFunctionInfo::protocolCameraInfo,      &apisFunctionInfo::protocolCameraPara,
        &apisFunctionInfo::protocolCapturePara,     &apisFunctionInfo::protocolExternalData,
        &apisFunctionInfo::protocolTransmitControl, &apisFunctionInfo::protocolProduction,
        &apisFunctionInfo::protocolNetPara,         &apisFunctionInfo::protocolExtendFunction};
    return t->*zones[z];
}
std::span<apiMcuCmdHandler> mcuZone(apisFunctionInfo *t, int z) {
    std::span<apiMcuCmdHandler> apisFunctionInfo::*zones[] = {
        &apisFunctionInfo::protocolMcuUpgrade, &apisFunctionInfo::protocolGetMcuInfo,
        &apisFunctionInfo::protocolSetMcuConfig, &apisFunctionInfo::protocolMcuExtensions};
    // Callers pass the global zone index 8–11, hence the offset.
    return t->*zones[z - 8];
}

// A table with every slot holding its own recorder.
apisFunctionInfo *fullTable() {
    apisFunctionInfo *t = allocApisFunctionInfo();
    for (int z = 0; z < 8; ++z) {
        std::span<apiCmdHandler> slots = cmdZone(t, z);
        // Only slots.size() entries are filled, so the table's own zone size, not 16, decides how
        // many recorders go in.
        for (size_t k = 0; k < slots.size(); ++k) slots[k] = kCmdSlots[z][k];
    }
    for (int z = 8; z < 12; ++z) {
        std::span<apiMcuCmdHandler> slots = mcuZone(t, z);
        for (size_t k = 0; k < slots.size(); ++k) slots[k] = kMcuSlots[z - 8][k];
    }
    return t;
}

// Returns the zone and the offset within it, e.g. TK820 code 150 falls in {144, 151} and gives (7,
// 6). END codes and gaps such as 200 give nullopt.
std::optional<std::pair<int, int>> modelSlot(const Zone *zones, int code) {
    for (int z = 0; z < 12; ++z)
        if (code >= zones[z].first && code < zones[z].end) return std::make_pair(z, code - zones[z].first);
    return std::nullopt;
}

struct TableLink {
    // link is declared before table and so is built first; table comes from fullTable and is freed
    // by the destructor.
    explicit TableLink(const ZelProgramSettings &s) : link(s, {.recordDispatch = false}), table(fullTable()) {
        link.ch->apisPort = table;
        // Recorders from earlier tests may have left entries in the global vector.
        hits.clear();
    }
    ~TableLink() { freeApisFunctionInfo(table); }
    Link link;
    apisFunctionInfo *table;
};

}  // namespace

TEST(ApiCmdDispatch, TablesAreSizedByTheProgramsCommandList) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        FramePoolSettings use(*s, 0);
        apisFunctionInfo *t = allocApisFunctionInfo();
        ASSERT_NE(t, nullptr);
        const Zone *model = modelZones(*s);
        // Starts at 1 because protocolCameraHeart belongs to no zone but still counts toward the
        // total.
        size_t total = 1;  // the heartbeat slot
        for (int z = 0; z < 12; ++z) {
            const size_t n = z < 8 ? cmdZone(t, z).size() : mcuZone(t, z).size();
            EXPECT_EQ(n, static_cast<size_t>(model[z].end - model[z].first)) << z;
            EXPECT_EQ(s->apiDispatch->zones[z].first, model[z].first) << z;
            EXPECT_EQ(s->apiDispatch->zones[z].end, model[z].end) << z;
            total += n;
            // A freshly allocated table must have every slot empty, so dispatch of an unset code
            // calls nothing.
            if (z < 8)
                for (apiCmdHandler h : cmdZone(t, z)) EXPECT_EQ(h, nullptr);
            else
                for (apiMcuCmdHandler h : mcuZone(t, z)) EXPECT_EQ(h, nullptr);
        }
        EXPECT_EQ(t->protocolCameraHeart, nullptr);
        // TK820 zones sum to 94 slots and VEX2207 zones to 100; adding the heartbeat gives 95 and
        // 101.
        EXPECT_EQ(total, std::string(s->programName) == "TK820" ? 95u : 101u);
        freeApisFunctionInfo(t);
    }
}

TEST(ApiCmdDispatch, EveryCodeReachesItsSlotOrNothing) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        TableLink tl(*s);
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            hits.clear();
            uint8_t payload[] = {static_cast<uint8_t>(code)};
            // Device type 12 is passed so MCU-zone hits can be checked to carry it through, while
            // command zones must report -1.
            apiCmdMsgHandle(tl.link.ch, 12, static_cast<uint8_t>(code), payload, 1);
            const auto want = modelSlot(modelZones(*s), code);
            if (!want) {
                EXPECT_TRUE(hits.empty());
                continue;
            }
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(hits[0].zone, want->first);
            EXPECT_EQ(hits[0].slot, want->second);
            EXPECT_EQ(hits[0].deviceType, want->first >= 8 ? 12 : -1);
            EXPECT_EQ(hits[0].payload, Bytes{payload[0]});
        }
    }
}

TEST(ApiCmdDispatch, BoundaryCodes) {
    struct Case {
        const ZelProgramSettings *program;
        int code;
        // nullopt means the code must reach no handler at all.
        std::optional<std::pair<int, int>> slot;  // zone and slot, or nothing called
    };
    const Case cases[] = {
        {&vex2207Settings, 9, {{0, 9}}},
        {&vex2207Settings, vex2207::API_ZONE_INFO_END, std::nullopt},
        {&vex2207Settings, 16, {{1, 0}}},
        {&tk820Settings, 8, {{0, 8}}},
        {&tk820Settings, tk820::API_ZONE_INFO_END, std::nullopt},
        {&tk820Settings, 150, {{7, 6}}},
        {&vex2207Settings, 150, std::nullopt},
        {&tk820Settings, 255, std::nullopt},
        {&vex2207Settings, 255, std::nullopt},
        {&tk820Settings, 254, {{11, 14}}},
        {&vex2207Settings, 254, {{11, 14}}},
        {&tk820Settings, 0, {{0, 0}}},
        {&vex2207Settings, 200, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program->programName) + " code " + std::to_string(c.code));
        TableLink tl(*c.program);
        // A null payload of length 0 checks that dispatch never needs a buffer to pick a slot.
        apiCmdMsgHandle(tl.link.ch, 0, static_cast<uint8_t>(c.code), nullptr, 0);
        if (!c.slot) {
            EXPECT_TRUE(hits.empty());
        } else {
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(std::make_pair(hits[0].zone, hits[0].slot), *c.slot);
        }
    }
}

TEST(ApiCmdDispatch, ZoneFunctionsIgnoreCodesOutsideTheirZone) {
    TableLink tl(tk820Settings);
    // 9 is TK820's zone-0 END and 16 lies outside zone 0, so neither may reach a handler through
    // the zone-0 function.
    apiCmdGetCameraInfo(tl.link.ch, 9, nullptr, 0);
    apiCmdGetCameraInfo(tl.link.ch, 16, nullptr, 0);
    // For apiCmdMcuExtensions the device type comes before the code; 255 is the END of zone {240,
    // 255}.
    apiCmdMcuExtensions(tl.link.ch, 11, 255, nullptr, 0);
    apiCmdSetCameraConfig(tl.link.ch, 0, nullptr, 0);
    EXPECT_TRUE(hits.empty());
    apiCmdMcuExtensions(tl.link.ch, 11, 240, nullptr, 0);
    ASSERT_EQ(hits.size(), 1u);
    // Code 240 is the zone's first code, hence slot 0; the device type 11 passed in is recorded
    // unchanged.
    EXPECT_EQ(hits[0], (Hit{11, 0, 11, {}}));
}

TEST(ApiCmdDispatch, FramesReachHandlersThroughTheReader) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        TableLink tl(*s);
        // Code 200 lies in no zone: consumed and ignored. MCU zones see the frame's byte 5.
        const Bytes stream = concat({makeFrame(200, {1}, 0, 4), makeFrame(208, {2, 3}, 1, 11),
                                     makeFrame(209, {4}, 2, 0x77), makeFrame(32, {5}, 3, 12)});
        EXPECT_EQ(tl.link.feed(stream), 4);
        // 208 and 209 are slots 0 and 1 of zone 9; 32 is slot 0 of zone 2, a command zone with no
        // device type.
        const std::vector<Hit> want = {{9, 0, 11, {2, 3}}, {9, 1, 0x77, {4}}, {2, 0, -1, {5}}};
        EXPECT_EQ(hits, want);
    }
}

TEST(ApiCmdDispatch, EmptySlotsAndMissingTablesAreSilentNoOps) {
    Link link(vex2207Settings, {.recordDispatch = false});
    std::string out;
    {
        zeltest::CaptureStdout cap;
        EXPECT_EQ(link.feed(makeFrame(1, {1}, 0)), 1);  // no table yet
        link.ch->apisPort = allocApisFunctionInfo();
        EXPECT_EQ(link.feed(makeFrame(1, {1}, 1)), 1);  // empty slot
        out = cap.text();
    }
    EXPECT_EQ(out, "");
    freeApisFunctionInfo(link.ch->apisPort);
}

namespace {

void answerWithOwnCode(ApiProtocolHandleinfo *ch, uint8_t *buf, uint16_t len) {
    // Sends back the received payload under code 0x20 through the channel's own sender.
    ch->sendApiProtocolCameraFrame(ch, 0x20, buf, len);
}

}  // namespace

TEST(ApiCmdDispatch, HandlerAnswersThroughItsChannel) {
    Link link(tk820Settings, {.deviceType = tk820::API_TK820, .recordDispatch = false});
    apisFunctionInfo *t = allocApisFunctionInfo();
    // 0x20 is 32, the first code of zone 2, so its slot index is 0.
    t->protocolCapturePara[0x20 - 32] = answerWithOwnCode;
    link.ch->apisPort = t;
    EXPECT_EQ(link.feed(makeFrame(0x20, {0x01}, 9, tk820::API_APP)), 1);
    ASSERT_EQ(wire().sent.size(), 1u);
    // The reply carries the link's own device type, not the API_APP type of the incoming frame.
    EXPECT_EQ(wire().sent[0], makeFrame(0x20, {0x01}, 0, tk820::API_TK820, 0x03));
    freeApisFunctionInfo(t);
}

namespace {

void marker(ApiProtocolHandleinfo *, uint8_t *, uint16_t) {
    hits.push_back({-1, -1, -1, {}});
}

// The codes the channel's table answers, found by dispatching every code once.
std::vector<int> answeredCodes(ApiProtocolHandleinfo *ch) {
    // Dispatches all 256 codes with no payload and keeps those that added at least one Hit.
    std::vector<int> codes;
    for (int c = 0; c < 256; ++c) {
        hits.clear();
        apiCmdMsgHandle(ch, 0, static_cast<uint8_t>(c), nullptr, 0);
        if (!hits.empty()) codes.push_back(c);
    }
    return codes;
}

}  // namespace

TEST(ApiCmdDispatch, AnInstalledHandlerAnswersItsCodeOnly) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        Link link(*s, {.recordDispatch = false});
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            apisFunctionInfo *t = allocApisFunctionInfo();
            // A fresh table per code, so exactly one slot can be set and any other answered code
            // is a fault.
            installApiHandler(t, static_cast<uint8_t>(code), marker);
            link.ch->apisPort = t;
            // END codes and the microcontroller zones take no handler of this kind.
            const auto slot = modelSlot(modelZones(*s), code);
            // Only command-zone codes below their END take this handler kind; other codes must
            // leave the table untouched.
            const std::vector<int> want =
                slot && slot->first < 8 ? std::vector<int>{code} : std::vector<int>{};
            EXPECT_EQ(answeredCodes(link.ch), want);
            freeApisFunctionInfo(t);
        }
        link.ch->apisPort = nullptr;
    }
    // Must simply return; a crash here fails the test.
    installApiHandler(nullptr, 0x20, marker);  // a missing table is ignored
}

TEST(ApiCmdDispatch, HandlerListsInstallEveryEntry) {
    Link link(vex2207Settings, {.recordDispatch = false});
    apisFunctionInfo *t = allocApisFunctionInfo();
    // 0x01, 0x63 and 0x91 fall in VEX2207 zones 0, 5 and 7; 0xC0 (192) is in MCU zone 8, so it is
    // not installed.
    constexpr ApiHandlerSlot slots[] = {{0x01, marker}, {0x63, marker}, {0x91, marker}, {0xC0, marker}};
    installApiHandlers(t, slots);
    link.ch->apisPort = t;
    EXPECT_EQ(answeredCodes(link.ch), (std::vector<int>{0x01, 0x63, 0x91}));
    freeApisFunctionInfo(t);
}

TEST(ApiCmdDispatch, RepliesGoOutAsFramesOfTheirCode) {
    Link link(tk820Settings, {.deviceType = tk820::API_TK820, .recordDispatch = false});
    apiReplyByte(link.ch, 0x63, 7);
    apiReply(link.ch, 0x01, "SN", 2);
    // A null channel must send nothing and not crash.
    apiReply(nullptr, 0x01, "SN", 2);
    ApiProtocolHandleinfo silent{};
    apiReplyByte(&silent, 0x63, 7);  // a channel without sender
    ASSERT_EQ(wire().sent.size(), 2u);
    EXPECT_EQ(wire().sent[0], makeFrame(0x63, {7}, 0, tk820::API_TK820));
    // The third makeFrame argument is 0 for the first reply and 1 for the second, so it advances
    // with each frame the link sends.
    EXPECT_EQ(wire().sent[1], makeFrame(0x01, {'S', 'N'}, 1, tk820::API_TK820));
}
