/* kernel_KZ: the multispectral camera's GPU algorithms, one work item per sensor pixel over 2048 x 1536.

FORMULAS (tools/gpu_reference/gpu_reference.py computes the same text independently; keep both in step)

Frame W = 2048, H = 1536. Raw band n (1..5): DN_n(x, y) = raw_n[y * W + x], 16-bit samples.
Registration map of band n (format in README.md): output pixel i = (u, v), i = v * W + u, shows the
source point (x, y) = (map_n[2i], map_n[2i + 1]) of the band's raw frame. A_n: vignetting matrix, W x H floats.
Parameter block P (argument 16), records of 7 floats: time, gain, greyboardreflect, avgLValueInverse,
blacklevel, numerator, threshold. Band n's record: REF, EU, BO, raw preview: record n - 1 (floats 7(n-1)..);
two-band indices: record 0 = the pair's first band, record 1 = its second; up = P[14], down = P[15].
EU and BO thresholds a, b, c, d = P[35..38]. All arithmetic 32-bit float, in the order written here.

F1 reflectance at raw pixel: r_n(x, y) = ((DN_n(x, y) - blacklevel) * A_n(x, y)) * numerator * greyboardreflect
F2 registered: R_n(u, v) = bilinear r_n at (x, y): x0 = floor(x), y0 = floor(y), fx = x - x0, fy = y - y0,
   x1 = min(x0 + 1, W - 1), y1 = min(y0 + 1, H - 1);
   R = (1 - fy) * ((1 - fx) * r(x0, y0) + fx * r(x1, y0)) + fy * ((1 - fx) * r(x0, y1) + fx * r(x1, y1)).
   A point not inside 0 <= x <= W - 1, 0 <= y <= H - 1 (or not a number) gives R = 0.
F3 REF (type 0): five planes of W x H ushort, plane n - 1 at sample offset (n - 1) * W * H:
   q = R_n * 32768 (32768 = reflectance 1.0); q not finite or q <= 0: 0; q >= 65535: 65535;
   else floor(q + 0.5).
F4 picture (every type but 0): 1920 x 1080 YVU 4:2:0 semi-planar (NV21). Work item (X, Y), X < 1920,
   Y < 1080, makes picture pixel (X, Y) from sensor pixel (u, v) = (X * 2048 / 1920, Y * 1536 / 1080), integer
   division. From its colour (R, G, B):
   Yl = (77R + 150G + 29B + 128) >> 8 at byte Y * 1920 + X;
   when X and Y are even, the 2 x 2 block's chroma at byte 1920 * 1080 + (Y / 2) * 1920 + X:
   V = clamp(((128R - 107G - 21B + 128) >> 8) + 128, 0, 255), then U = clamp(((-43R - 85G + 128B + 128) >> 8) + 128, 0, 255).
F5 two-band indices (types 1-4), bands (first, second) = NDVI (3, 5), NDRE (4, 5), GNDVI (2, 5), NDWI (2, 5):
   I = (R_second - R_first) / (R_second + R_first); NDWI: I = (R_first - R_second) / (R_first + R_second).
   v = floor(I * 100 + 0.5) as an integer; I not finite: v = 0; then v clamped to -99..100.
   u% = trunc(up * 100) capped at 100, d% = trunc(down * 100) raised to -100 (not finite: 100, -100);
   lev = 100 when |u%| >= 10 or |d%| >= 10, else 10.
   slot = v - 1 when v > 0 (grey entries for 0 < v <= d%), else |v| + lev; colour = item[clamp(slot, 0, 199)].
F6 EU (type 5) and BO (type 6): water w = (R_2 - R_5) / (R_2 + R_5);
   EU: t = (R_4 - R_3) / (R_4 + R_3); BO: t = (R_5 - R_3) / (R_5 + R_3).
   class 0 unless w > a; else class 1 unless t > c; else 2 unless t > d; else 3 unless t > b; else 4.
   colour = item[E(class)], E = 199, 150, 100, 49, 99 for classes 0 to 4: the entries of index values -0.99,
   -0.50, 0.00, 0.50 and 1.00 under the slot rule of F5 with lev = 100, so the classes climb the index
   palette from its bottom colour to its top one (items 200 to 339 are never read).
F7 raw preview (types 7-11, band n = type - 6, unregistered): g = (DN_n(u, v) - blacklevel_n) / 256;
   Yl = 0 when g is not finite or g <= 0, 255 when g >= 255, else floor(g + 0.5); U = V = 128.
Any other type value writes nothing. No read or write leaves its buffer, whatever the inputs.
*/

#pragma OPENCL FP_CONTRACT OFF

