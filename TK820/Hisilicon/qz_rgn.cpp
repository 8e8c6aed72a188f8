// OSD regions: ARGB1555 bitmaps attached to encoder channels, the thread that owns them and takes
// its orders through a box, and the digital zoom of VPSS group 0.
#include "Hisilicon/qz_rgn.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL.h>
#include <SDL_ttf.h>

#include "Database/config.h"
#include "gpu/gpu_runtime.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// Keeps five ARGB1555 overlay regions on encoder channels, and one thread that creates and changes
// them. Other threads only post orders (hide, show, label sync, grey marker) into
// threadOSDMsgBoxHandle. RGNThread waits for the GPU, creates the regions and fonts, then carries
// out each order through closeOSD and upgradeOSD, which detach a region and attach it again with
// its pixel buffer. loadStrToBitsBuf fills those buffers from rendered text and
// loadRawPicToBitsBuf from a colour picture. upgradeOSD reads RGNShow's flag in osdOpenStatus, so
// a hide holds until the next show, while zoom sets the crop of VPSS group 0 directly on the
// caller's thread.
threadMsgBoxHandleInfo threadOSDMsgBoxHandle{};
RGNChInfo RGNCh[RGN_CH_NUM];
int osdOpenStatus = 1;
int zoomLast = 0;
TTF_Font *font = nullptr;
TTF_Font *font12 = nullptr;
TTF_Font *font15 = nullptr;

// size maps to a square crop in ratio coordinates, where each side of the picture is 1000 wide and
// the crop is centred. For example, size 800 gives d = 200 and the rectangle (400, 400, 200, 200),
// one fifth of each side.
void zoom(int size) {
    if (size == zoomLast) return;
    zoomLast = size;
    VPSS_CROP_INFO_S c{};
    // Zero or below turns the crop off and resets the rectangle to the whole 4056x3040 picture in
    // absolute coordinates.
    if (size <= 0) {
        c.bEnable = HI_FALSE;
        c.enCropCoordinate = VPSS_CROP_ABS_COOR;
        c.stCropRect = {0, 0, 4056, 3040};
    } else if (size <= 1000) {
        const int d = 1000 - size;
        c.bEnable = HI_TRUE;
        c.enCropCoordinate = VPSS_CROP_RATIO_COOR;
        c.stCropRect = {500 - d / 2, 500 - d / 2, static_cast<HI_U32>(d), static_cast<HI_U32>(d)};
    } else {
        c.bEnable = HI_TRUE;
        c.enCropCoordinate = VPSS_CROP_RATIO_COOR;
        c.stCropRect = {500, 500, 0, 0};
    }
    const HI_S32 rc = HI_MPI_VPSS_SetChnCrop(0, 0, &c);
    if (rc != HI_SUCCESS)
        kx_printf(KX_LOG_WARNIG, "HI_MPI_VPSS_SetChnCrop Grp0 failed with %x!\n", static_cast<unsigned>(rc));
}

