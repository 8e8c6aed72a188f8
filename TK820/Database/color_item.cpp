// Index palettes: values of the chosen range sampled from a colour bar into the slots the GPU kernel
// looks up, grey for the slots the range leaves empty, and the legend's scale labels.
#include "Database/color_item.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "Database/config.h"
#include "logger/logger.h"

namespace {

// Grey ramp for the entries the range leaves unsampled: it starts at 150 and moves by g per grey
// entry, and a step that would reach GREY_END restarts at 150, so every grey lies in 150..230.
constexpr int64_t GREY_FIRST = 150;
constexpr int64_t GREY_END = 231;  // a grey never reaches this value
// The grey step g is GREY_SPAN divided by the entries left for grey (levelMax - level), and is
// never 0.
constexpr int64_t GREY_SPAN = 80;

// Slot of index value v in a palette of the range d..u (see the declaration).
int64_t slotOf(int64_t v, int64_t d, int64_t lev) {
    // Example with d = -20 and lev = 100: v = 5 goes to slot 4, v = 0 to slot 100, v = -3 to slot
    // 103. When d > 0, every value d+1..u lies above d and goes to v - 1.
    return v > std::max<int64_t>(d, 0) ? v - 1 : -v + lev;
}

// Both loaders run this; desc and descNum may be null to skip the labels. It checks its inputs,
// writes the labels, checks the range, samples the bar into the work areas, then fills item entry
// by entry.
void buildPalette(const char *name, gpuColor *item, int u, int d, int32_t levelMax, const gpuColor *raw,
                  uint32_t Raww, uint32_t Rawh, char desc[][COLOR_DESC_LEN], uint32_t *descNum) {
    // This is checked before anything is written, so a missing bar leaves item, the labels and the
    // count untouched.
    if (raw == nullptr || Raww == 0 || Rawh == 0) {
        kx_printf(KX_LOG_WARNIG, "%s: no colour bar, palette left as it was\n", name);
        return;
    }
    // Without the work areas from loadConfig there is nowhere to sample into.
    if (item == nullptr || ColorItemCache == nullptr || ColorItemIdxCache == nullptr) {
        kx_printf(KX_LOG_WARNIG, "%s: no palette to fill\n", name);
        return;
    }
    // 64 bits: the difference of two ints does not fit an int.
    const int64_t U = u, D = d;
    // This is the count of values d+1..u; for example, u = 80 and d = -20 give 100.
    const int64_t level = U - D;
    const int64_t room = static_cast<int64_t>(levelMax) - level;
    // room 0 is taken as 1 so the division is defined. For example, levelMax 120 and level 100
    // give room 20 and g = 4; a room above 80 divides to 0, which is raised to 1.
    int64_t g = room == 0 ? 1 : GREY_SPAN / room;
    if (g == 0) g = 1;
    // For example, u = 5 and d = -5 give lev 10, so the values 0..-4 land in slots 10..14, just
    // past the positive slots 0..4.
    const int64_t lev = std::llabs(U) >= 10 || std::llabs(D) >= 10 ? 100 : 10;

    if (desc != nullptr && descNum != nullptr) {
        // The divisor follows u alone, while lev also looks at d. For example, u = 80 and d = -20
        // give the labels 0.80, 0.55, 0.30, 0.05 and -0.20.
        const double V = U > 9 ? static_cast<double>(U) / 100 : static_cast<double>(U) / 10;
        const double W = U > 9 ? static_cast<double>(D) / 100 : static_cast<double>(D) / 10;
        const double labels[COLOR_DESC_NUM] = {V, V - 0.25 * (V - W), V - 0.5 * (V - W), V - 0.75 * (V - W),
                                               W};
        for (uint32_t i = 0; i < COLOR_DESC_NUM; ++i) snprintf(desc[i], COLOR_DESC_LEN, "%.2f", labels[i]);
        *descNum = COLOR_DESC_NUM;
    }

    // This is the first slot item shows. For example, u = 0, d = -100 and levelMax 100 give lev
    // 100, and the values 0..-99 fill slots 100..199; s = 100, so item[0..99] shows exactly those
    // slots.
    const int64_t s = std::llabs(D) >= levelMax ? level : 0;
    kx_printf(KX_LOG_DEBUG, "%s %lld ~ %lld %lld %lld %lld\n", name, static_cast<long long>(U),
              static_cast<long long>(D), static_cast<long long>(level), static_cast<long long>(g),
              static_cast<long long>(s));

    // The highest slot the range fills: that of u, or of d + 1 when it is not positive.
    int64_t topSlot = -1;
    // Positive values peak at u, and non-positive values peak at d + 1, which has the largest |v|.
    // For example, u = 80, d = -20 and lev 100 give max(79, 119) = 119.
    if (level > 0) topSlot = std::max(slotOf(U, D, lev), D + 1 <= 0 ? slotOf(D + 1, D, lev) : -1);
    // A level above 340 would overrun ColorItemIdxCache, and a slot of 680 or more would overrun
    // ColorItemCache; both checks run before either area is written.
    if (level < 0 || level > COLOR_ITEM_IDX_CACHE_ENTRIES || topSlot >= COLOR_ITEM_CACHE_ENTRIES) {
        printf("%s level error\n", name);
        return;
    }

    // This marks only the slots written by this call, so colours left in ColorItemCache by an
    // earlier range are never shown.
    std::array<bool, COLOR_ITEM_CACHE_ENTRIES> sampled{};
    if (level > 0) {
        // The rows are rowStep apart, and k * rowStep * Raww is the first pixel of row k *
        // rowStep. For example, 600 rows and level 100 sample every sixth row. A level above Rawh
        // makes rowStep 0, and every value then takes the top row's colour.
        const uint64_t rowStep = Rawh / static_cast<uint64_t>(level);
        int64_t k = 0;
        for (int64_t v = U; v > D; --v, ++k) {
            const int64_t slot = slotOf(v, D, lev);
            ColorItemIdxCache[k] = static_cast<int>(slot);
            ColorItemCache[slot] = raw[static_cast<uint64_t>(k) * rowStep * Raww];
            sampled[static_cast<size_t>(slot)] = true;
        }
    }

    int64_t y = GREY_FIRST;
    for (int64_t j = 0; j < levelMax; ++j) {
        const int64_t i = s + j;
        // s + j can pass the end of the cache when s is large; such entries, like unsampled slots,
        // turn grey.
        if (i >= 0 && i < COLOR_ITEM_CACHE_ENTRIES && sampled[static_cast<size_t>(i)]) {
            item[j] = ColorItemCache[i];
            continue;
        }
        const auto grey = static_cast<uint8_t>(y);
        item[j] = gpuColor{grey, grey, grey, 255};
        // With g = 4 the greys run 150, 154, ... 230; 230 + 4 reaches 231, so the next grey is 150
        // again. y moves only on grey entries.
        y = y + g >= GREY_END ? GREY_FIRST : y + g;
    }
}

}  // namespace

