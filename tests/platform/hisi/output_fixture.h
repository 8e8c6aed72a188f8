// The output side brought up the way the program does it: media system and pools, VPSS groups 0-2,
// encoder channels with their parameters and binds, the VPSS feed pool, and fetching encoder outputs
// as the stream thread does (status, then the stream, then its release).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "hisi_fixture.h"

namespace hisitest {

// Result of one fetch. The packs are copied out before any release, so they stay readable after
// the stream is handed back. rc holds the first failing call's code, or otherwise the release's
// code. Each entry of types is the pack's data type read as a raw 32-bit value. seq comes from the
// stream, and pts from its first pack.
struct Output {
    HI_S32 rc = 0;
    uint32_t seq = 0;
    uint64_t pts = 0;
    const uint8_t *addr0 = nullptr;  // where the first pack was handed out
    std::vector<std::vector<uint8_t>> packs;
    std::vector<uint32_t> types;
    // Concatenates the packs in order to give the whole encoded output. For a scripted JPEG of a
    // 1000-byte head and a 20970521-byte body, that is 20971521 bytes.
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> v;
        for (const auto &p : packs) v.insert(v.end(), p.begin(), p.end());
        return v;
    }
};

// Descriptors at or above 900: the encoders' own.
inline int highFds() {
    // Counts the entries of /proc/self/fd whose name atoi() reads as 900 or more. The "." and ".."
    // entries read as 0, so they are never counted. Returns -1 when the directory cannot be
    // opened, which is different from the 0 that TearDown expects.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d))
        if (atoi(e->d_name) >= 900) ++n;
    closedir(d);
    return n;
}

class OutputMedia : public Tk820Media {
protected:
    // Each test starts with the system up and two pools. The feed pool has six blocks of 14155776
    // bytes and the big pool has three blocks of 18531840 bytes. send() chooses between them by
    // picture size.
    void SetUp() override {
        Tk820Media::SetUp();
        initSys();
        feedPool = makePool(14155776, 6);
        bigPool = makePool(18531840, 3);
    }

    // Return codes are ignored, because most of the 16 channels were never created in a given
    // test. The pool and mapping checks run after HI_MPI_SYS_Exit, so they count what the exit
    // leaves behind. The descriptor check runs only after the base teardown.
    void TearDown() override {
        // closeVenc for every channel, then the system exit: every block comes back, no mapping stays.
        HI_MPI_VO_DisableChn(0, 0);
        for (int c = 0; c < 16; ++c) {
            HI_MPI_VENC_CloseFd(c);
            HI_MPI_VENC_StopRecvFrame(c);
            HI_MPI_VENC_DestroyChn(c);
        }
        HI_MPI_SYS_Exit();
        for (const zelhisi::PoolUsage &u : zelhisi::pools()) EXPECT_EQ(u.free, u.count) << "pool " << u.id;
        EXPECT_EQ(zelhisi::openMappings(), 0u);
        Tk820Media::TearDown();
        EXPECT_EQ(highFds(), 0) << "encoder descriptors left open";
    }

    // Returns the new pool's id. The fields left unset stay zero.
    static uint32_t makePool(uint64_t size, uint32_t count) {
        VB_POOL_CONFIG_S c{};
        c.u64BlkSize = size;
        c.u32BlkCnt = count;
        return HI_MPI_VB_CreatePool(&c);
    }

