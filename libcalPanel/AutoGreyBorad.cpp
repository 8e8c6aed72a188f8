// Grey-board and QR-code detector. identificationQRCode and identificationGreyBoard read the code
// with zbar on the blurred 8-bit frame and find the board from the code's finder patterns (nested
// edge contours that pass a corner test at a fixed level) and an outline whose area fits the
// code's. indentify_process, the programs' entry, places the board from where zbar found the code
// and the edges around it in the code's plane.
#include "AutoGreyBorad.h"

#include <opencv2/imgproc.hpp>
#include <zbar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

extern "C" {
double midIndex = 90.0;
cv::RotatedRect greyRect;
cv::Rect greyBoardRect;
int calcNum = 0;
}

namespace {

constexpr int kMinAreas[] = {0, 1000, 2000, 3000, 4000, 5000};
constexpr double kCannyLow = 600;

// The frame's 16-bit samples (12 significant bits shifted up by four), in place or, when the
// buffer sits at an odd address, copied into aligned storage; with them converted to 8 bits.
// false for a NULL frame.
bool raw2Mat(const unsigned char *raw, int rows, int cols, cv::Mat &out, cv::Mat *samples = nullptr) {
    if (raw == nullptr || rows <= 0 || cols <= 0) {
        printf("raw data error!\n");
        return false;
    }
    cv::Mat wrapped(rows, cols, CV_16UC1, const_cast<unsigned char *>(raw));
    if (reinterpret_cast<uintptr_t>(raw) % alignof(uint16_t) != 0) wrapped = wrapped.clone();
    wrapped.convertTo(out, CV_8U, 255.0 / 65520.0, 0);
    if (samples) *samples = wrapped;
    return true;
}

cv::Mat blur4(const cv::Mat &gray) {
    cv::Mat blurred;
    cv::blur(gray, blurred, cv::Size(4, 4), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    return blurred;
}

double squareness(const cv::Size2f &s) {
    float longer = std::max(s.width, s.height);
    return longer > 0 ? std::min(s.width, s.height) / longer : 0.0;
}

// Finder pattern test of an upright patch: inside the patch inverted at midIndex, an innermost
// region (the pattern's centre square) that is at least 2/7 of the patch wide and almost entirely
// dark. A region that touches the patch's edge is no pattern's centre but background cut in with
// the patch, or the row of half-covered pixels along a board's outline; counted, it made a whole
// board pass as a fourth finder pattern.
bool isCorner(const cv::Mat &patch) {
    if (patch.empty()) return false;
    cv::Mat bin;
    cv::threshold(patch, bin, midIndex, 255, cv::THRESH_BINARY_INV);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(bin, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
    for (size_t i = 0; i < contours.size(); ++i) {
        if (hierarchy[i][2] != -1 || hierarchy[i][3] == 0) continue;
        const cv::Rect box = cv::boundingRect(contours[i]) & cv::Rect(0, 0, bin.cols, bin.rows);
        if (box.x == 0 || box.y == 0 || box.br().x == bin.cols || box.br().y == bin.rows) continue;
        if (box.width >= 2 * patch.cols / 7 && Rate(bin(box)) > 0.95) return true;
    }
    return false;
}

// The upright patch of a rotated rectangle: the pixels inside it on black, turned about its centre
// by its angle, cut to its size and to the frame. Only the neighbourhood of the rectangle is masked
// and only the patch is turned: the pixels farther out are black in a whole-frame image too, so the
// patch is the same (up to the rounding of the interpolation weights) at a fraction of the cost.
// Empty when the rectangle lies wholly outside the frame.
cv::Mat transformCorner(const cv::Mat &img, const cv::RotatedRect &rect) {
    const cv::Rect frame(0, 0, img.cols, img.rows);
    std::array<cv::Point2f, 4> pts;
    rect.points(pts.data());
    std::array<cv::Point, 4> poly;
    for (size_t i = 0; i < 4; ++i) poly[i] = cv::Point(cvRound(pts[i].x), cvRound(pts[i].y));
    cv::Rect src = cv::boundingRect(std::vector<cv::Point>(poly.begin(), poly.end()));
    src = cv::Rect(src.x - 2, src.y - 2, src.width + 4, src.height + 4) & frame;

    // The patch box: x from the height and y from the width, as patches have always been cut.
    int bx = std::max(0, static_cast<int>(rect.center.x - rect.size.height / 2));
    int by = std::max(0, static_cast<int>(rect.center.y - rect.size.width / 2));
    cv::Rect box = cv::Rect(bx, by, static_cast<int>(rect.size.width), static_cast<int>(rect.size.height)) & frame;
    if (src.empty() || box.empty()) return cv::Mat();

    cv::Mat masked = cv::Mat::zeros(src.size(), img.type());
    cv::Mat mask = cv::Mat::zeros(src.size(), CV_8UC1);
    for (cv::Point &p : poly) p -= src.tl();
    cv::fillConvexPoly(mask, poly.data(), 4, cv::Scalar(255));
    img(src).copyTo(masked, mask);

    cv::Mat m = cv::getRotationMatrix2D(rect.center, rect.angle, 1.0);
    // Whole-frame map shifted so that it reads the masked neighbourhood and writes the patch box.
    m.at<double>(0, 2) += m.at<double>(0, 0) * src.x + m.at<double>(0, 1) * src.y - box.x;
    m.at<double>(1, 2) += m.at<double>(1, 0) * src.x + m.at<double>(1, 1) * src.y - box.y;
    cv::Mat patch;
    cv::warpAffine(masked, patch, m, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return patch;
}

struct Finder {
    cv::RotatedRect rect;
    std::array<cv::Point, 4> corners;  // rect corners rounded to pixels
};

struct Located {
    std::vector<Finder> finders;
    int leftTop = 0, rightTop = 1, leftDown = 2;
    double angle = 0;
    double codeArea = 0;
    bool boardFound = false;
};

enum class Step { NoFinders, NoBoard, Found };

// A pattern's outer and inner edges can both pass as candidates; they share the centre, and the
// pattern counts once, with its outer (larger) rectangle.
void addFinder(std::vector<Finder> &finders, const Finder &f) {
    for (Finder &known : finders) {
        const float half = std::min(std::min(known.rect.size.width, known.rect.size.height),
                                    std::min(f.rect.size.width, f.rect.size.height)) / 2;
        if (cv::norm(known.rect.center - f.rect.center) < half) {
            if (f.rect.size.area() > known.rect.size.area()) known = f;
            return;
        }
    }
    finders.push_back(f);
}

// The three finders that are the corners of one code, as {left-top, right-top, left-down}, with
// how far they are from a perfect code in error: |cos| of the corner angle plus the relative
// difference of the legs. A new board's fourth pattern lies off the square of the other three, so
// the best triple is the code's own whatever the order in which the contours came.
std::array<int, 3> codeTriple(const std::vector<Finder> &finders, double &error) {
    std::array<int, 3> best{0, 1, 2};
    error = 1e30;
    const size_t n = finders.size();
    for (size_t skip = 0; skip < n; ++skip) {
        if (n == 3 && skip > 0) break;
        std::vector<int> idx;
        std::vector<cv::Point2f> c;
        for (size_t i = 0; i < n && idx.size() < 3; ++i)
            if (n == 3 || i != skip) {
                idx.push_back(static_cast<int>(i));
                c.push_back(finders[i].rect.center);
            }
        if (c.size() < 3) break;
        for (int v = 0; v < 3; ++v) {
            const cv::Point2f a = c[(v + 1) % 3] - c[v], b = c[(v + 2) % 3] - c[v];
            const double la = cv::norm(a), lb = cv::norm(b);
            if (la <= 0 || lb <= 0) continue;
            const double e = std::fabs(a.dot(b)) / (la * lb) + std::fabs(la - lb) / std::max(la, lb);
            if (e < error) {
                error = e;
                const std::vector<int> other = otherTwoPoint(c, v);
                best = {idx[v], idx[other[0]], idx[other[1]]};
            }
        }
    }
    return best;
}

// About 6 degrees off square or 10 % between the legs; the alignment pattern of a small code
// standing in for a finder is well beyond it.
constexpr double kTripleTolerance = 0.1;

// Nested contours of the edge image that pass as finder patterns, searched with a growing minimum
// area until exactly n are found. The pending candidate state runs on from pass to pass.
std::vector<Finder> findFinders(const cv::Mat &gray, const std::vector<std::vector<cv::Point>> &contours,
                                const std::vector<cv::Vec4i> &hierarchy, size_t n) {
    std::vector<Finder> finders;
    int ic = 0;
    int parentIdx = -1;
    for (int minArea : kMinAreas) {
        finders.clear();
        std::vector<int> found;
        for (size_t i = 0; i < contours.size(); ++i) {
            if (cv::contourArea(contours[i]) < minArea) continue;
            if (hierarchy[i][2] != -1 && ic == 0) {
                parentIdx = static_cast<int>(i);
                ++ic;
            } else if (hierarchy[i][2] != -1) {
                ++ic;
            } else {
                ic = 0;
                parentIdx = -1;
            }
            if (ic >= 2) {
                found.push_back(parentIdx);
                ic = 0;
                parentIdx = -1;
            }
        }
        // The candidate count has always been held in one byte: of more than 255 candidates only
        // the count mod 256 first are examined, and frames are still judged that way.
        const uint8_t examined = static_cast<uint8_t>(found.size());
        for (size_t k = 0; k < examined; ++k) {
            const std::vector<cv::Point> &c = contours[found[k]];
            if (cv::contourArea(c) < minArea) continue;
            cv::RotatedRect rect = cv::minAreaRect(c);
            if (squareness(rect.size) <= 0.91) continue;
            if (!isCorner(transformCorner(gray, rect))) continue;
            Finder f{rect, {}};
            std::array<cv::Point2f, 4> pts;
            rect.points(pts.data());
            for (size_t j = 0; j < 4; ++j) f.corners[j] = cv::Point(cvRound(pts[j].x), cvRound(pts[j].y));
            addFinder(finders, f);
        }
        // Exactly n that are not the corners of one code (an alignment pattern standing in for a
        // missed finder) would give a wrong rotation and code area: the search goes on.
        if (finders.size() == n) {
            double error = 0;
            codeTriple(finders, error);
            if (error < kTripleTolerance) break;
        }
    }
    return finders;
}

// The detection behind identificationGreyBoard and indentify_process.
// gray is the converted frame, blurred its 4 x 4 box blur.
Step locateBoard(const cv::Mat &gray, const cv::Mat &blurred, int level, bool oldBoard, Located &out) {
    const size_t n = oldBoard ? 3 : 4;
    cv::Mat bin;
    cv::threshold(blurred, bin, midIndex, 255, cv::THRESH_BINARY);
    midIndex = level;
    cv::Mat edge;
    cv::Canny(bin, edge, kCannyLow, kCannyLow * 2.5, 3);

    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(edge, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
    out.finders = findFinders(gray, contours, hierarchy, n);
    if (out.finders.size() != n) return Step::NoFinders;

    std::vector<cv::Point2f> centres;
    for (const Finder &f : out.finders) {
        centres.push_back(f.rect.center);
        printf("****QR center:[%g, %g]\n", f.rect.center.x, f.rect.center.y);
    }
    centres.resize(3);  // the first three, also for the new board
    out.leftTop = leftTopPoint(centres);
    std::vector<int> other = otherTwoPoint(centres, out.leftTop);
    out.rightTop = other[0];
    out.leftDown = other[1];
    printf("****leftTopPointIndex: %d\n", out.leftTop);
    printf("****rightTopPointIndex:%d\n", out.rightTop);
    printf("****leftDownPointIndex:%d\n", out.leftDown);
    out.angle = rotateAngle(centres[out.leftTop], centres[out.rightTop], centres[out.leftDown]);
    if (out.angle < -180) out.angle += 360;
    printf("****QR angle:%g\n", out.angle);

    std::vector<cv::Point> allCorners;
    for (const Finder &f : out.finders) allCorners.insert(allCorners.end(), f.corners.begin(), f.corners.end());
    out.codeArea = cv::minAreaRect(allCorners).size.area();

    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(edge, outlines, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const cv::Point2f first = out.finders[0].rect.center;
    out.boardFound = false;
    for (const std::vector<cv::Point> &c : outlines) {
        greyRect = cv::minAreaRect(c);
        const double sq = squareness(greyRect.size);
        std::array<cv::Point2f, 4> pts;
        greyRect.points(pts.data());
        const double area = cv::contourArea(std::vector<cv::Point2f>(pts.begin(), pts.end()));
        double distance = 0;
        if (area > 10000) {
            if (!oldBoard) distance = cv::norm(greyRect.center - first);
            printf("QRCodeArea = %g area = %g rate: %g\n", out.codeArea, area, sq);
            printf("grey board center x:%g\ngrey board center y:%g\n", greyRect.center.x, greyRect.center.y);
            printf(" board center x:%g\n board center y:%g\n", first.x, first.y);
            printf("distance:%f\n", distance);
        }
        if (oldBoard) {
            if (area > 2 * out.codeArea && area < 4 * out.codeArea && sq > 0.9) {
                out.boardFound = true;
                break;
            }
        } else if (std::fabs(area - out.codeArea) < 50000 && sq > 0.9 && distance > 300) {
            printf("distance:%f\n", distance);
            out.boardFound = true;
            break;
        }
    }
    printf("grey board center x:%d\ngrey board center y:%d\n", static_cast<int>(greyRect.center.x),
           static_cast<int>(greyRect.center.y));
    return out.boardFound ? Step::Found : Step::NoBoard;
}

// The code of a blurred frame, with the lines identificationQRCode prints. 0 or -1.
int readCode(const cv::Mat &blurred, char *text, int maxLen) {
    if (idenCode(blurred, text, maxLen) != 0) {
        printf("Recogniton QR failure, goto exit!\n");
        return -1;
    }
    printf("QR code content:%s\n", text);
    return 0;
}

bool validSerialChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}


// ---- The search behind indentify_process ----
//
// The finder-pattern search above needs crisp, nearly upright patterns and one fixed level; a
// board seen at a slant, out of focus or in uneven light fails it long before its code becomes
// unreadable. indentify_process therefore starts from where zbar itself found the code (the four
// corners its decoder fits), which holds as long as the code can be read at all, and finds the
// board's outline from edges in the code's own plane, without any fixed level.

// A QR code zbar read, with its corners in frame pixels: left-top, right-top, right-bottom,
// left-bottom as the code stands (empty when zbar gave no four corners).
struct Sighting {
    std::string text;
    std::vector<cv::Point2f> corners;
};

// Every QR code zbar reads in an 8-bit image that is the frame reduced by `reduce`, or the part of
// the frame at `offset`.
std::vector<Sighting> readQrCodes(const cv::Mat &img, int reduce, cv::Point offset = {}) {
    std::vector<Sighting> out;
    if (img.empty()) return out;
    zbar::ImageScanner scanner;
    // Board codes are QR codes: the other decoders only cost time and can misread texture.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(static_cast<unsigned>(img.cols), static_cast<unsigned>(img.rows), "Y800", img.data,
                      static_cast<unsigned long>(img.cols) * img.rows);
    scanner.scan(image);
    for (zbar::Image::SymbolIterator s = image.symbol_begin(); s != image.symbol_end(); ++s) {
        Sighting sight{s->get_data(), {}};
        // zbar lists a QR code's corners as left-top, left-bottom, right-bottom, right-top.
        if (s->get_location_size() == 4) {
            for (int i : {0, 3, 2, 1}) {
                // A pixel of the reduced image covers reduce x reduce frame pixels.
                const float x = (s->get_location_x(i) + 0.5f) * reduce - 0.5f + offset.x;
                const float y = (s->get_location_y(i) + 0.5f) * reduce - 0.5f + offset.y;
                sight.corners.emplace_back(x, y);
            }
        }
        out.push_back(std::move(sight));
    }
    return out;
}

// zbar's QR reader thresholds the image it is given against local means over a window whose size
// follows the image's size (16 to 256 pixels); a part of the frame is read as the whole frame is
// only when its window is the frame's and the code lies at least half a window inside the part.
int qrWindowLog(int length) {
    int l = 4;
    while (l < 8 && (1 << l) < (length + 7) >> 3) ++l;
    return l;
}

// The shortest length from `length` up to `whole` with the window of `whole`.
int sameWindowLength(int length, int whole) {
    while (length < whole && qrWindowLog(length) < qrWindowLog(whole)) length = std::min(whole, (((length + 7) >> 3) + 1) * 8);
    return length;
}

// Parts of the frame where a QR code may be, from the half-size frame: blocks whose gradient is
// strong in every direction against the local brightness (the smaller eigenvalue of the block's
// structure tensor: a code's modules give 0.2 of the brightness and more, also blurred, hazy or in
// shadow; the ground a few hundredths, and a straight shadow or slab edge next to nothing across
// it). Each is grown by a margin for the code's border and zbar's threshold window, to at least
// the length that keeps zbar's window, and merged where that saves scanning. The whole frame when
// they cover most of it.
std::vector<cv::Rect> codeRegions(const cv::Mat &half, cv::Size frame) {
    constexpr int kBlock = 16;          // half-size pixels
    constexpr float kStrong = 10;       // smaller gradient in hundredths of the local brightness
    constexpr double kMostOfFrame = 0.6;
    const cv::Rect whole(cv::Point(), frame);
    const cv::Size blocksSize(half.cols / kBlock, half.rows / kBlock);
    cv::Mat level, dx, dy, xx, yy, xy, mean;
    half.convertTo(level, CV_32F);
    cv::Sobel(level, dx, CV_32F, 1, 0, 1);
    cv::Sobel(level, dy, CV_32F, 0, 1, 1);
    cv::resize(dx.mul(dx), xx, blocksSize, 0, 0, cv::INTER_AREA);
    cv::resize(dy.mul(dy), yy, blocksSize, 0, 0, cv::INTER_AREA);
    cv::resize(dx.mul(dy), xy, blocksSize, 0, 0, cv::INTER_AREA);
    cv::resize(level, mean, blocksSize, 0, 0, cv::INTER_AREA);
    cv::Mat mask(blocksSize, CV_8U, cv::Scalar(0));
    for (int y = 0; y < blocksSize.height; ++y)
        for (int x = 0; x < blocksSize.width; ++x) {
            const float a = xx.at<float>(y, x), b = yy.at<float>(y, x), c = xy.at<float>(y, x);
            const float smaller = (a + b) / 2 - std::sqrt((a - b) * (a - b) / 4 + c * c);
            if (std::sqrt(std::max(0.f, smaller)) > kStrong / 100 * (mean.at<float>(y, x) + 8)) mask.at<uchar>(y, x) = 255;
        }
    cv::Mat labels, stats, centroids;
    cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), 1);
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    const double sx = static_cast<double>(frame.width) / blocksSize.width, sy = static_cast<double>(frame.height) / blocksSize.height;
    const int margin = 160 + 32 * std::max(1, frame.width / 2048);  // half zbar's window and a code's border
    std::vector<cv::Rect> regions;
    for (int i = 1; i < n; ++i) {
        const int x0 = stats.at<int>(i, cv::CC_STAT_LEFT), y0 = stats.at<int>(i, cv::CC_STAT_TOP);
        const int x1 = x0 + stats.at<int>(i, cv::CC_STAT_WIDTH), y1 = y0 + stats.at<int>(i, cv::CC_STAT_HEIGHT);
        cv::Rect r(cv::Point(cvFloor(x0 * sx) - margin, cvFloor(y0 * sy) - margin),
                   cv::Point(cvCeil(x1 * sx) + margin, cvCeil(y1 * sy) + margin));
        // Long enough for zbar's window, moved inside the frame, starting on even pixels (zbar scans
        // lines to and fro, so the direction of a line follows its parity).
        const int w = sameWindowLength(r.width, frame.width), h = sameWindowLength(r.height, frame.height);
        r = cv::Rect(r.x - (w - r.width) / 2, r.y - (h - r.height) / 2, w, h);
        r.x = std::max(0, std::min(r.x, frame.width - r.width)) & ~1;
        r.y = std::max(0, std::min(r.y, frame.height - r.height)) & ~1;
        r &= whole;
        // Merge with every region it meets where that saves scanning, until none does.
        for (size_t k = 0; k < regions.size();) {
            if ((regions[k] | r).area() < regions[k].area() + r.area()) {
                r |= regions[k];
                regions.erase(regions.begin() + static_cast<long>(k));
                k = 0;
            } else {
                ++k;
            }
        }
        regions.push_back(r);
    }
    double area = 0;
    for (const cv::Rect &r : regions) area += r.area();
    if (area > kMostOfFrame * whole.area()) return {whole};
    return regions;
}

cv::Point2f mapPoint(const cv::Matx33d &h, double u, double v) {
    const cv::Vec3d p = h * cv::Vec3d(u, v, 1);
    return cv::Point2f(static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2]));
}

