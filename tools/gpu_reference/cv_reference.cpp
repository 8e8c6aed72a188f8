// The kernel's formulas with OpenCV. Every floating step is one 32-bit operation in the formulas'
// order; a scale or shift goes through convertTo, whose double arithmetic rounds to the same float as
// the kernel's single operation.
#include "cv_reference.h"

#include <malloc.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace gpuref {
namespace {

using cv::Mat;

constexpr int REC = 7;
constexpr int P_GREY = 2, P_BLACK = 4, P_NUM = 5;

// floor of finite values of magnitude below 2^22.
Mat floorOf(const Mat &x) {
    Mat r, f;
    x.convertTo(r, CV_32S);
    r.convertTo(f, CV_32F);
    cv::subtract(f, cv::Scalar(1), f, f > x);
    return f;
}

// Finite and not a number tests as masks (255 where true).
Mat finiteMask(const Mat &x) { return (x == x) & (cv::abs(x) <= FLT_MAX); }

// Value a + b x c as float Mat expressions evaluate it, one rounding per operation.
Mat scaled(const Mat &x, double alpha, double beta = 0) {
    Mat y;
    x.convertTo(y, CV_32F, alpha, beta);
    return y;
}

// F1 over the whole raw frame.
Mat rawRefl(const uint16_t *raw, const float *am, const float *p) {
    Mat dn(kH, kW, CV_16U, const_cast<uint16_t *>(raw));
    Mat r = scaled(dn, 1.0, -double(p[P_BLACK]));
    if (am != nullptr) cv::multiply(r, Mat(kH, kW, CV_32F, const_cast<float *>(am)), r);
    return scaled(scaled(r, p[P_NUM]), p[P_GREY]);
}

Mat gather(const Mat &src, const Mat &x, const Mat &y) {
    Mat out;
    cv::remap(src, out, x, y, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    return out;
}

// F2 at the source points (x, y) of the output samples.
Mat regRefl(const Mat &r, Mat x, Mat y) {
    const Mat inside = (x >= 0) & (y >= 0) & (x <= float(kW - 1)) & (y <= float(kH - 1));
    x = x.clone();
    y = y.clone();
    x.setTo(0, ~inside);
    y.setTo(0, ~inside);
    const Mat xf = floorOf(x), yf = floorOf(y);
    const Mat fx = x - xf, fy = y - yf;
    const Mat x1 = cv::min(scaled(xf, 1, 1), float(kW - 1)), y1 = cv::min(scaled(yf, 1, 1), float(kH - 1));
    const Mat gx = scaled(fx, -1, 1), gy = scaled(fy, -1, 1);
    Mat top = gx.mul(gather(r, xf, yf)), t2 = fx.mul(gather(r, x1, yf));
    Mat bottom = gx.mul(gather(r, xf, y1)), b2 = fx.mul(gather(r, x1, y1));
    top += t2;
    bottom += b2;
    Mat out = gy.mul(top);
    Mat o2 = fy.mul(bottom);
    out += o2;
    out.setTo(0, ~inside);
    return out;
}

// A band's source points: its map's x and y at the sensor pixels (u, v), or (u, v) themselves.
void points(const float *map, const Mat &u, const Mat &v, Mat &x, Mat &y) {
    if (map == nullptr) {
        x = u;
        y = v;
        return;
    }
    Mat both(kH, kW, CV_32FC2, const_cast<float *>(map));
    Mat planes[2];
    cv::split(both, planes);
    if (u.rows == kH && u.cols == kW) {
        x = planes[0];
        y = planes[1];
    } else {
        x = gather(planes[0], u, v);
        y = gather(planes[1], u, v);
    }
}

struct Yvu {
    uint8_t Y, V, U;
};

Yvu toYvu(int R, int G, int B) {
    auto c = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
    return {c((77 * R + 150 * G + 29 * B + 128) >> 8), c(((128 * R - 107 * G - 21 * B + 128) >> 8) + 128),
            c(((-43 * R - 85 * G + 128 * B + 128) >> 8) + 128)};
}

// F4: the picture from an entry per pixel of the window at its top left and the entries' colours.
void picture(const Mat &entry, const std::vector<Yvu> &table, std::vector<uint8_t> &out) {
    Mat lutY(1, 256, CV_8U, cv::Scalar(0)), lutV(1, 256, CV_8U, cv::Scalar(128)), lutU(1, 256, CV_8U, cv::Scalar(128));
    for (size_t j = 0; j < table.size() && j < 256; j++) {
        lutY.at<uint8_t>(int(j)) = table[j].Y;
        lutV.at<uint8_t>(int(j)) = table[j].V;
        lutU.at<uint8_t>(int(j)) = table[j].U;
    }
    Mat Y, V, U;
    cv::LUT(entry, lutY, Y);
    cv::LUT(entry, lutV, V);
    cv::LUT(entry, lutU, U);
    uint8_t *vu = out.data() + size_t(kPW) * kPH;
    for (int y = 0; y < entry.rows; y++) {
        std::memcpy(out.data() + size_t(y) * kPW, Y.ptr(y), size_t(entry.cols));
        // Each 2 x 2 block's chroma is its top-left pixel's.
        if (y % 2 != 0) continue;
        const uint8_t *v = V.ptr(y), *u = U.ptr(y);
        uint8_t *row = vu + size_t(y / 2) * kPW;
        for (int x = 0; x < entry.cols; x += 2) row[x] = v[x], row[x + 1] = u[x];
    }
}

Mat ratio(const Mat &a, const Mat &b) {
    Mat n = a - b, d = a + b, q;
    cv::divide(n, d, q);
    return q;
}

Mat bit(const Mat &mask) { return mask & 1; }

}  // namespace

bool cvReference(uint32_t type, const CvInputs &in, std::vector<uint8_t> &out, std::vector<uint8_t> &loose,
                 std::string *why, int gx, int gy) {
    // Every step makes a 12 MB frame. Kept in the heap once freed, rather than mapped afresh each
    // time, they cost no page faults after the first run: several times faster.
    static const bool heapKept = [] {
        return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
    }();
    (void)heapKept;
    auto refuse = [&](const char *text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (type > 11) return refuse("type outside 0-11");
    if (gx < 1 || gx > kW || gy < 1 || gy > kH) return refuse("global size outside the frame");
    const size_t need = type == 0 || type >= 7 ? 35 : type <= 4 ? 16 : 39;
    if (in.para == nullptr || in.paraFloats < need) return refuse("parameter block too short");
    if (type >= 1 && type <= 6 && (in.color == nullptr || in.colorBytes < 800u))
        return refuse("too few colour items");
    for (const uint16_t *r : in.raw)
        if (r == nullptr) return refuse("a raw band missing");
    out.assign(kRetBytes, 0);
    loose.clear();
    const float *p = in.para;

    // Only the window is computed: a test's small global size then costs a small reference.
    if (type == 0) {
        Mat u(gy, gx, CV_32F), v(gy, gx, CV_32F);
        for (int y = 0; y < gy; y++)
            for (int x = 0; x < gx; x++) u.at<float>(y, x) = float(x), v.at<float>(y, x) = float(y);
        for (int n = 0; n < 5; n++) {
            Mat x, y;
            points(in.map[n], u, v, x, y);
            Mat q = scaled(regRefl(rawRefl(in.raw[n], in.am[n], p + n * REC), x, y), 32768);
            const Mat valid = (q > 0) & finiteMask(q);
            q = cv::min(q, 70000.0f);
            q.setTo(0, ~valid);
            Mat s = cv::min(floorOf(scaled(q, 1, 0.5)), 65535.0f), s16;
            s.convertTo(s16, CV_16U);
            for (int y = 0; y < gy; y++)
                std::memcpy(out.data() + (size_t(n) * kH + y) * kW * 2, s16.ptr(y), size_t(gx) * 2);
        }
        return true;
    }

    // Picture pixel (X, Y) shows sensor pixel (X * 2048 / 1920, Y * 1536 / 1080).
    const int ph = std::min(gy, kPH), pw = std::min(gx, kPW);
    Mat u(ph, pw, CV_32F), v(ph, pw, CV_32F);
    for (int Y = 0; Y < ph; Y++)
        for (int X = 0; X < pw; X++) u.at<float>(Y, X) = float(X * kW / kPW), v.at<float>(Y, X) = float(Y * kH / kPH);
    loose.assign(size_t(kPW) * kPH, 0);
    auto reg = [&](int n, const float *rec) {
        Mat x, y;
        points(in.map[n - 1], u, v, x, y);
        return regRefl(rawRefl(in.raw[n - 1], in.am[n - 1], rec), x, y);
    };
    std::vector<Yvu> table;
    Mat entry;

    if (type >= 7) {
        const int n = int(type) - 6;
        Mat dn(kH, kW, CV_16U, const_cast<uint16_t *>(in.raw[n - 1])), dnf;
        dn.convertTo(dnf, CV_32F);
        Mat g = scaled(scaled(gather(dnf, u, v), 1, -double(p[(n - 1) * REC + P_BLACK])), 1.0 / 256);
        const Mat valid = (g > 0) & finiteMask(g);
        g = cv::min(g, 300.0f);
        g.setTo(0, ~valid);
        Mat(cv::min(floorOf(scaled(g, 1, 0.5)), 255.0f)).convertTo(entry, CV_8U);
        for (int j = 0; j < 256; j++) table.push_back(toYvu(j, j, j));
    } else {
        const auto *items = in.color;
        auto itemYvu = [&](size_t j) { return toYvu(items[4 * j], items[4 * j + 1], items[4 * j + 2]); };
        Mat near;
        if (type <= 4) {
            const int first = type == 1 ? 3 : type == 2 ? 4 : 2;
            const Mat ra = reg(first, p), rb = reg(5, p + REC);
            const Mat I = type == 4 ? ratio(ra, rb) : ratio(rb, ra);
            Mat t5 = scaled(scaled(I, 100), 1, 0.5);
            const Mat finite = finiteMask(t5);
            cv::patchNaNs(t5, 0);
            t5 = cv::max(cv::min(t5, 1000.0f), -1000.0f);
            Mat vv = cv::max(cv::min(floorOf(t5), 100.0f), -99.0f);
            near = finite & (cv::abs(t5 - floorOf(scaled(t5, 1, 0.5))) < 1e-3f);
            vv.setTo(0, ~finite);
            auto pct = [](float f, int fallback) {
                return std::isfinite(f) ? int(std::clamp(f * 100.0f, -1000.0f, 1000.0f)) : fallback;
            };
            const int up = std::min(pct(p[14], 100), 100), down = std::max(pct(p[15], -100), -100);
            const float lev = std::abs(up) >= 10 || std::abs(down) >= 10 ? 100.0f : 10.0f;
            Mat slot = scaled(vv, -1, lev), pos = scaled(vv, 1, -1);
            pos.copyTo(slot, vv > 0);
            Mat(cv::max(cv::min(slot, 199.0f), 0.0f)).convertTo(entry, CV_8U);
            for (size_t j = 0; j < 200; j++) table.push_back(itemYvu(j));
        } else {
            const float *rec = p;
            const Mat r2 = reg(2, rec + REC), r3 = reg(3, rec + 2 * REC), r4 = reg(4, rec + 3 * REC),
                      r5 = reg(5, rec + 4 * REC);
            const Mat w = ratio(r2, r5), m = type == 5 ? ratio(r4, r3) : ratio(r5, r3);
            const float a = p[35], b = p[36], c = p[37], d = p[38];
            const Mat A = bit(w > a), B = bit(m > b), C = bit(m > c), D = bit(m > d);
            entry = A.mul(1 + C.mul(1 + D.mul(1 + B)));
            near = (cv::abs(w - a) < 1e-5f) | (cv::abs(m - b) < 1e-5f) | (cv::abs(m - c) < 1e-5f) |
                   (cv::abs(m - d) < 1e-5f);
            for (size_t j : {199, 150, 100, 49, 99}) table.push_back(itemYvu(j));
        }
        Mat nearBit = bit(near);
        for (int Y = 0; Y < ph; Y++) std::memcpy(loose.data() + size_t(Y) * kPW, nearBit.ptr(Y), size_t(pw));
    }
    picture(entry, table, out);
    return true;
}

}  // namespace gpuref