/* pocl runs a work-group as a loop over its items, and that loop becomes vector code only when its
   body has no calls, no switch, no vector-typed values and no branch on the item other than what can
   be masked: hence the inlined helpers, the selects, and the raw samples read as 32-bit words (the
   processor gathers 32-bit values, not 16-bit ones). The barrier after reading the type splits the
   kernel there: the type, the same for every item, is then known before the loop. The reflectance,
   the heaviest type, has a barrier of its own besides, so that it gets a loop of its own on every
   processor: without it, whether its code left the loop of all types depended on the optimiser's
   costs for the processor (the avx2 kernel library kept one loop, with the other types' switch and
   vector-typed colours in it, and no vector code). The records' calibration fields are read before
   the barrier too: read in the loop, under the type's branch, they were read again for every item of
   every band. floor and isfinite stay pocl's builtins: calls until the loop is formed, they keep the
   optimiser from packing a pixel's x and y arithmetic into short vectors before that, which would
   keep the loop scalar (an inlined floor of our own did, on every kernel library). The arithmetic is
   that of the formulas above, in their order, so the results are the same bit for bit. */
#define INL static inline __attribute__((always_inline))

#define W 2048
#define H 1536
#define PW 1920
#define PH 1080
#define REC 7
#define P_GREY 2
#define P_BLACK 4
#define P_NUM 5

/* A band record's fields that F1 reads. */
typedef struct {
    float black, num, grey;
} Cal;

/* Record r of the parameter block. */
INL Cal calOf(__global const float *restrict para, int r)
{
    Cal c = {para[r * REC + P_BLACK], para[r * REC + P_NUM], para[r * REC + P_GREY]};
    return c;
}

/* F1 at raw sample k; the samples are little-endian, two to a 32-bit word. */
INL float rawRefl(__global const ushort *restrict raw, __global const float *restrict am, Cal p, int k)
{
    uint dn = (((__global const uint *)raw)[k >> 1] >> ((k & 1) * 16)) & 0xFFFFu;
    return (((float)dn - p.black) * am[k]) * p.num * p.grey;
}

/* F2 at output pixel i. A point outside the frame (or not a number) reads raw pixel (0, 0) like any
   other and is dropped at the end, so that no item takes a branch of its own. x1 = x0 + 1 unless x0 is
   the last column, y1 likewise. */
INL float regRefl(__global const ushort *restrict raw, __global const float *restrict am,
                  __global const float *restrict map, Cal p, int i)
{
    float sx = map[2 * i];
    float sy = map[2 * i + 1];
    int inside = sx >= 0.0f && sy >= 0.0f && sx <= (float)(W - 1) && sy <= (float)(H - 1);
    float x = inside ? sx : 0.0f;
    float y = inside ? sy : 0.0f;
    float xf = floor(x);
    float yf = floor(y);
    int x0 = (int)xf;
    int y0 = (int)yf;
    float fx = x - xf;
    float fy = y - yf;
    int k = y0 * W + x0;
    int dx = x0 < W - 1 ? 1 : 0;
    int dy = y0 < H - 1 ? W : 0;
    float top = (1.0f - fx) * rawRefl(raw, am, p, k) + fx * rawRefl(raw, am, p, k + dx);
    float bottom = (1.0f - fx) * rawRefl(raw, am, p, k + dy) + fx * rawRefl(raw, am, p, k + dy + dx);
    float r = (1.0f - fy) * top + fy * bottom;
    return inside ? r : 0.0f;
}

/* F3. */
INL ushort refSample(float r)
{
    float q = r * 32768.0f;
    float s = q >= 65535.0f ? 65535.0f : floor(q + 0.5f);
    return (ushort)(isfinite(q) && q > 0.0f ? s : 0.0f);
}

INL int clampByte(int c) { return clamp(c, 0, 255); }

/* F4: luma of pixel (X, Y) and, on even X and Y, its block's V and U. */
INL void putPixel(__global uchar *restrict pic, int X, int Y, int R, int G, int B)
{
    pic[Y * PW + X] = (uchar)clampByte((77 * R + 150 * G + 29 * B + 128) >> 8);
    if ((X & 1) == 0 && (Y & 1) == 0) {
        int c = PW * PH + (Y / 2) * PW + X;
        pic[c] = (uchar)clampByte(((128 * R - 107 * G - 21 * B + 128) >> 8) + 128);
        pic[c + 1] = (uchar)clampByte(((-43 * R - 85 * G + 128 * B + 128) >> 8) + 128);
    }
}

INL void putColour(__global uchar *restrict pic, int X, int Y, uchar4 c) { putPixel(pic, X, Y, c.x, c.y, c.z); }

/* F5: the palette entry of index value I for the display range (up, down). */
INL int slotEntry(float I, float up, float down)
{
    float t = floor(I * 100.0f + 0.5f);
    int v = isfinite(I) ? (int)clamp(t, -99.0f, 100.0f) : 0;
    int u = isfinite(up) ? (int)clamp(up * 100.0f, -1000.0f, 1000.0f) : 100;
    int d = isfinite(down) ? (int)clamp(down * 100.0f, -1000.0f, 1000.0f) : -100;
    u = min(u, 100);
    d = max(d, -100);
    int lev = (abs(u) >= 10 || abs(d) >= 10) ? 100 : 10;
    int slot = v > 0 ? v - 1 : -v + lev;
    return clamp(slot, 0, 199);
}