    // initHiVPSS: groups 0 (VI pipe 0 by bind, extended channel 4), 1 and 2.
    void startVpss() {
        // Groups 0 and 1 are 4056x3040 and group 2 is 1920x1080. Each group gets a user-mode
        // channel 0 of depth 1 at the group's own size. An ASSERT failure returns from this helper
        // only, so the test goes on with the groups made so far.
        for (int g = 0; g < 3; ++g) {
            const uint32_t w = g == 2 ? 1920 : 4056, h = g == 2 ? 1080 : 3040;
            VPSS_GRP_ATTR_S ga{};
            ga.u32MaxW = w;
            ga.u32MaxH = h;
            ga.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
            ga.stFrameRate = {-1, -1};
            ASSERT_EQ(HI_MPI_VPSS_CreateGrp(g, &ga), 0);
            VPSS_CHN_ATTR_S ca{};
            ca.enChnMode = VPSS_CHN_MODE_USER;
            ca.u32Width = w;
            ca.u32Height = h;
            ca.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
            ca.stFrameRate = {-1, -1};
            ca.u32Depth = 1;
            ASSERT_EQ(HI_MPI_VPSS_SetChnAttr(g, 0, &ca), 0);
            // The extended channel's attributes are set before either channel is enabled. Channel
            // 0's enable result is not checked here; channel 4's is.
            if (g == 0) {
                VPSS_EXT_CHN_ATTR_S ea{};
                ea.s32BindChn = 0;
                ea.u32Width = 1014;
                ea.u32Height = 760;
                ea.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
                ea.u32Depth = 8;
                ea.stFrameRate = {-1, -1};
                ASSERT_EQ(HI_MPI_VPSS_SetExtChnAttr(0, 4, &ea), 0);
                HI_MPI_VPSS_EnableChn(0, 0);
                ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 4), 0);
            } else {
                ASSERT_EQ(HI_MPI_VPSS_EnableChn(g, 0), 0);
            }
            ASSERT_EQ(HI_MPI_VPSS_StartGrp(g), 0);
        }
    }

    // QZ_VENC_creatChn, QZ_VENC_setChnParam and QZ_VENC_setJpegParam.
    HI_S32 createVenc(int chn, PAYLOAD_TYPE_E type, uint32_t w, uint32_t h, uint32_t dstFps = 25, uint32_t kbps = 4096,
                      uint32_t quality = 0) {
        // Each step runs only when the previous one returned 0, and the first nonzero code is what
        // the caller sees. The stream buffer is w*h*2, for example 614400 bytes at 640x480. For
        // JPEG, quality goes straight to u32Qfactor. The tests show 0 and 100 refused there, so a
        // JPEG channel left at the default quality of 0 fails at SetJpegParam.
        VENC_CHN_ATTR_S a{};
        a.stVencAttr.enType = type;
        a.stVencAttr.u32MaxPicWidth = a.stVencAttr.u32PicWidth = w;
        a.stVencAttr.u32MaxPicHeight = a.stVencAttr.u32PicHeight = h;
        a.stVencAttr.u32BufSize = w * h * 2;
        a.stVencAttr.bByFrame = HI_TRUE;
        if (type == PT_H264) {
            a.stRcAttr.enRcMode = VENC_RC_MODE_H264AVBR;
            a.stRcAttr.stH264AVbr = {30, 1, 30, dstFps, kbps};
            a.stGopAttr.enGopMode = VENC_GOPMODE_NORMALP;
            a.stGopAttr.stNormalP.s32IPQpDelta = -1;
        } else {
            a.stVencAttr.stAttrJpege.enReceiveMode = VENC_PIC_RECEIVE_SINGLE;
        }
        HI_S32 rc = HI_MPI_VENC_CreateChn(chn, &a);
        VENC_CHN_PARAM_S p{};
        if (rc == 0) rc = HI_MPI_VENC_GetChnParam(chn, &p);
        p.bColor2Grey = HI_FALSE;
        p.u32Priority = 0;
        // The StalledOutputs test relies on this cap of 200: once 200 outputs wait unfetched,
        // later ones are dropped as buffer-full.
        p.u32MaxStrmCnt = 200;
        p.u32PollWakeUpFrmCnt = 1;
        p.stCropCfg.bEnable = HI_FALSE;
        p.stFrameRate = {-1, -1};
        if (rc == 0) rc = HI_MPI_VENC_SetChnParam(chn, &p);
        if (rc == 0 && type == PT_JPEG) {
            VENC_JPEG_PARAM_S j{};
            rc = HI_MPI_VENC_GetJpegParam(chn, &j);
            j.u32Qfactor = quality;
            if (rc == 0) rc = HI_MPI_VENC_SetJpegParam(chn, &j);
        }
        return rc;
    }

    // Binds a source (module, device, channel) to a destination. For example, bind(HI_ID_VPSS, 2,
    // 0, HI_ID_VENC, 0, 4) feeds VPSS group 2 channel 0 into encoder channel 4.
    static HI_S32 bind(MOD_ID_E sm, int sd, int sc, MOD_ID_E dm, int dd, int dc) {
        MPP_CHN_S s{sm, sd, sc}, d{dm, dd, dc};
        return HI_MPI_SYS_Bind(&s, &d);
    }

    // QZ_VENC_startChannel: a reset before receiving without end.
    static HI_S32 start(int chn, int pictures = -1) {
        HI_S32 rc = 0;
        // A reset is refused while the channel receives, so calling start() with the default on a
        // receiving channel fails here. A positive count, such as the 1 used for the JPEG
        // channels, skips the reset and receives only that many pictures.
        if (pictures < 1) rc = HI_MPI_VENC_ResetChn(chn);
        VENC_RECV_PIC_PARAM_S r{pictures};
        if (rc == 0) rc = HI_MPI_VENC_StartRecvFrame(chn, &r);
        return rc;
    }

    // The feed thread's send: a block of the pool, its address and mapping, the picture written into
    // it, the send, the unmapping and the release right after.
    using Fill = std::function<void(uint8_t *y, uint8_t *vu, uint32_t w, uint32_t h)>;
    HI_S32 send(int grp, uint32_t w, uint32_t h, const Fill &fill, uint32_t timeRef = 0, uint64_t pts = 0, uint32_t pool = UINT32_MAX) {
        // The pool is chosen from the frame size w*h*3/2. 1920x1080 gives 3110400 bytes, which
        // goes to the feed pool. 4056x3040 gives 18495360, which exceeds 14155776 and goes to the
        // big pool.
        if (pool == UINT32_MAX) pool = static_cast<uint64_t>(w) * h * 3 / 2 > 14155776 ? bigPool : feedPool;
        VB_POOL_CONFIG_S c{};
        const uint64_t size = static_cast<uint64_t>(w) * h * 3 / 2;
        // Returns -1 without mapping anything when the pool has no free block of that size.
        const VB_BLK b = HI_MPI_VB_GetBlock(pool, size, nullptr);
        if (b == VB_INVALID_HANDLE) return -1;
        const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(b);
        auto *p = static_cast<uint8_t *>(HI_MPI_SYS_Mmap(phys, static_cast<HI_U32>(size)));
        // The block is released on a mapping failure, so TearDown's check that every block is free
        // still holds.
        if (p == nullptr) {
            HI_MPI_VB_ReleaseBlock(b);
            return -1;
        }
        // The luma plane fills the first w*h bytes, and the interleaved VU plane follows it. All
        // strides equal the width, so the rows carry no padding.
        fill(p, p + static_cast<size_t>(w) * h, w, h);
        VIDEO_FRAME_INFO_S f{};
        f.stVFrame.u32Width = w;
        f.stVFrame.u32Height = h;
        f.stVFrame.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        f.stVFrame.enColorGamut = COLOR_GAMUT_BT709;
        for (int i = 0; i < 3; ++i) f.stVFrame.u32Stride[i] = w;
        f.stVFrame.u64PhyAddr[0] = phys;
        // The picture is semi-planar, so planes 1 and 2 share the chroma address.
        f.stVFrame.u64PhyAddr[1] = f.stVFrame.u64PhyAddr[2] = phys + static_cast<uint64_t>(w) * h;
        f.stVFrame.u64VirAddr[0] = reinterpret_cast<uintptr_t>(p);
        f.stVFrame.u64VirAddr[1] = f.stVFrame.u64VirAddr[2] = f.stVFrame.u64VirAddr[0] + static_cast<uint64_t>(w) * h;
        f.stVFrame.u32TimeRef = timeRef;
        f.stVFrame.u64PTS = pts;
        f.u32PoolId = pool;
        f.enModId = HI_ID_VI;
        const HI_S32 rc = HI_MPI_VPSS_SendFrame(grp, 0, &f, 0);
        // The mapping and the block are given back right after the send, whatever its result. The
        // SendFrame test shows VPSS keeps its own hold on an accepted block until it and the
        // encoder are done.
        HI_MPI_SYS_Munmap(p, static_cast<HI_U32>(size));
        HI_MPI_VB_ReleaseBlock(b);
        (void)c;
        return rc;
    }

    // A picture that moves with n: luma a diagonal ramp, chroma a slow gradient.
    static Fill pattern(int n) {
        // Luma is (c + r + 5n) mod 256; for example, row 1, column 2, n 3 gives 8. Each V and U
        // byte of a pair shares c/2, so they get the same value. At 1920x1080 the chroma runs from
        // 96 at the top left to 96 + 1498*64/1500 = 159 at the bottom right.
        return [n](uint8_t *y, uint8_t *vu, uint32_t w, uint32_t h) {
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>((c + r + 5 * n) & 0xFF);
            for (uint32_t r = 0; r < h / 2; ++r)
                for (uint32_t c = 0; c < w; ++c) vu[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(96 + (c / 2 + r) * 64 / (w / 2 + h / 2));
        };
    }

    static Fill flat(uint8_t yv, uint8_t v = 128, uint8_t u = 128) {
        // Fills the whole luma plane with yv and writes the chroma as v,u pairs over w*h/2 bytes.
        // The defaults of 128 give neutral chroma.
        return [=](uint8_t *y, uint8_t *vu, uint32_t w, uint32_t h) {
            memset(y, yv, static_cast<size_t>(w) * h);
            for (size_t i = 0; i < static_cast<size_t>(w) * h / 2; i += 2) {
                vu[i] = v;
                vu[i + 1] = u;
            }
        };
    }

    // A counter of the channel as "query venc" reports it (framesIn, outputs, or a drop cause); 0 when absent.
    static long vencCount(int chn, const std::string &key) {
        // Looks for the channel's key only between its opening "\"chn\":{" and the first "}}"
        // after it, so a key of a later channel is never read. The +3 skips the key's two quotes
        // and the colon. For example, "outputs" at p is parsed from p+10.
        const std::string q = zelhisi::control("query venc");
        const size_t at = q.find("\"" + std::to_string(chn) + "\":{");
        if (at == std::string::npos) return 0;
        const size_t end = q.find("}}", at);
        const size_t p = q.find("\"" + key + "\":", at);
        return p == std::string::npos || p > end ? 0 : atol(q.c_str() + p + key.size() + 3);
    }

    static VENC_CHN_STATUS_S status(int chn) {
        VENC_CHN_STATUS_S s{};
        HI_MPI_VENC_QueryStatus(chn, &s);
        return s;
    }

    // Waits (real time) until the channel holds n unfetched outputs.
    static bool waitPending(int chn, uint32_t n, int ms = 20000) {
        return eventually([&] { return status(chn).u32LeftStreamFrames >= n; }, ms);
    }

    // The stream thread's fetch: the status's pack count, the stream, a copy of the packs, the release.
    static Output fetch(int chn, bool release = true) {
        Output o;
        VENC_CHN_STATUS_S s{};
        // The status is read first because its u32CurPacks sizes the stream. The StreamRules test
        // shows a smaller count is refused and leaves the output in place. The -1 timeout waits
        // until an output arrives or the descriptor or channel goes.
        if ((o.rc = HI_MPI_VENC_QueryStatus(chn, &s)) != 0) return o;
        VENC_PACK_S packs[16]{};
        VENC_STREAM_S st{packs, s.u32CurPacks, 0};
        if ((o.rc = HI_MPI_VENC_GetStream(chn, &st, -1)) != 0) return o;
        for (uint32_t i = 0; i < st.u32PackCount; ++i) {
            o.packs.emplace_back(packs[i].pu8Addr, packs[i].pu8Addr + packs[i].u32Len);
            uint32_t type = 0;  // the union's value, whichever member the channel's payload uses
            memcpy(&type, &packs[i].DataType, sizeof type);
            o.types.push_back(type);
            // Every pack is expected to start at offset 0, with only the last pack ending the
            // frame.
            EXPECT_EQ(packs[i].u32Offset, 0u);
            EXPECT_EQ(packs[i].bFrameEnd, i + 1 == st.u32PackCount ? HI_TRUE : HI_FALSE);
        }
        o.seq = st.u32Seq;
        // addr0 and seq are kept so a later ReleaseStream can name this output, as the StreamRules
        // test does after fetching with release false.
        o.addr0 = st.u32PackCount > 0 ? packs[0].pu8Addr : nullptr;
        o.pts = st.u32PackCount > 0 ? packs[0].u64PTS : 0;
        if (release) o.rc = HI_MPI_VENC_ReleaseStream(chn, &st);
        return o;
    }

    static void writeBytes(const std::string &path, const std::vector<uint8_t> &b) {
        // Writes the bytes as they are, replacing any existing file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    static std::vector<std::string> lines(const std::string &s) {
        std::vector<std::string> v;
        std::istringstream in(s);
        // Splits on newlines and drops empty lines, so a trailing newline adds nothing.
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) v.push_back(l);
        return v;
    }

    // A binary PGM (P5, 8 bits) as djpeg -grayscale writes it.
    static bool readPgm(const std::string &data, uint32_t *w, uint32_t *h, std::vector<uint8_t> *px) {
        std::istringstream in(data);
        std::string magic;
        int maxval = 0;
        in >> magic >> *w >> *h >> maxval;
        in.get();
        if (magic != "P5" || maxval != 255) return false;
        px->resize(static_cast<size_t>(*w) * *h);
        in.read(reinterpret_cast<char *>(px->data()), static_cast<std::streamsize>(px->size()));
        // Returns true only when exactly w*h pixel bytes were read, so a truncated file fails.
        return static_cast<size_t>(in.gcount()) == px->size();
    }

    zeltest::ScopedRoot root;
    // Both pools stay at UINT32_MAX until SetUp. send() also uses UINT32_MAX to mean "choose by
    // size".
    uint32_t feedPool = UINT32_MAX, bigPool = UINT32_MAX;
};