void loadGpuColorItem(gpuColor *item, int u, int d, int32_t levelMax, gpuColor *raw, uint32_t Raww,
                      uint32_t Rawh, char gpuColorDesc[][COLOR_DESC_LEN], uint32_t *gpuColorDescNum) {
    buildPalette("loadGpuColorItem", item, u, d, levelMax, raw, Raww, Rawh, gpuColorDesc, gpuColorDescNum);
}

void loadGpuColorItemByZone(gpuColor *item, int u, int d, int32_t levelMax, gpuColor *raw, uint32_t Raww,
                            uint32_t Rawh, uint32_t zoneTotle, uint32_t zoneIdx) {
    const char *name = "loadGpuColorItemByZone";
    if (raw == nullptr) {
        kx_printf(KX_LOG_WARNIG, "%s: no colour bar, palette left as it was\n", name);
        return;
    }
    // A zone count of 0 yields 0 rows here and is then rejected, which avoids dividing by zero.
    // For example, 600 rows in 3 zones give 200 rows each, and zone 2 starts at row 400.
    const uint32_t zoneRows = zoneTotle == 0 ? 0 : Rawh / zoneTotle;
    if (zoneIdx >= zoneTotle || zoneRows == 0) {
        kx_printf(KX_LOG_WARNIG, "%s: zone %u of %u lies outside the bar of %u rows\n", name, zoneIdx,
                  zoneTotle, Rawh);
        return;
    }
    // The zone is passed on as a bar of its own, Raww wide and zoneRows high, so its top row is
    // sampled for u.
    const gpuColor *zone = raw + static_cast<uint64_t>(zoneIdx) * zoneRows * Raww;
    buildPalette(name, item, u, d, levelMax, zone, Raww, zoneRows, nullptr, nullptr);
}
