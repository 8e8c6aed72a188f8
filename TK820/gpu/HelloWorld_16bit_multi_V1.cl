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

#define W 2048
#define H 1536
#define PW 1920
#define PH 1080
#define REC 7
#define P_GREY 2
#define P_BLACK 4
#define P_NUM 5

typedef struct {
    __global const ushort *raw;
    __global const float *am;
    __global const float *map;
    __global const float *p;
} band_t;

/* F1 at an integer raw pixel. */
static float rawRefl(band_t b, int x, int y)
{
    int k = y * W + x;
    return (((float)b.raw[k] - b.p[P_BLACK]) * b.am[k]) * b.p[P_NUM] * b.p[P_GREY];
}

/* F2 at output pixel i. */
static float regRefl(band_t b, int i)
{
    float x = b.map[2 * i];
    float y = b.map[2 * i + 1];
    if (!(x >= 0.0f && y >= 0.0f && x <= (float)(W - 1) && y <= (float)(H - 1))) return 0.0f;
    float xf = floor(x);
    float yf = floor(y);
    int x0 = (int)xf;
    int y0 = (int)yf;
    float fx = x - xf;
    float fy = y - yf;
    int x1 = min(x0 + 1, W - 1);
    int y1 = min(y0 + 1, H - 1);
    float top = (1.0f - fx) * rawRefl(b, x0, y0) + fx * rawRefl(b, x1, y0);
    float bottom = (1.0f - fx) * rawRefl(b, x0, y1) + fx * rawRefl(b, x1, y1);
    return (1.0f - fy) * top + fy * bottom;
}

static ushort refSample(float r)
{
    float q = r * 32768.0f;
    if (!isfinite(q) || !(q > 0.0f)) return 0;
    if (q >= 65535.0f) return 65535;
    return (ushort)floor(q + 0.5f);
}

static int clampByte(int c) { return clamp(c, 0, 255); }

/* F4: luma of pixel (X, Y) and, on even X and Y, its block's V and U. */
static void putPixel(__global uchar *pic, int X, int Y, int R, int G, int B)
{
    pic[Y * PW + X] = (uchar)clampByte((77 * R + 150 * G + 29 * B + 128) >> 8);
    if ((X & 1) == 0 && (Y & 1) == 0) {
        int c = PW * PH + (Y / 2) * PW + X;
        pic[c] = (uchar)clampByte(((128 * R - 107 * G - 21 * B + 128) >> 8) + 128);
        pic[c + 1] = (uchar)clampByte(((-43 * R - 85 * G + 128 * B + 128) >> 8) + 128);
    }
}

static void putColour(__global uchar *pic, int X, int Y, uchar4 c) { putPixel(pic, X, Y, c.x, c.y, c.z); }

/* F6: the palette entry of each EU / BO class. */
__constant int classEntry[5] = {199, 150, 100, 49, 99};

/* F5: the palette entry of index value I for the display range (up, down). */
static int slotEntry(float I, float up, float down)
{
    int v = 0;
    if (isfinite(I)) {
        float t = floor(I * 100.0f + 0.5f);
        v = (int)clamp(t, -99.0f, 100.0f);
    }
    int u = isfinite(up) ? (int)clamp(up * 100.0f, -1000.0f, 1000.0f) : 100;
    int d = isfinite(down) ? (int)clamp(down * 100.0f, -1000.0f, 1000.0f) : -100;
    u = min(u, 100);
    d = max(d, -100);
    int lev = (abs(u) >= 10 || abs(d) >= 10) ? 100 : 10;
    int slot = v > 0 ? v - 1 : -v + lev;
    return clamp(slot, 0, 199);
}

__kernel void kernel_KZ(__global const uint *type,
                        __global const ushort *raw1, __global const ushort *raw2, __global const ushort *raw3,
                        __global const ushort *raw4, __global const ushort *raw5,
                        __global const float *am1, __global const float *am2, __global const float *am3,
                        __global const float *am4, __global const float *am5,
                        __global const float *map1, __global const float *map2, __global const float *map3,
                        __global const float *map4, __global const float *map5,
                        __global const float *para, __global uchar *ret, __global const uchar4 *color)
{
    int gx = (int)get_global_id(0);
    int gy = (int)get_global_id(1);
    if (gx >= W || gy >= H) return;
    uint t = type[0];

    band_t bands[5] = {
        {raw1, am1, map1, para}, {raw2, am2, map2, para + REC}, {raw3, am3, map3, para + 2 * REC},
        {raw4, am4, map4, para + 3 * REC}, {raw5, am5, map5, para + 4 * REC},
    };

    if (t == 0) {
        int i = gy * W + gx;
        __global ushort *planes = (__global ushort *)ret;
        for (int n = 0; n < 5; n++) planes[n * W * H + i] = refSample(regRefl(bands[n], i));
        return;
    }
    if (t > 11 || gx >= PW || gy >= PH) return;

    int u = gx * W / PW;
    int v = gy * H / PH;
    int i = v * W + u;

    if (t <= 4) {
        /* Pair (first, second) as band numbers from 1; their records are 0 and 1 of the block. */
        int first = t == 1 ? 3 : t == 2 ? 4 : 2;
        band_t a = bands[first - 1];
        band_t b = bands[4];
        a.p = para;
        b.p = para + REC;
        float ra = regRefl(a, i);
        float rb = regRefl(b, i);
        float I = t == 4 ? (ra - rb) / (ra + rb) : (rb - ra) / (rb + ra);
        putColour(ret, gx, gy, color[slotEntry(I, para[14], para[15])]);
        return;
    }
    if (t <= 6) {
        float r2 = regRefl(bands[1], i);
        float r3 = regRefl(bands[2], i);
        float r4 = regRefl(bands[3], i);
        float r5 = regRefl(bands[4], i);
        float w = (r2 - r5) / (r2 + r5);
        float m = t == 5 ? (r4 - r3) / (r4 + r3) : (r5 - r3) / (r5 + r3);
        float th_a = para[35], th_b = para[36], th_c = para[37], th_d = para[38];
        int cls = !(w > th_a) ? 0 : !(m > th_c) ? 1 : !(m > th_d) ? 2 : !(m > th_b) ? 3 : 4;
        putColour(ret, gx, gy, color[classEntry[cls]]);
        return;
    }
    band_t b = bands[t - 7];
    float g = ((float)b.raw[i] - b.p[P_BLACK]) / 256.0f;
    int Yl = (!isfinite(g) || !(g > 0.0f)) ? 0 : g >= 255.0f ? 255 : (int)floor(g + 0.5f);
    putPixel(ret, gx, gy, Yl, Yl, Yl);
}
