// Index palettes: the colours of an index view built from a colour bar for the value range the user
// chose, with the scale labels of the legend.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"

// Number of characters of one scale label, its zero byte included.
constexpr int COLOR_DESC_LEN = 10;
constexpr uint32_t COLOR_DESC_NUM = 5;

// Builds the levelMax entries of item for index values d+1..u (hundredths; callers keep
// -100 <= d < u <= 100) from the first column of evenly spaced rows of the Raww x Rawh bar raw, top
// row for u. The GPU kernel looks colours up by slot, so this numbering is its contract: a value
// v > max(d, 0) goes to slot v - 1, a value v <= 0 to slot |v| + lev, where lev is 100 when |u| or
// |d| reaches 10, else 10. Entry j shows slot s + j (s = u - d when |d| >= levelMax, else 0): the
// slot's colour when sampled, else a grey rising from 150 that restarts at 150 before passing 230.
// The slots go into ColorItemIdxCache in sampling order, their colours into ColorItemCache.
// With gpuColorDesc and gpuColorDescNum given, five "%.2f" labels from u to d are written and the
// count set to 5. d == u gives an all-grey palette. A range that would not fit the work areas (or
// d > u) prints "loadGpuColorItem level error" and leaves item as it was (the labels are already
// written). A null bar (a bar file of the wrong size leaves its pointer null) leaves item, labels and
// count as they were and logs one line, rather than reading through the null pointer.
void loadGpuColorItem(gpuColor *item, int u, int d, int32_t levelMax, gpuColor *raw, uint32_t Raww,
                      uint32_t Rawh, char gpuColorDesc[][COLOR_DESC_LEN], uint32_t *gpuColorDescNum);

// The same without labels, from horizontal zone zoneIdx (0 first) of zoneTotle equal zones of the bar
// (Rawh / zoneTotle rows each). A zone outside the bar, or of no rows, leaves item as it was.
void loadGpuColorItemByZone(gpuColor *item, int u, int d, int32_t levelMax, gpuColor *raw, uint32_t Raww,
                            uint32_t Rawh, uint32_t zoneTotle, uint32_t zoneIdx);