/* F6: the palette entry of each EU / BO class. */
INL int classEntry(float w, float m, __global const float *restrict th)
{
    return !(w > th[0]) ? 199 : !(m > th[2]) ? 150 : !(m > th[3]) ? 100 : !(m > th[1]) ? 49 : 99;
}

__kernel void kernel_KZ(__global const uint *restrict type,
                        __global const ushort *restrict raw1, __global const ushort *restrict raw2,
                        __global const ushort *restrict raw3, __global const ushort *restrict raw4,
                        __global const ushort *restrict raw5,
                        __global const float *restrict am1, __global const float *restrict am2,
                        __global const float *restrict am3, __global const float *restrict am4,
                        __global const float *restrict am5,
                        __global const float *restrict map1, __global const float *restrict map2,
                        __global const float *restrict map3, __global const float *restrict map4,
                        __global const float *restrict map5,
                        __global const float *restrict para, __global uchar *restrict ret,
                        __global const uchar4 *restrict color)
{
    uint t = type[0];
    /* Every block holds records 0 and 1 (a two-band index's holds only those), so records 2 to 4 are
       read only for the types that use them, record 0 in their place for the others. A read under a
       branch here would keep the reflectance's loop from becoming vector code. */
    int five = t == 0 || t == 5 || t == 6;
    Cal c1 = calOf(para, 0), c2 = calOf(para, 1);
    Cal c3 = calOf(para, five ? 2 : 0), c4 = calOf(para, five ? 3 : 0), c5 = calOf(para, five ? 4 : 0);
    /* Every item reaches it: nothing above depends on the item. */
    barrier(CLK_LOCAL_MEM_FENCE);
    int gx = (int)get_global_id(0);
    int gy = (int)get_global_id(1);

    if (t == 0) {
        /* Every item of the work-group reaches it, the type being the same for all. An item beyond
           the frame does its edge pixel's work again and writes the same values: a branch around the
           stores would keep the loop scalar. */
        barrier(CLK_LOCAL_MEM_FENCE);
        int i = (gy < H ? gy : H - 1) * W + (gx < W ? gx : W - 1);
        __global ushort *restrict planes = (__global ushort *)ret;
        planes[i] = refSample(regRefl(raw1, am1, map1, c1, i));
        planes[W * H + i] = refSample(regRefl(raw2, am2, map2, c2, i));
        planes[2 * W * H + i] = refSample(regRefl(raw3, am3, map3, c3, i));
        planes[3 * W * H + i] = refSample(regRefl(raw4, am4, map4, c4, i));
        planes[4 * W * H + i] = refSample(regRefl(raw5, am5, map5, c5, i));
        return;
    }
    if (t > 11 || gx >= PW || gy >= PH) return;

    int u = gx * W / PW;
    int v = gy * H / PH;
    int i = v * W + u;

    if (t <= 4) {
        /* Pair (first, second): NDVI 3, NDRE 4, GNDVI and NDWI 2, each with 5; their records are 0 and 1. */
        __global const ushort *restrict rawA = t == 1 ? raw3 : t == 2 ? raw4 : raw2;
        __global const float *restrict amA = t == 1 ? am3 : t == 2 ? am4 : am2;
        __global const float *restrict mapA = t == 1 ? map3 : t == 2 ? map4 : map2;
        float ra = regRefl(rawA, amA, mapA, c1, i);
        float rb = regRefl(raw5, am5, map5, c2, i);
        float I = t == 4 ? (ra - rb) / (ra + rb) : (rb - ra) / (rb + ra);
        putColour(ret, gx, gy, color[slotEntry(I, para[14], para[15])]);
        return;
    }
    if (t <= 6) {
        float r2 = regRefl(raw2, am2, map2, c2, i);
        float r3 = regRefl(raw3, am3, map3, c3, i);
        float r4 = regRefl(raw4, am4, map4, c4, i);
        float r5 = regRefl(raw5, am5, map5, c5, i);
        float w = (r2 - r5) / (r2 + r5);
        float m = t == 5 ? (r4 - r3) / (r4 + r3) : (r5 - r3) / (r5 + r3);
        putColour(ret, gx, gy, color[classEntry(w, m, para + 35)]);
        return;
    }
    __global const ushort *restrict raw = t == 7 ? raw1 : t == 8 ? raw2 : t == 9 ? raw3 : t == 10 ? raw4 : raw5;
    float g = ((float)raw[i] - para[(t - 7) * REC + P_BLACK]) / 256.0f;
    int Yl = (!isfinite(g) || !(g > 0.0f)) ? 0 : g >= 255.0f ? 255 : (int)floor(g + 0.5f);
    putPixel(ret, gx, gy, Yl, Yl, Yl);
}