cv::Matx33d squareTo(const std::array<cv::Point2f, 4> &quad) {
    const cv::Point2f unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    return cv::Matx33d(cv::getPerspectiveTransform(unit, quad.data()));
}

// The neighbourhood of the code resampled in the code's plane, where the board's sides run along
// the axes: plane (u, v) lies at pixel ((u - u0) * r, (v - v0) * r). The strength of the edges
// across u and across v is kept as it is and as integral images, for the means of any box.
struct Rectified {
    double u0 = 0, v0 = 0, r = 1;
    cv::Mat ix, iy;  // CV_64F, one larger than the resampled image
    cv::Mat ax, ay;  // CV_32F: the strengths themselves, each the largest of three across the edge
    int cols = 0, rows = 0;

    int col(double u) const { return std::clamp(static_cast<int>(std::lround((u - u0) * r)), 0, cols - 1); }
    int row(double v) const { return std::clamp(static_cast<int>(std::lround((v - v0) * r)), 0, rows - 1); }
    static double mean(const cv::Mat &in, int c0, int c1, int r0, int r1) {
        if (c1 <= c0 || r1 <= r0) return 0;
        const double s = in.at<double>(r1, c1) - in.at<double>(r0, c1) - in.at<double>(r1, c0) + in.at<double>(r0, c0);
        return s / ((c1 - c0) * static_cast<double>(r1 - r0));
    }
    // Mean edge strength along a vertical (across u) or horizontal (across v) line, three pixels wide.
    double vertical(int c, int r0, int r1) const {
        return mean(ix, std::max(c - 1, 0), std::min(c + 2, cols), std::max(r0, 0), std::min(r1, rows));
    }
    double horizontal(int r, int c0, int c1) const {
        return mean(iy, std::max(c0, 0), std::min(c1, cols), std::max(r - 1, 0), std::min(r + 2, rows));
    }
    // The strength that 70 % of a vertical or horizontal line reach: an edge all along it, not
    // a strong one along part of it.
    double steadyVertical(int c, int r0, int r1) const {
        std::vector<float> v;
        for (int y = std::max(r0, 0); y < std::min(r1, rows); ++y) v.push_back(ax.at<float>(y, c));
        return steady(v);
    }
    double steadyHorizontal(int r, int c0, int c1) const {
        const float *p = ay.ptr<float>(r);
        std::vector<float> v(p + std::max(c0, 0), p + std::max(std::min(c1, cols), std::max(c0, 0)));
        return steady(v);
    }
    // The edge strength of the neighbourhood at large: the median, which the ground's texture
    // and the noise set, not the few real edges.
    double groundLevel() const {
        std::vector<float> all(ax.begin<float>(), ax.end<float>());
        all.insert(all.end(), ay.begin<float>(), ay.end<float>());
        std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
        return all[all.size() / 2];
    }
    static double steady(std::vector<float> &v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + v.size() * 3 / 10, v.end());
        return v[v.size() * 3 / 10];
    }
};

