// Grey-board and QR-code detector. The code is read with zbar on the blurred 8-bit frame; the board
// is found from the code's finder patterns, which are nested edge contours that pass a corner test
// on their upright patch, and from the board outline whose area fits the code's.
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

// Level at which indentify_process binarises and tests corners: the library's initial one, set
// before each detection so that a result never depends on the calls before it.
constexpr int kProcessLevel = 90;
constexpr int kMinAreas[] = {0, 1000, 2000, 3000, 4000, 5000};
constexpr double kCannyLow = 600;
constexpr size_t kQrTextMax = 512;

// 16-bit samples (12 significant bits shifted up by four) to 8 bits; false for a NULL frame.
bool raw2Mat(const unsigned char *raw, int rows, int cols, cv::Mat &out) {
    if (raw == nullptr || rows <= 0 || cols <= 0) {
        printf("raw data error!\n");
        return false;
    }
    cv::Mat wrapped(rows, cols, CV_16UC1, const_cast<unsigned char *>(raw));
    // A buffer at an odd address is copied into aligned storage first.
    if (reinterpret_cast<uintptr_t>(raw) % alignof(uint16_t) != 0) wrapped = wrapped.clone();
    wrapped.convertTo(out, CV_8U, 255.0 / 65520.0, 0);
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

// The four corners of a rectangle, starting at the one nearest the code's left-top and going on
// the way from left-top to right-top.
void orderedCorners(const cv::RotatedRect &rect, cv::Point2f ex, cv::Point2f ey, Coordinate out[4]) {
    std::array<cv::Point2f, 4> pts;
    rect.points(pts.data());
    size_t start = 0;
    double best = 1e30;
    for (size_t i = 0; i < 4; ++i) {
        cv::Point2f d = pts[i] - rect.center;
        double s = d.dot(ex) + d.dot(ey);
        if (s < best) {
            best = s;
            start = i;
        }
    }
    // points() runs round the rectangle; pick the direction whose next corner lies along ex.
    const cv::Point2f fwd = pts[(start + 1) % 4] - pts[start];
    const int step = fwd.dot(ex) >= (pts[(start + 3) % 4] - pts[start]).dot(ex) ? 1 : 3;
    for (size_t k = 0; k < 4; ++k) {
        const cv::Point2f &p = pts[(start + k * step) % 4];
        out[k] = Coordinate{p.x, p.y};
    }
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
        // One conversion and blur serve both the code and the board.
        cv::Mat gray;
        if (!raw2Mat(raw, rows, cols, gray)) return r.err_code;
        const cv::Mat blurred = blur4(gray);
        char text[kQrTextMax];
        if (readCode(blurred, text, sizeof text) != 0) return r.err_code;

        calpanel::BoardCode code;
        if (!calpanel::parseBoardCode(text, code)) {
            printf("QR code is not a grey board's\n");
            r.err_code = CALPANEL_BAD_QRCODE;
            return r.err_code;
        }
        r.gray_type = code.type;
        memcpy(r.sn, code.serial.data(), code.serial.size());
        r.sn_length = static_cast<int>(code.serial.size());
        std::copy(code.values.begin(), code.values.end(), r.values);
        r.values_count = static_cast<int>(code.values.size());

        r.err_code = CALPANEL_NO_FINDERS;
        Located loc;
        midIndex = kProcessLevel;
        const Step step = locateBoard(gray, blurred, kProcessLevel, code.type == 0, loc);
        if (step != Step::Found) {
            r.err_code = step == Step::NoBoard ? CALPANEL_NO_BOARD : CALPANEL_NO_FINDERS;
            return r.err_code;
        }

        double error = 0;
        const std::array<int, 3> f = codeTriple(loc.finders, error);
        const cv::Point2f lt = loc.finders[f[0]].rect.center, rt = loc.finders[f[1]].rect.center,
                          ld = loc.finders[f[2]].rect.center;
        double angle = rotateAngle(lt, rt, ld);
        if (angle < -180) angle += 360;
        r.rotate = angle;

        const cv::Point2f ex = (rt - lt) / std::max(cv::norm(rt - lt), 1e-9);
        const cv::Point2f ey = (ld - lt) / std::max(cv::norm(ld - lt), 1e-9);
        std::vector<cv::Point> codeCorners;
        for (int i : f) codeCorners.insert(codeCorners.end(), loc.finders[i].corners.begin(), loc.finders[i].corners.end());
        const cv::RotatedRect codeRect = cv::minAreaRect(codeCorners);
        orderedCorners(codeRect, ex, ey, r.qrcode_corners);
        r.qrcode_center = Coordinate{codeRect.center.x, codeRect.center.y};
        r.grayboard_center = Coordinate{greyRect.center.x, greyRect.center.y};
        orderedCorners(greyRect, ex, ey, r.vertices);
        r.err_code = CALPANEL_OK;
        if (count) *count = 1;
        printf("grey board %s: centre (%g, %g), angle %g\n", r.sn, r.grayboard_center.x, r.grayboard_center.y,
               r.rotate);
        return r.err_code;
    } catch (const std::exception &e) {
        printf("indentify_process error: %s\n", e.what());
        return r.err_code;
    }
}

}  // extern "C"