// The handle's old buffer is freed before the record is cleared, so creating the same handle again
// replaces the buffer instead of losing it.
int QZ_RGN_createRegion(int handle, int x, int y, uint32_t w, uint32_t h, uint32_t item, AttachDevs *devs) {
    RGNChInfo &r = RGNCh[handle];
    free(r.buf_1555);
    r = {};
    r.stChnAttr.bShow = HI_TRUE;
    r.stChnAttr.enType = OVERLAY_RGN;
    OVERLAY_CHN_ATTR_S &o = r.stChnAttr.unChnAttr.stOverlayChn;
    o.stPoint = {x, y};
    // Pixels with the ARGB1555 alpha bit set are drawn at foreground alpha 128 and the others at
    // background alpha 0.
    o.u32FgAlpha = 128;
    o.u32BgAlpha = 0;
    o.u32Layer = 0;
    o.stQpInfo = {HI_TRUE, 20, HI_FALSE};
    o.stInvertColor = {{w, h}, 128, HI_FALSE};
    o.enAttachDest = ATTACH_JPEG_MAIN;
    r.stRgnAttr.enType = OVERLAY_RGN;
    r.stRgnAttr.unAttr.stOverlay.enPixelFmt = PIXEL_FORMAT_ARGB_1555;
    // The canvas is item pictures of height h stacked on top of each other, which matches the
    // w*h*item pixels allocated below.
    r.stRgnAttr.unAttr.stOverlay.stSize = {w, h * item};
    r.stRgnAttr.unAttr.stOverlay.u32CanvasNum = 1;
    r.format = PIXEL_FORMAT_ARGB_1555;
    r.AttachDev = devs;
    r.weight = w;
    r.hight = h;
    r.item = item;
    r.buf_1555 = static_cast<uint16_t *>(calloc(static_cast<size_t>(w) * h * item, sizeof(uint16_t)));
    const HI_S32 rc = HI_MPI_RGN_Create(handle, &r.stRgnAttr);
    if (rc != HI_SUCCESS) {
        printf("region of chn %d create fail. s32Ret=%x.\n", handle, static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

void upgradeOSD(int handle) {
    // Relaxed read of RGNShow's flag: while the OSD is off nothing is attached and opened keeps
    // its value.
    if (__atomic_load_n(&osdOpenStatus, __ATOMIC_RELAXED) == 0) return;
    RGNChInfo &r = RGNCh[handle];
    if (r.buf_1555 == nullptr) return;  // never created (region 2)
    for (AttachDevs *d = r.AttachDev; d != nullptr; d = d->next) {
        // An attached region is detached before its bitmap is replaced. A channel that refuses the
        // detach is skipped and keeps its old picture.
        if (r.opened != 0) {
            const HI_S32 rc = HI_MPI_RGN_DetachFromChn(handle, &d->dev);
            if (rc != HI_SUCCESS) {
                printf("HI_MPI_RGN_DetachFromChn fail. s32Ret=%x.\n", static_cast<unsigned>(rc));
                continue;
            }
        }
        BITMAP_S bm{r.format, r.weight, r.hight * r.item, r.buf_1555};
        HI_S32 rc = HI_MPI_RGN_SetBitMap(handle, &bm);
        if (rc != HI_SUCCESS) printf("HI_MPI_RGN_SetBitMap fail. s32Ret=%x.\n", static_cast<unsigned>(rc));
        rc = HI_MPI_RGN_AttachToChn(handle, &d->dev, &r.stChnAttr);
        if (rc != HI_SUCCESS) printf("HI_MPI_RGN_AttachToChn fail. s32Ret=%x.\n", static_cast<unsigned>(rc));
    }
    // Set after the loop whatever the per-channel results, so a later closeOSD tries every
    // channel.
    r.opened = 1;
}

void closeOSD(int handle) {
    RGNChInfo &r = RGNCh[handle];
    // Regions never attached are left alone, and that includes handles whose region was never
    // created.
    if (r.opened == 0) return;
    for (AttachDevs *d = r.AttachDev; d != nullptr; d = d->next) {
        const HI_S32 rc = HI_MPI_RGN_DetachFromChn(handle, &d->dev);
        if (rc != HI_SUCCESS)
            printf("HI_MPI_RGN_DetachFromChn fail. s32Ret=%x.\n", static_cast<unsigned>(rc));
    }
    r.opened = 0;
}

void loadRawPicToBitsBuf(int handle, const gpuColor *raw) {
    RGNChInfo &r = RGNCh[handle];
    if (r.buf_1555 == nullptr || raw == nullptr) return;
    // Only one item's width x height pixels are converted, so raw must hold at least that many.
    const size_t n = static_cast<size_t>(r.weight) * r.hight;
    for (size_t i = 0; i < n; ++i) {
        const gpuColor &p = raw[i];
        // Keeps the top five bits of each of R, G and B. For example, X=1, R=255, G=128, B=0 gives
        // 0x8000 | 31<<10 | 16<<5 | 0 = 0xFE00.
        r.buf_1555[i] =
            static_cast<uint16_t>((p.X & 1) << 15 | (p.R >> 3) << 10 | (p.G >> 3) << 5 | (p.B >> 3));
    }
}

// Rows wider than the region are cut at its width: a label never writes past its row or buffer.
int loadStrToBitsBuf(int handle, const char *text, TTF_Font *f) {
    RGNChInfo &r = RGNCh[handle];
    if (r.buf_1555 == nullptr || f == nullptr || text == nullptr) return -1;
    SDL_Color white{255, 255, 255, 0};
    SDL_Surface *text8 = TTF_RenderUTF8_Solid(f, text, white);
    if (text8 == nullptr) return -1;
    // 16 bits without masks: SDL lays the pixels out as R5 G6 B5, so white glyphs become 0xFFFF
    // (alpha bit set in ARGB1555) and the background 0.
    SDL_PixelFormat fmt{};
    fmt.BitsPerPixel = 16;
    fmt.BytesPerPixel = 2;
    fmt.colorkey = 0xFFFFFFFF;
    fmt.alpha = 255;
    SDL_Surface *s = SDL_ConvertSurface(text8, &fmt, 0x1000000);
    SDL_FreeSurface(text8);
    if (s == nullptr) return -1;
    // Text taller than the region is refused before the buffer is cleared, so the region keeps its
    // old text.
    if (static_cast<uint32_t>(s->h) > r.hight) {
        printf("loadStrToBitsBuf error %d %d %d\n", s->h, static_cast<int>(r.hight), 1);
        SDL_FreeSurface(s);
        return -1;
    }
    memset(r.buf_1555, 0, static_cast<size_t>(r.weight) * r.hight * r.item * sizeof(uint16_t));
    // A label wider than the region loses its right side. For example, 400 pixels of text in the
    // 340-wide RGB region copies 340 pixels of each row, and each row starts at y * weight in the
    // buffer.
    const uint32_t w = static_cast<uint32_t>(s->w) < r.weight ? static_cast<uint32_t>(s->w) : r.weight;
    SDL_LockSurface(s);
    // Source rows are found through the surface pitch, which can be larger than w*2 bytes.
    for (int y = 0; y < s->h; ++y)
        memcpy(r.buf_1555 + static_cast<size_t>(y) * r.weight,
               static_cast<const uint8_t *>(s->pixels) + static_cast<size_t>(y) * s->pitch,
               w * sizeof(uint16_t));
    SDL_UnlockSurface(s);
    SDL_FreeSurface(s);
    return 0;
}

namespace {

enum : uint32_t { OSD_HIDE = 1, OSD_SHOW = 2, OSD_SYNC = 3, OSD_GREY = 4 };

// Handles index RGNCh. Region 2 is never created, so upgradeOSD skips it because its buffer is
// null and closeOSD skips it because opened is 0.
constexpr int RGN_RGB = 0, RGN_SCALE = 1, RGN_UNUSED = 2, RGN_LABEL = 3, RGN_GREY = 4;

// The colour view's live and recording channels, and the index view's.
AttachDevs rgbRecord{{HI_ID_VENC, 0, 0}, nullptr};
// Each view's list holds its live channel first and then its recording channel, and upgradeOSD
// attaches in that order.
AttachDevs rgbDevs{{HI_ID_VENC, 0, 4}, &rgbRecord};
AttachDevs indexRecord{{HI_ID_VENC, 0, 1}, nullptr};
AttachDevs indexDevs{{HI_ID_VENC, 0, 5}, &indexRecord};

// Builds the order record and posts its bytes to the OSD thread's box.
void post(uint32_t evt, uint32_t data) {
    MsgBoxOSDMsgInfo m{OSD_EVT, evt, data};
    postMsgBox(&threadOSDMsgBoxHandle, &m, sizeof m);
}

// Closes each font that opened and clears its pointer, so it can run after a partial open.
void closeFonts() {
    for (TTF_Font **f : {&font, &font12, &font15}) {
        if (*f != nullptr) TTF_CloseFont(*f);
        *f = nullptr;
    }
}

// Regions, then fonts: 0, or -1 once a step failed (printed).
int setUp() {
    // All four creations run and their results are ORed, so one refusal fails set-up without
    // stopping the other regions from being created.
    int failed = 0;
    failed |= QZ_RGN_createRegion(RGN_RGB, 10, 20, 340, 44, 1, &rgbDevs);
    failed |= QZ_RGN_createRegion(RGN_GREY, 810, 390, GREY_PIC_SIZE, GREY_PIC_SIZE, 1, &rgbDevs);
    failed |= QZ_RGN_createRegion(RGN_LABEL, 10, 20, 220, 30, 1, &indexDevs);
    failed |= QZ_RGN_createRegion(RGN_SCALE, 10, 50, COLOR_BAR_WIDTH, COLOR_BAR_HEIGHT, 1, &indexDevs);
    if (failed != 0) return -1;
    if (TTF_Init() != 0) {
        printf("Couldn't initialize TTF\n");
        SDL_Quit();
        return -1;
    }
    const std::string file = zelPath(OSD_FONT_FILE);
    font = TTF_OpenFont(file.c_str(), 23);
    font12 = TTF_OpenFont(file.c_str(), 20);
    font15 = TTF_OpenFont(file.c_str(), 23);
    if (font == nullptr || font12 == nullptr) {
        printf("Couldn't load font\n");
        closeFonts();
        SDL_Quit();
        return -1;
    }
    return 0;
}

void syncLabel(uint32_t type) {
    // Algorithm types from GPU_KERNEL_NDVI to GPU_KERNEL_BOI show the algorithm's name as the
    // label and its colour map as the scale.
    if (type >= GPU_KERNEL_NDVI && type <= GPU_KERNEL_BOI) {
        const gpuKernelAlgoInfo *current = getGpuKernelCurrentObj();
        const gpuColor *scale = current != nullptr && current->obj != nullptr ? current->obj->gpuColorRaw : nullptr;
        if (current != nullptr && current->name != nullptr) loadStrToBitsBuf(RGN_LABEL, current->name, font);
        upgradeOSD(RGN_LABEL);
        // An algorithm without its colour map (its file did not load) shows no scale rather than
        // the previous algorithm's.
        if (scale == nullptr) {
            closeOSD(RGN_SCALE);
            return;
        }
        loadRawPicToBitsBuf(RGN_SCALE, scale);
        upgradeOSD(RGN_SCALE);
        return;
    }
    char label[16];
    // Band channels show their configured wavelength, so a band of 660 gives "660nm". Any other
    // type shows one of two vendor labels chosen by config.vendorInfo.
    if (type >= GPU_KERNEL_CH1 && type <= GPU_KERNEL_CH5)
        snprintf(label, sizeof label, "%dnm", static_cast<int>(cfgGet(config.cmosBand[type - GPU_KERNEL_CH1])));
    else
        snprintf(label, sizeof label, "%s", cfgGet(config.vendorInfo) == 1 ? "OSTREL." : "CORVANE.");
    loadStrToBitsBuf(RGN_LABEL, label, font);
    upgradeOSD(RGN_LABEL);
    // Views that are not algorithms take down the scale and region 2.
    closeOSD(RGN_SCALE);
    closeOSD(RGN_UNUSED);
}

void act(const MsgBoxOSDMsgInfo &m) {
    switch (m.evt) {
        case OSD_HIDE:
            // Hide and show cover regions 0 to 3 only. The grey marker, region 4, changes only
            // with OSD_GREY orders.
            for (int h : {RGN_RGB, RGN_SCALE, RGN_UNUSED, RGN_LABEL}) closeOSD(h);
            break;
        case OSD_SHOW:
            for (int h : {RGN_RGB, RGN_SCALE, RGN_UNUSED, RGN_LABEL}) upgradeOSD(h);
            break;
        case OSD_SYNC:
            syncLabel(m.data);
            break;
        case OSD_GREY:
            if (m.data != 0)
                upgradeOSD(RGN_GREY);
            else
                closeOSD(RGN_GREY);
            break;
        default:
            break;
    }
}

}  // namespace

void *RGNThread(void *) {
    prctl(PR_SET_NAME, "RGNThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "RGNThread", static_cast<int>(gettid()));
    if (createMsgBox(&threadOSDMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "RGNThread: no message box: %s\n", strerror(errno));
        return nullptr;
    }
    while (cfgGet(config.gpuReady) == 0) zelSleepMs(1000);
    const bool ready = setUp() == 0;
    if (ready) {
        loadStrToBitsBuf(RGN_RGB, "RGB", font);
        upgradeOSD(RGN_RGB);
        // The grey marker's pixels are loaded once here but stay detached until an OSD_GREY order
        // with data that is not 0 arrives.
        loadRawPicToBitsBuf(RGN_GREY, greyColorRaw);
    }
    for (;;) {
        MsgBoxOSDMsgInfo m;
        // A read that does not return one whole record is skipped.
        if (fetchMsgBox(&threadOSDMsgBoxHandle, &m, sizeof m, nullptr) != static_cast<int>(sizeof m)) continue;
        if (ready) act(m);
    }
    return nullptr;
}

// Once per process: a second thread would read the same box and create the regions again.
int startRGNThread() {
    static std::atomic<bool> started{false};
    // exchange lets only the first caller start the thread. A failed pthread_create clears the
    // flag so that a later call can try again.
    if (started.exchange(true)) return 0;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&t, &attr, RGNThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        kx_printf(KX_LOG_ERROR, "pthread_create RGNThread: %s\n", strerror(rc));
        started = false;
    }
    return rc;
}

void RGNShow(int enable) {
    // The flag is stored before the order is posted, so the thread sees the new setting when it
    // handles that order.
    __atomic_store_n(&osdOpenStatus, enable & 1, __ATOMIC_RELAXED);
    post(enable != 0 ? OSD_SHOW : OSD_HIDE, 0);
}

void RgnSync(unsigned type) { post(OSD_SYNC, type); }

void RgnGreySync(unsigned status) { post(OSD_GREY, status); }