Rectified rectify(const cv::Mat &frame, const cv::Matx33d &plane, double u0, double u1, double v0, double v1, double r) {
    Rectified out;
    out.u0 = u0;
    out.v0 = v0;
    out.r = r;
    out.cols = std::max(1, static_cast<int>(std::lround((u1 - u0) * r)));
    out.rows = std::max(1, static_cast<int>(std::lround((v1 - v0) * r)));
    const cv::Matx33d fromPixel = plane * cv::Matx33d(1 / r, 0, u0, 0, 1 / r, v0, 0, 0, 1);
    cv::Mat rect;
    // Outside the frame the edge pixels are repeated: the frame's border must not pass as an edge.
    cv::warpPerspective(frame, rect, cv::Mat(fromPixel), cv::Size(out.cols, out.rows),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    rect.convertTo(rect, CV_32F);
    cv::GaussianBlur(rect, rect, cv::Size(), 1.0);
    cv::Mat gx, gy;
    cv::Sobel(rect, gx, CV_32F, 1, 0);
    cv::Sobel(rect, gy, CV_32F, 0, 1);
    gx = cv::abs(gx);
    gy = cv::abs(gy);
    cv::integral(gx, out.ix, CV_64F);
    cv::integral(gy, out.iy, CV_64F);
    cv::dilate(gx, out.ax, cv::Mat::ones(1, 3, CV_8U));
    cv::dilate(gy, out.ay, cv::Mat::ones(3, 1, CV_8U));
    return out;
}

// The k strongest local maxima of a profile between two indexes (inclusive).
std::vector<int> strongestPeaks(const std::vector<double> &p, int lo, int hi, size_t k) {
    std::vector<int> idx;
    lo = std::max(lo, 0);
    hi = std::min(hi, static_cast<int>(p.size()) - 1);
    for (int i = lo; i <= hi; ++i) {
        const double left = i > 0 ? p[i - 1] : -1, right = i + 1 < static_cast<int>(p.size()) ? p[i + 1] : -1;
        if (p[i] >= left && p[i] > right) idx.push_back(i);
    }
    std::sort(idx.begin(), idx.end(), [&](int a, int b) { return p[a] > p[b]; });
    if (idx.size() > k) idx.resize(k);
    return idx;
}

// Where to look for a square in the code's plane, in code sides.
struct SquarePrior {
    double lLo, lHi, rLo, rHi, tLo, tHi, bLo, bHi;  // ranges of the left, right, top and bottom sides
    double bandV0, bandV1;                          // rows sure to cross the left and right sides
    double sideMin, sideMax;
};

struct Square {
    double l = 0, t = 0, r = 0, b = 0;  // plane coordinates of the sides
    double score = 0;
    double weakest = 0;  // the weakest side's own strength, as it counts in the score
};

// The axis-aligned square in the code's plane whose four sides are the strongest edges that fit
// the prior. Its weakest side decides, and a side counts only as far as the edge runs all along
// it and stops at its ends, so that no single strong edge (a shadow's, bright ground's, the code
// tile's beside a new board's grey tile) can make a square. false when nothing fits.
bool searchSquare(const Rectified &rc, const SquarePrior &pr, Square &best) {
    constexpr size_t kPeaks = 4;
    // Candidates for each side: the strongest edges across a band sure to cross it.
    std::vector<double> px(rc.cols);
    const int br0 = rc.row(pr.bandV0), br1 = rc.row(pr.bandV1);
    for (int c = 0; c < rc.cols; ++c) px[c] = Rectified::mean(rc.ix, c, c + 1, br0, br1);
    const std::vector<int> lefts = strongestPeaks(px, rc.col(pr.lLo), rc.col(pr.lHi), kPeaks);
    const std::vector<int> rights = strongestPeaks(px, rc.col(pr.rLo), rc.col(pr.rHi), kPeaks);
    best.score = -1;
    std::vector<double> py(rc.rows);
    for (int lc : lefts)
        for (int rcol : rights) {
            const double w = (rcol - lc) / rc.r;
            if (w < pr.sideMin || w > pr.sideMax) continue;
            // Rows are judged over the middle of the candidate's width, away from its corners.
            const int inset = (rcol - lc) / 6;
            for (int y = 0; y < rc.rows; ++y) py[y] = Rectified::mean(rc.iy, lc + inset, rcol - inset, y, y + 1);
            for (int tr : strongestPeaks(py, rc.row(pr.tLo), rc.row(pr.tHi), kPeaks))
                for (int brow : strongestPeaks(py, rc.row(pr.bLo), rc.row(pr.bHi), kPeaks)) {
                    const double h = (brow - tr) / rc.r;
                    if (h < pr.sideMin || h > pr.sideMax || std::fabs(w - h) > 0.1 * std::max(w, h)) continue;
                    // A board's side ends at its corners; the edge of a shadow or of bright
                    // ground runs on past them. Each side counts by how much stronger it is than
                    // its continuation, on the quieter end: beyond one corner of a new board's
                    // grey tile lie the code tile and its patterns.
                    const int gap = std::max(2, (rcol - lc) / 30), ext = std::max(gap + 3, (rcol - lc) / 4);
                    auto beyond = [&](bool vertical, int at, int from, int to) {
                        const double before = vertical ? rc.vertical(at, from - ext, from - gap) : rc.horizontal(at, from - ext, from - gap);
                        const double after = vertical ? rc.vertical(at, to + gap, to + ext) : rc.horizontal(at, to + gap, to + ext);
                        return std::min(before, after);
                    };
                    const double sides[] = {rc.steadyVertical(lc, tr, brow) - beyond(true, lc, tr, brow),
                                            rc.steadyVertical(rcol, tr, brow) - beyond(true, rcol, tr, brow),
                                            rc.steadyHorizontal(tr, lc, rcol) - beyond(false, tr, lc, rcol),
                                            rc.steadyHorizontal(brow, lc, rcol) - beyond(false, brow, lc, rcol)};
                    // Between squares whose weakest sides are alike, the sharper outline wins: a
                    // shadow's soft edge beside a side is weaker than the board's own.
                    const double score = *std::min_element(sides, sides + 4) +
                                         0.1 * (sides[0] + sides[1] + sides[2] + sides[3]) / 4;
                    if (score > best.score) {
                        best.l = rc.u0 + lc / rc.r;
                        best.r = rc.u0 + rcol / rc.r;
                        best.t = rc.v0 + tr / rc.r;
                        best.b = rc.v0 + brow / rc.r;
                        best.score = score;
                        best.weakest = *std::min_element(sides, sides + 4);
                    }
                }
        }
    return best.score > 0;
}

// A straight edge of the frame fitted near a rough segment.
struct Edge {
    cv::Point2f point, dir;
    double inliers = 0;  // share of the samples along it that lie on the fitted line
};

// Samples the frame across the segment a-b (within +-reach pixels, 10 to 90 % of its length) and
// fits a line through the steps of the sample rows. A blurred edge is a ramp: a step is taken as
// the middle of the run of the profile's slope above half its peak.
bool fitEdge(const cv::Mat &frame, cv::Point2f a, cv::Point2f b, double reach, Edge &out) {
    const double len = cv::norm(b - a);
    if (!(len >= 8)) return false;  // also a corner that came out as NaN
    const cv::Point2f d = (b - a) / static_cast<float>(len), n(-d.y, d.x);
    constexpr double kStep = 0.5;  // across, pixels
    const int across = 2 * static_cast<int>(std::ceil(reach / kStep)) + 1;
    const int along = std::clamp(static_cast<int>(len * 0.8), 4, 600);
    cv::Mat mapx(along, across, CV_32F), mapy(along, across, CV_32F);
    auto inFrame = [&](float x, float y) { return x >= 0 && y >= 0 && x <= frame.cols - 1 && y <= frame.rows - 1; };
    for (int i = 0; i < along; ++i) {
        const cv::Point2f base = a + d * static_cast<float>(len * (0.1 + 0.8 * (i + 0.5) / along));
        for (int j = 0; j < across; ++j) {
            const cv::Point2f p = base + n * static_cast<float>((j - across / 2) * kStep);
            mapx.at<float>(i, j) = p.x;
            mapy.at<float>(i, j) = p.y;
        }
    }
    // Beyond the frame its edge pixels are repeated, which makes no step: an edge near the frame's
    // border is still found, and the border itself is never taken for one.
    cv::Mat strip;
    cv::remap(frame, strip, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    strip.convertTo(strip, CV_32F);
    // Smoothed along the edge (a few pixels) and across it (about one pixel) against the noise.
    const int alongBox = std::max(1, std::min(5, along / 8)) | 1;
    cv::GaussianBlur(strip, strip, cv::Size(5, alongBox), 2.0, alongBox / 2.0);
    cv::Mat slope;
    cv::Sobel(strip, slope, CV_32F, 1, 0, 3);
    slope = cv::abs(slope);

    // The steps of each sample row: every local peak of the slope above a fifth of the row's
    // highest, at the middle of its run above half its height.
    std::vector<std::vector<double>> steps(along);  // across, pixels
    size_t rowsWithSteps = 0;
    for (int i = 0; i < along; ++i) {
        const float *s = slope.ptr<float>(i);
        const float top = *std::max_element(s + 1, s + across - 1);
        for (int peak = 2; peak < across - 2; ++peak) {
            if (s[peak] < top / 5 || s[peak] < s[peak - 1] || s[peak] <= s[peak + 1]) continue;
            int lo = peak, hi = peak;
            while (lo > 1 && s[lo - 1] > s[peak] / 2) --lo;
            while (hi < across - 2 && s[hi + 1] > s[peak] / 2) ++hi;
            double sw = 0, sj = 0;
            for (int j = lo; j <= hi; ++j) {
                sw += s[j] - s[peak] / 2;
                sj += (s[j] - s[peak] / 2) * j;
            }
            const double j = sw > 0 ? sj / sw : peak;
            const int at = static_cast<int>(std::lround(j));
            if (!inFrame(mapx.at<float>(i, at), mapy.at<float>(i, at))) continue;
            steps[i].push_back((j - across / 2) * kStep);
        }
        rowsWithSteps += !steps[i].empty();
    }
    if (rowsWithSteps < 6) return false;

    // The line across = c0 + c1 * along through, in each row, the step nearest the line so far
    // (first the rough segment itself), by least squares without the rows far off it (a shadow's
    // edge, texture, bright ground's own edge close by); then again from the new line.
    double c0 = 0, c1 = 0;
    size_t kept = 0;
    for (int iter = 0; iter < 4; ++iter) {
        std::vector<cv::Point2d> pts;  // (along, across) in pixels
        for (int i = 0; i < along; ++i) {
            const double t = len * (0.1 + 0.8 * (i + 0.5) / along);
            const double *best = nullptr;
            for (const double &st : steps[i])
                if (best == nullptr || std::fabs(st - c0 - c1 * t) < std::fabs(*best - c0 - c1 * t)) best = &st;
            if (best) pts.emplace_back(t, *best);
        }
        std::vector<cv::Point2d> keep = pts;
        for (int trim = 0; trim < 3; ++trim) {
            double st = 0, ss = 0, stt = 0, sts = 0;
            for (const cv::Point2d &p : keep) {
                st += p.x;
                ss += p.y;
                stt += p.x * p.x;
                sts += p.x * p.y;
            }
            const double k = static_cast<double>(keep.size());
            const double det = k * stt - st * st;
            if (det <= 0) return false;
            c1 = (k * sts - st * ss) / det;
            c0 = (ss - c1 * st) / k;
            std::vector<double> res;
            for (const cv::Point2d &p : pts) res.push_back(std::fabs(p.y - c0 - c1 * p.x));
            std::vector<double> sorted = res;
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
            const double limit = std::max(0.75, 3 * 1.4826 * sorted[sorted.size() / 2]);
            keep.clear();
            for (size_t i = 0; i < pts.size(); ++i)
                if (res[i] <= limit) keep.push_back(pts[i]);
            if (keep.size() < 6) return false;
        }
        kept = keep.size();
    }
    out.point = a + n * static_cast<float>(c0);
    out.dir = d + n * static_cast<float>(c1);
    out.dir /= static_cast<float>(cv::norm(out.dir));
    out.inliers = static_cast<double>(kept) / along;
    return true;
}

bool intersect(const Edge &e1, const Edge &e2, cv::Point2f &at) {
    const double det = static_cast<double>(e1.dir.x) * e2.dir.y - static_cast<double>(e1.dir.y) * e2.dir.x;
    if (std::fabs(det) < 1e-6) return false;
    const cv::Point2f w = e2.point - e1.point;
    const double t = (static_cast<double>(w.x) * e2.dir.y - static_cast<double>(w.y) * e2.dir.x) / det;
    at = e1.point + e1.dir * static_cast<float>(t);
    return true;
}

// The board's corners in the frame (in the code's order) from a square found in the code's plane:
// each side fitted to the frame's own edge, twice, the second time from the first fit's corners.
// inliers: the least share of a side's samples on its fitted line.
bool refineOutline(const cv::Mat &frame, const std::array<cv::Point2f, 4> &rough, double reach,
                   std::array<cv::Point2f, 4> &corners, double &inliers) {
    std::array<cv::Point2f, 4> q = rough;
    for (int pass = 0; pass < 2; ++pass) {
        inliers = 1;
        std::array<Edge, 4> edges;  // top, right, bottom, left
        for (size_t k = 0; k < 4; ++k) {
            if (!fitEdge(frame, q[k], q[(k + 1) % 4], reach, edges[k]) || edges[k].inliers < 0.5) return false;
            inliers = std::min(inliers, edges[k].inliers);
        }
        for (size_t k = 0; k < 4; ++k)
            if (!intersect(edges[(k + 3) % 4], edges[k], q[k])) return false;
        reach = std::max(3.0, reach / 2);
    }
    corners = q;
    return true;
}

enum class BoardKind { Old, New };

// Where each board lies in the code's plane (the code spans 0..1 from its left-top corner).
// Old board: a square around the code of 2 to 4 times its area, 1.41 to 2 code sides, with room
// for the code's corners as zbar fits them.
constexpr SquarePrior kOldBoard{-0.7, -0.06, 1.06, 1.7, -0.7, -0.06, 1.06, 1.7, 0.1, 0.9, 1.38, 2.05};
// New board: beside the code tile (the code and the fourth pattern beyond its right-bottom
// corner), past a strip of ground, the grey tile of about the area the four patterns span. The
// prior looks to the right of the code; the code's plane is turned for the other sides.
constexpr SquarePrior kGreyTile{1.12, 2.3, 1.95, 4.0, -0.7, 0.45, 0.65, 2.2, 0.2, 0.85, 0.95, 1.6};
// The widest strip of ground between the two tiles, in code sides: three modules of the smallest
// code, 21 modules a side.
constexpr double kStripMax = 0.16;
// How much stronger than the neighbourhood's median edge each side must be: the flight-like
// frames' boards reach 2.7 and more, sides made of plain ground stay below 0.3.
constexpr double kSideOverGround = 1.5;

// How well a located outline fits the frame, to choose between outlines on two sides of a code.
struct OutlineFit {
    double contrast = 0;  // the weakest side's strength over the neighbourhood's median edge
    double inliers = 0;   // the least share of a side's samples on its fitted line
};

// Finds the square of a prior around a sighted code: its corners in the order of the code's
// corners as given (the first the left-top of the plane they span). false when no outline fits.
bool locateSquare(const cv::Mat &frame, const std::array<cv::Point2f, 4> &code, BoardKind kind,
                  std::array<cv::Point2f, 4> &corners, OutlineFit &fit) {
    const double codeSide = (cv::norm(code[1] - code[0]) + cv::norm(code[2] - code[1]) + cv::norm(code[3] - code[2]) +
                             cv::norm(code[0] - code[3])) / 4;
    if (codeSide < 10 || !cv::isContourConvex(std::vector<cv::Point2f>(code.begin(), code.end()))) return false;
    const cv::Matx33d plane = squareTo(code);
    const SquarePrior &pr = kind == BoardKind::Old ? kOldBoard : kGreyTile;
    // About one sample per frame pixel, but no more than the search needs.
    const double r = std::min(codeSide, 160.0);
    const double margin = 0.1;
    const Rectified rc = rectify(frame, plane, pr.lLo - margin, pr.rHi + margin, pr.tLo - margin, pr.bHi + margin, r);
    Square sq;
    if (!searchSquare(rc, pr, sq)) return false;
    const double ground = rc.groundLevel();
    if (kind == BoardKind::New) {
        // The code tile's side and the grey tile's near side run a strip of ground apart and can
        // score alike. Of such a pair the grey tile's is the one farther from the code: a square
        // whose near side lies within that strip beyond the side found, and that stands out of
        // the ground itself, is taken when it scores alike, or when it is clearly nearer a square
        // (the code tile's side makes the square a strip too wide; a shadow's edge inside the
        // tile, parallel to its near side, a strip too narrow). Every edge in the strip is a
        // candidate, not only the strongest on average: a bright patch or a shadow reaching into
        // the strip makes edges of its own there.
        constexpr double kClearlySquarer = 0.03;
        auto offSquare = [](const Square &q) { return std::fabs((q.r - q.l) - (q.b - q.t)) / std::max(q.r - q.l, q.b - q.t); };
        SquarePrior beyond = pr;
        beyond.lLo = sq.l + 2 / r;
        beyond.lHi = sq.l + kStripMax;
        Square other;
        if (searchSquare(rc, beyond, other) && other.weakest >= kSideOverGround * ground) {
            const double squarer = offSquare(sq) - offSquare(other);
            if ((other.score >= 0.8 * sq.score && squarer > -kClearlySquarer) || squarer > kClearlySquarer) sq = other;
        }
    }
    // Every side must stand out of the ground around it. Without this, plain ground beyond a
    // board too small for its code made the missing sides, and the two real ones carried them.
    if (sq.weakest < kSideOverGround * ground) return false;
    fit.contrast = sq.weakest / std::max(ground, 1e-6);
    const std::array<cv::Point2f, 4> rough = {mapPoint(plane, sq.l, sq.t), mapPoint(plane, sq.r, sq.t),
                                              mapPoint(plane, sq.r, sq.b), mapPoint(plane, sq.l, sq.b)};
    // The rough sides are a sample of the resampled image off, and the code's corners as zbar fits
    // them a pixel or two.
    const double reach = 3 + 2 * codeSide / r + 0.01 * codeSide;
    if (!refineOutline(frame, rough, reach, corners, fit.inliers)) return false;

    // The fitted outline must still be the square of the prior in the code's plane.
    const cv::Matx33d toPlane = plane.inv();
    std::array<cv::Point2f, 4> p;
    for (size_t k = 0; k < 4; ++k) p[k] = mapPoint(toPlane, corners[k].x, corners[k].y);
    double sides[4];
    for (size_t k = 0; k < 4; ++k) sides[k] = cv::norm(p[(k + 1) % 4] - p[k]);
    const double lo = *std::min_element(sides, sides + 4), hi = *std::max_element(sides, sides + 4);
    if (lo < pr.sideMin * 0.98 || hi > pr.sideMax * 1.02 || lo < 0.9 * hi) return false;
    for (size_t k = 0; k < 4; ++k) {
        const cv::Point2f e1 = p[(k + 1) % 4] - p[k], e2 = p[(k + 3) % 4] - p[k];
        if (std::fabs(e1.dot(e2)) > 0.15 * cv::norm(e1) * cv::norm(e2)) return false;  // about 9 degrees off square
    }
    return true;
}

// Whether outline a fits better than b: more of its weakest side's samples on the fitted line,
// and between shares within 0.05, the weakest side standing out more.
bool betterFit(const OutlineFit &a, const OutlineFit &b) {
    if (std::fabs(a.inliers - b.inliers) > 0.05) return a.inliers > b.inliers;
    return a.contrast > b.contrast;
}

// Finds the board of the given kind around a sighted code: its corners in the code's order
// (left-top, right-top, right-bottom, left-bottom as the code stands). false when no outline fits.
bool locateOutline(const cv::Mat &frame, const std::array<cv::Point2f, 4> &code, BoardKind kind,
                   std::array<cv::Point2f, 4> &corners) {
    OutlineFit fit;
    if (kind == BoardKind::Old) return locateSquare(frame, code, kind, corners, fit);
    // The grey tile may lie beside any side of the code tile. Starting the code's corners at each
    // of them in turn turns its plane by a quarter, and brings each side where the prior looks.
    // Where outlines fit on more than one side, the one whose edges fit best is the tile.
    bool any = false;
    OutlineFit best;
    for (size_t side = 0; side < 4; ++side) {
        std::array<cv::Point2f, 4> turned, found;
        for (size_t k = 0; k < 4; ++k) turned[k] = code[(k + side) % 4];
        if (!locateSquare(frame, turned, kind, found, fit)) continue;
        static const char *const kSides[] = {"right of", "below", "left of", "above"};
        printf("grey tile %s the code: contrast %.2f, inliers %.2f\n", kSides[side], fit.contrast, fit.inliers);
        if (any && !betterFit(fit, best)) continue;
        any = true;
        best = fit;
        for (size_t k = 0; k < 4; ++k) corners[(k + side) % 4] = found[k];
    }
    return any;
}

}  // namespace

namespace calpanel {

bool parseBoardCode(std::string_view text, BoardCode &out) {
    const size_t s1 = text.find(kCodeFieldSep);
    if (s1 == std::string_view::npos) return false;
    const size_t s2 = text.find(kCodeFieldSep, s1 + 1);
    if (s2 == std::string_view::npos) return false;
    std::string_view serial = text.substr(0, s1);
    std::string_view type = text.substr(s1 + 1, s2 - s1 - 1);
    std::string_view list = text.substr(s2 + 1);

    if (serial.empty() || serial.size() > kSerialMaxLen || serial[0] != kSerialFirst ||
        !std::all_of(serial.begin(), serial.end(), validSerialChar))
        return false;
    if (type != "0" && type != "1") return false;

    std::vector<int> values;
    size_t pos = 0;
    while (true) {
        size_t end = list.find(kCodeValueSep, pos);
        std::string_view item = list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        const bool digits = std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (item.empty() || item.size() > 3 || !digits || (item.size() > 1 && item[0] == '0')) return false;
        int v = 0;
        for (char c : item) v = v * 10 + (c - '0');
        if (v > kValueMax || values.size() == kValuesMax) return false;
        values.push_back(v);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    out.serial = std::string(serial);
    out.type = type[0] - '0';
    out.values = std::move(values);
    return true;
}

}  // namespace calpanel

extern "C" {

int idenCode(const cv::Mat &img, char *text, int maxLen) {
    try {
        if (img.empty() || img.type() != CV_8UC1) {
            printf("read picture error!\n");
            return -1;
        }
        if (text == nullptr || maxLen < 1) {
            printf("text buffer error!\n");
            return -1;
        }
        // zbar reads cols x rows bytes from one pointer: give it a continuous copy of a sub-image.
        cv::Mat grey = img.isContinuous() ? img : img.clone();
        zbar::ImageScanner scanner;
        scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
        zbar::Image image(static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows), "Y800", grey.data,
                          static_cast<unsigned long>(grey.cols) * grey.rows);
        scanner.scan(image);
        std::string joined;
        bool any = false;
        for (zbar::Image::SymbolIterator s = image.symbol_begin(); s != image.symbol_end(); ++s) {
            joined += s->get_data();
            any = true;
        }
        if (!any) {
            printf("decode failed！\n");
            return -1;
        }
        const size_t n = std::min(joined.size(), static_cast<size_t>(maxLen) - 1);
        memcpy(text, joined.data(), n);
        text[n] = '\0';
        return 0;
    } catch (const std::exception &e) {
        printf("decode error: %s\n", e.what());
        return -1;
    }
}

double Rate(const cv::Mat &img) {
    try {
        if (img.empty() || img.channels() != 1) return 0.0;
        return static_cast<double>(cv::countNonZero(img == 255)) / static_cast<double>(img.total());
    } catch (const std::exception &) {
        return 0.0;
    }
}

int identificationQRCode(const unsigned char *raw, char *text, int maxLen, int rows, int cols) {
    try {
        cv::Mat gray;
        if (!raw2Mat(raw, rows, cols, gray)) return -1;
        return readCode(blur4(gray), text, maxLen);
    } catch (const std::exception &e) {
        printf("identificationQRCode error: %s\n", e.what());
        return -1;
    }
}

int identificationGreyBoard(const unsigned char *raw, int *x, int *y, double *angle, int level, bool oldBoard,
                            int rows, int cols) {
    try {
        if (x == nullptr || y == nullptr || angle == nullptr) {
            printf("grey board output error!\n");
            return -1;
        }
        cv::Mat gray;
        if (!raw2Mat(raw, rows, cols, gray)) return -1;
        Located loc;
        const Step step = locateBoard(gray, blur4(gray), level, oldBoard, loc);
        if (step == Step::NoFinders) return -1;
        *angle = loc.angle;
        *x = static_cast<int>(greyRect.center.x);
        *y = static_cast<int>(greyRect.center.y);
        return step == Step::Found ? 0 : -1;
    } catch (const std::exception &e) {
        printf("identificationGreyBoard error: %s\n", e.what());
        return -1;
    }
}

bool IsQrPoint(const std::vector<cv::Point> &contour, const cv::Mat &img) {
    try {
        if (contour.empty() || img.empty() || img.type() != CV_8UC1) return false;
        cv::RotatedRect rect = cv::minAreaRect(contour);
        if (squareness(rect.size) > 0.7 && isCorner(transformCorner(img, rect))) {
            printf("corner success\n");
            return true;
        }
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

int leftTopPoint(const std::vector<cv::Point2f> &centerPoints) {
    if (centerPoints.size() < 3) return -1;
    int minIndex = 0;
    double minDot = 10000;
    for (int i = 0; i < 3; ++i) {
        const cv::Point2f &p = centerPoints[i];
        const cv::Point2f &a = centerPoints[(i + 1) % 3];
        const cv::Point2f &b = centerPoints[(i + 2) % 3];
        double dot = (static_cast<double>(a.x) - p.x) * (static_cast<double>(b.x) - p.x) +
                     (static_cast<double>(a.y) - p.y) * (static_cast<double>(b.y) - p.y);
        if (dot < minDot) {
            minDot = dot;
            minIndex = i;
        }
    }
    return minIndex;
}

std::vector<int> otherTwoPoint(const std::vector<cv::Point2f> &centerPoints, int leftTopIndex) {
    if (centerPoints.size() < 3 || leftTopIndex < 0 || leftTopIndex > 2) return {};
    const int i1 = (leftTopIndex + 1) % 3, i2 = (leftTopIndex + 2) % 3;
    const cv::Point2f &p = centerPoints[leftTopIndex];
    double ax = static_cast<double>(centerPoints[i1].x) - p.x, ay = static_cast<double>(centerPoints[i1].y) - p.y;
    double bx = static_cast<double>(centerPoints[i2].x) - p.x, by = static_cast<double>(centerPoints[i2].y) - p.y;
    double cross = ax * by - bx * ay;
    if (cross > 0) return {i1, i2};
    return {i2, i1};
}

double rotateAngle(cv::Point2f leftTop, cv::Point2f rightTop, cv::Point2f leftDown) {
    double dy = static_cast<double>(rightTop.y) - leftTop.y;
    double dx = static_cast<double>(rightTop.x) - leftTop.x;
    double angle = std::atan(dy / dx) * 180.0 / CV_PI;
    if (leftDown.y < leftTop.y) angle -= 180;
    return angle;
}

int indentify_process(unsigned char *raw, DataContainer *results, int rows, int cols, int *count) {
    if (count) *count = 0;
    if (results == nullptr) {
        printf("indentify_process: no result record\n");
        return CALPANEL_NO_QRCODE;
    }
    DataContainer &r = results[0];
    memset(&r, 0, sizeof r);
    r.err_code = CALPANEL_NO_QRCODE;
    try {
        cv::Mat frame, gray;
        if (!raw2Mat(raw, rows, cols, gray, &frame)) return r.err_code;

        // Of the codes in view the board's: the first whose board is found, else the first that
        // is a board's code at all.
        bool anyCode = false, boardCode = false, placed = false;  // placed: a board's code had corners
        calpanel::BoardCode code;
        std::array<cv::Point2f, 4> codeCorners, board;
        auto examine = [&](const std::vector<Sighting> &sightings) {
            for (const Sighting &sight : sightings) {
                anyCode = true;
                calpanel::BoardCode c;
                if (!calpanel::parseBoardCode(sight.text, c)) continue;
                printf("QR code content:%s\n", sight.text.c_str());
                if (!boardCode) code = c;
                boardCode = true;
                if (sight.corners.size() != 4) continue;
                placed = true;
                std::copy(sight.corners.begin(), sight.corners.end(), codeCorners.begin());
                if (locateOutline(frame, codeCorners, c.type == 0 ? BoardKind::Old : BoardKind::New, board)) {
                    code = c;
                    return true;
                }
            }
            return false;
        };
        // Codes are read at half size first: four times fewer pixels, and the averaging steadies a
        // noisy frame. When that gives no board, the full frame is read: small codes need it.
        // The full frame is read only where the half-size frame shows a code's fine structure.
        bool located = false;
        std::vector<cv::Rect> regions{cv::Rect(0, 0, cols, rows)};
        if (rows >= 64 && cols >= 64) {
            cv::Mat half;
            cv::resize(gray, half, cv::Size(cols / 2, rows / 2), 0, 0, cv::INTER_AREA);
            located = examine(readQrCodes(half, 2));
            if (!located) regions = codeRegions(half, gray.size());
        }
        for (size_t k = 0; k < regions.size() && !located; ++k)
            located = examine(regions[k] == cv::Rect(0, 0, cols, rows) ? readQrCodes(gray, 1)
                                                                       : readQrCodes(gray(regions[k]).clone(), 1, regions[k].tl()));

        if (!boardCode) {
            if (anyCode) {
                printf("QR code is not a grey board's\n");
                r.err_code = CALPANEL_BAD_QRCODE;
            } else {
                printf("Recogniton QR failure, goto exit!\n");
            }
            return r.err_code;
        }
        r.gray_type = code.type;
        memcpy(r.sn, code.serial.data(), code.serial.size());
        r.sn_length = static_cast<int>(code.serial.size());
        std::copy(code.values.begin(), code.values.end(), r.values);
        r.values_count = static_cast<int>(code.values.size());
        if (!located) {
            printf(placed ? "no grey board outline around the QR code\n" : "QR code without its corners\n");
            r.err_code = placed ? CALPANEL_NO_BOARD : CALPANEL_NO_FINDERS;
            return r.err_code;
        }

        for (size_t k = 0; k < 4; ++k) {
            r.qrcode_corners[k] = Coordinate{codeCorners[k].x, codeCorners[k].y};
            r.vertices[k] = Coordinate{board[k].x, board[k].y};
        }
        // Centres and the rotation are those of the planes: the middle of a square seen at a slant
        // is where its diagonals cross, and its top edge turns with the position along it.
        const cv::Matx33d code2frame = squareTo(codeCorners), board2frame = squareTo(board);
        const cv::Point2f codeMid = mapPoint(code2frame, 0.5, 0.5), boardMid = mapPoint(board2frame, 0.5, 0.5);
        const cv::Point2f along = mapPoint(board2frame, 0.51, 0.5) - mapPoint(board2frame, 0.49, 0.5);
        r.qrcode_center = Coordinate{codeMid.x, codeMid.y};
        r.grayboard_center = Coordinate{boardMid.x, boardMid.y};
        double angle = std::atan2(along.y, along.x) * 180.0 / CV_PI;
        if (angle <= -180) angle += 360;
        r.rotate = angle;
        r.err_code = CALPANEL_OK;
        if (count) *count = 1;
        printf("grey board %s: centre (%g, %g), angle %g\n", r.sn, r.grayboard_center.x, r.grayboard_center.y, r.rotate);
        return r.err_code;
    } catch (const std::exception &e) {
        printf("indentify_process error: %s\n", e.what());
        return r.err_code;
    }
}

}  // extern "C"