// Display tests: the program's VO start and stop, then HDMI.
class OutputDisplay : public OutputMedia {
protected:
    // Sets up VO device 0 on HDMI at 1080p60, a 1920x1080 video layer with three display buffers,
    // and a full-screen channel 0. HDMI is then brought up from its current attributes, so the
    // fields not set here keep their values. The function returns at the first failure. A second
    // call is refused at SetPubAttr with HI_ERR_VO_NOT_PERM.
    static HI_S32 voStart() {
        VO_PUB_ATTR_S pub{};
        pub.enIntfType = VO_INTF_HDMI;
        pub.enIntfSync = VO_OUTPUT_1080P60;
        pub.u32BgColor = 0xFFFF00;
        HI_S32 rc = HI_MPI_VO_SetPubAttr(0, &pub);
        if (rc == 0) rc = HI_MPI_VO_Enable(0);
        if (rc != 0) return rc;
        VO_VIDEO_LAYER_ATTR_S l{{0, 0, 1920, 1080}, {1920, 1080}, 60, PIXEL_FORMAT_YVU_SEMIPLANAR_420, HI_FALSE, HI_FALSE, DYNAMIC_RANGE_SDR8};
        rc = HI_MPI_VO_SetDisplayBufLen(0, 3);
        if (rc == 0) rc = HI_MPI_VO_SetVideoLayerAttr(0, &l);
        if (rc == 0) rc = HI_MPI_VO_EnableVideoLayer(0);
        VO_VIDEO_LAYER_ATTR_S back{};
        if (rc == 0) rc = HI_MPI_VO_GetVideoLayerAttr(0, &back);
        VO_CHN_ATTR_S c{0, {0, 0, 1920, 1080}, HI_FALSE};
        if (rc == 0) rc = HI_MPI_VO_SetChnAttr(0, 0, &c);
        if (rc == 0) rc = HI_MPI_VO_EnableChn(0, 0);
        if (rc != 0) return rc;
        rc = HI_MPI_HDMI_Init();
        if (rc == 0) rc = HI_MPI_HDMI_Open(HI_HDMI_ID_0);
        HI_HDMI_ATTR_S h{};
        if (rc == 0) rc = HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &h);
        h.bEnableHdmi = h.bEnableVideo = HI_TRUE;
        h.enVideoFmt = HI_HDMI_VIDEO_FMT_1080P_60;
        h.enVidOutMode = HI_HDMI_VIDEO_MODE_YCBCR444;
        h.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
        h.bEnableAviInfoFrame = h.bEnableAudInfoFrame = HI_TRUE;
        h.enDefaultMode = HI_HDMI_FORCE_HDMI;
        if (rc == 0) rc = HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &h);
        if (rc == 0) rc = HI_MPI_HDMI_Start(HI_HDMI_ID_0);
        return rc;
    }
    static void voStop() {
        // HDMI goes first because the display test shows the VO device cannot be disabled while
        // HDMI runs. Results are ignored, so a partly started output can still be stopped.
        HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
        HI_MPI_HDMI_Close(HI_HDMI_ID_0);
        HI_MPI_HDMI_DeInit();
        HI_MPI_VO_DisableChn(0, 0);
        HI_MPI_VO_DisableVideoLayer(0);
        HI_MPI_VO_Disable(0);
    }
    static std::vector<std::string> callOps(const std::string &prefix) {
        std::vector<std::string> ops;
        // Collects the op names of the journal's call events that start with prefix, in journal
        // order. p+6 skips the 6 characters of "op":" before the name, which runs up to the next
        // quote. For example, "op":"HI_MPI_VO_Enable" gives HI_MPI_VO_Enable.
        for (const std::string &l : zelhisi::journalLines()) {
            const size_t p = l.find("\"op\":\"" + prefix);
            if (l.find("\"event\":\"call\"") == std::string::npos || p == std::string::npos) continue;
            ops.push_back(l.substr(p + 6, l.find('"', p + 6) - p - 6));
        }
        return ops;
    }
};

}  // namespace hisitest
