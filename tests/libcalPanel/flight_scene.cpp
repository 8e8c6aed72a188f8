// Flight-like frames: ground, bright slab, board and foreign card are laid down in 12-bit units,
// lit, blurred and made noisy over the whole frame; the board and cards are drawn upright by the
// board helper and put in place through the homography of a slanted plane seen by a pinhole camera.
#include "flight_scene.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace flightscene {
namespace {

constexpr double kDeg = CV_PI / 180;

// Canvas pixels per module: a little finer than the nearest part of the board in the frame.
double canvasScale(double module) { return std::max(4.0, module * 1.25); }

// Canvas (pixel centres at whole numbers) to frame, for a plane turned by inPlane, slanted by tilt
// about the axis at tiltAxis and seen by a camera of the given focal length, so that the canvas
// middle lands on at with one frame pixel per layout pixel there.
cv::Matx33d homography(const Placed &p, cv::Size canvas, double focal) {
    // Frame pixels per canvas pixel: module 8 is drawn at canvasScale 10, so k = 0.8; toPlane also
    // moves the canvas middle ((width-1)/2, (height-1)/2) to the origin.
    const double k = p.layout.module / canvasScale(p.layout.module);
    const cv::Matx33d toPlane(k, 0, -k * (canvas.width - 1) / 2.0, 0, k, -k * (canvas.height - 1) / 2.0, 0, 0, 1);
    const double c = std::cos(p.inPlaneDeg * kDeg), s = std::sin(p.inPlaneDeg * kDeg);
    const cv::Matx33d spin(c, -s, 0, s, c, 0, 0, 0, 1);
    // Rotation by tilt about the in-plane axis (ax, ay, 0).
    const double ax = std::cos(p.tiltAxisDeg * kDeg), ay = std::sin(p.tiltAxisDeg * kDeg);
    const double ct = std::cos(p.tiltDeg * kDeg), st = std::sin(p.tiltDeg * kDeg);
    // Rodrigues rotation about the unit axis (ax, ay, 0); with tilt 0 it is the identity, and the
    // homography becomes a plain rotation and scale.
    const cv::Matx33d slant(ct + ax * ax * (1 - ct), ax * ay * (1 - ct), ay * st, ax * ay * (1 - ct), ct + ay * ay * (1 - ct),
                            -ax * st, -ay * st, ax * st, ct);
    const cv::Matx33d r = slant * spin;
    // The plane's two in-plane axes are the first two columns of r, and its middle sits at depth
    // focal on the optical axis. After the division by depth, one layout pixel at the middle
    // therefore maps to exactly one frame pixel.
    const cv::Matx33d extrinsic(r(0, 0), r(0, 1), 0, r(1, 0), r(1, 1), 0, r(2, 0), r(2, 1), focal);
    // The principal point is p.at rather than the frame centre, so changing at only translates the
    // item's image. footprint relies on this when it adds at to a box computed at (0, 0).
    const cv::Matx33d intrinsic(focal, 0, p.at.x, 0, focal, p.at.y, 0, 0, 1);
    return intrinsic * extrinsic * toPlane;
}

cv::Point2f apply(const cv::Matx33d &h, cv::Point2d q) {
    const cv::Vec3d v = h * cv::Vec3d(q.x, q.y, 1);
    return cv::Point2f(static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2]));
}

// The canvas is drawn at canvasScale pixels per module and without the helper's own noise, since
// render adds sensor noise to the whole frame.
boardimg::BoardSpec atCanvasScale(const Placed &p) {
    boardimg::BoardSpec s = p.layout;
    s.module = canvasScale(p.layout.module);
    s.noise = 0;
    return s;
}

// The frame rectangle an item covers when its middle lands on (0, 0).
cv::Rect2f footprint(const Placed &p, double focal) {
    // The item is placed at (0, 0) so that callers can position the box by adding at, as in fp +
    // sc.board.at.
    Placed q = p;
    q.at = cv::Point2f(0, 0);
    const cv::Size c = boardimg::canvasSize(atCanvasScale(q));
    const cv::Matx33d h = homography(q, c, focal);
    std::vector<cv::Point2f> pts;
    // These are the outer edges of the canvas pixels, half a pixel beyond the first and last pixel
    // centres.
    for (const cv::Point2d &k : {cv::Point2d(-0.5, -0.5), cv::Point2d(c.width - 0.5, -0.5),
                                 cv::Point2d(c.width - 0.5, c.height - 0.5), cv::Point2d(-0.5, c.height - 0.5)})
        pts.push_back(apply(h, k));
    float x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
    for (const cv::Point2f &q : pts) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return cv::Rect2f(x0, y0, x1 - x0, y1 - y0);
}

// Blends an item into the frame (levels in 12-bit units, reflectance 1 at level); fills truth.
void drawPlaced(cv::Mat &frame, const Placed &p, double level, double focal, Truth *truth) {
    const boardimg::BoardCanvas c = boardimg::drawBoard(atCanvasScale(p));
    const cv::Matx33d h = homography(p, c.value.size(), focal);
    std::vector<cv::Point2f> pts;
    // The corners lie one pixel beyond the canvas, and the box grows by two more, so the
    // interpolated fringe at the item's edge falls inside the warped region. The clip to the frame
    // lets items that lie partly outside still draw.
    for (const cv::Point2d &k : {cv::Point2d(-1, -1), cv::Point2d(c.value.cols, -1), cv::Point2d(c.value.cols, c.value.rows),
                                 cv::Point2d(-1, c.value.rows)})
        pts.push_back(apply(h, k));
    cv::Rect roi = cv::boundingRect(pts);
    roi = cv::Rect(roi.x - 2, roi.y - 2, roi.width + 4, roi.height + 4) & cv::Rect(0, 0, frame.cols, frame.rows);
    // An item wholly off the frame draws nothing, but its truth is still filled in below.
    if (!roi.empty()) {
        // The shift makes both warps write into a roi-sized image whose origin is the roi's
        // top-left corner.
        const cv::Matx33d shift(1, 0, -roi.x, 0, 1, -roi.y, 0, 0, 1);
        cv::Mat value, alpha;
        cv::warpPerspective(c.value, value, cv::Mat(shift * h), roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::warpPerspective(c.alpha, alpha, cv::Mat(shift * h), roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::Mat area = frame(roi);
        // Where alpha is 0 the frame keeps its value; where it is 1 the frame takes the canvas
        // value scaled by level, the 12-bit level of reflectance 1.
        cv::Mat blended = area.mul(1.0 - alpha) + value * level;
        blended.copyTo(area);
    }
    if (truth == nullptr) return;
    const cv::Rect2d &g = c.grey;
    // The corners run left-top, right-top, right-bottom, left-bottom of the grey rectangle on the
    // canvas, so their order turns with the board, not with the frame's axes.
    truth->corners = {apply(h, g.tl()), apply(h, {g.br().x, g.y}), apply(h, g.br()), apply(h, {g.x, g.br().y})};
    const cv::Point2d mid(g.x + g.width / 2, g.y + g.height / 2);
    truth->centre = apply(h, mid);
    // This is the image of a one-canvas-pixel step along the canvas x axis at the middle. Under a
    // slant this local direction differs from inPlaneDeg, so the angle is measured here rather
    // than copied.
    const cv::Point2f along = apply(h, mid + cv::Point2d(0.5, 0)) - apply(h, mid - cv::Point2d(0.5, 0));
    truth->angleDeg = boardimg::normAngle(std::atan2(along.y, along.x) / kDeg);
    const cv::Rect2d &s = c.symbol;
    truth->codeCentre = apply(h, cv::Point2d(s.x + s.width / 2, s.y + s.height / 2));
}

// Ground texture: three octaves of smoothed noise, roughly within -1..1.
cv::Mat texture(cv::Size size, cv::RNG &rng) {
    cv::Mat sum(size, CV_32F, cv::Scalar(0));
    const struct {
        int cell;
        float weight;
    } octaves[] = {{160, 0.5f}, {32, 0.3f}, {6, 0.2f}};
    for (const auto &o : octaves) {
        // Two extra cells make the enlarged grid cover the frame. A 2048-wide frame with cell 160
        // gets 14 cells, 2240 pixels, which are cropped to 2048 below.
        cv::Mat coarse(size.height / o.cell + 2, size.width / o.cell + 2, CV_32F);
        rng.fill(coarse, cv::RNG::UNIFORM, -1.0, 1.0);
        cv::Mat fine;
        cv::resize(coarse, fine, cv::Size(coarse.cols * o.cell, coarse.rows * o.cell), 0, 0, cv::INTER_CUBIC);
        cv::scaleAdd(fine(cv::Rect(0, 0, size.width, size.height)), o.weight, sum, sum);
    }
    return sum;
}

std::string foreignText(boardimg::Rng &rng) {
    // Four kinds of text are drawn uniformly. The card carrying this text is never the scene's
    // board, so any board reported from it counts against the detector.
    switch (rng.between(0, 3)) {
        case 0: return "https://example.org/field/" + std::to_string(rng.between(1000, 99999));
        case 1: return "LOT-" + std::to_string(rng.between(100000, 999999));
        case 2: return "X" + std::to_string(rng.between(2300000, 2399999)) + ";0;61,60,59,58";  // wrong letter
        default: return "C" + std::to_string(rng.between(2300000, 2399999)) + ";2;55,54";       // no board type
    }
}

// The test is also true when the boxes are less than margin apart, so a margin of 20 keeps a
// second code at least 20 pixels clear of the board's box.
bool overlaps(const cv::Rect2f &a, const cv::Rect2f &b, float margin) {
    return a.x - margin < b.x + b.width && b.x - margin < a.x + a.width && a.y - margin < b.y + b.height &&
           b.y - margin < a.y + a.height;
}

// A position for an item of the given footprint, wholly inside the frame by at least margin.
cv::Point2f placeInside(const cv::Rect2f &fp, int rows, int cols, float margin, boardimg::Rng &rng) {
    // This is the range of at that keeps fp + at inside [margin, size - margin]. For example, fp.x
    // = -100, width 200, cols 1000 and margin 6 give x from 106 to 894.
    const double x0 = margin - fp.x, x1 = cols - margin - (fp.x + fp.width);
    const double y0 = margin - fp.y, y1 = rows - margin - (fp.y + fp.height);
    // One draw per statement: the order of a call's arguments is the compiler's choice, and the sets
    // must be the same whatever compiles them.
    const double y = y1 > y0 ? rng.uniform(y0, y1) : (y0 + y1) / 2;
    // An item wider than the space gives x1 <= x0 and is centred between the limits, overhanging
    // both sides equally. No draw is made then, so later draws shift.
    const double x = x1 > x0 ? rng.uniform(x0, x1) : (x0 + x1) / 2;
    return cv::Point2f(static_cast<float>(x), static_cast<float>(y));
}

// A scene drawn from rng. A new board's tile side and, when asked, its rotation are chosen without
// drawing from rng, so that every other scene of a set stays as it is.
Scene randomScene(int rows, int cols, Kind kind, boardimg::Rng &rng, const NewBoardPose *pose = nullptr) {
    Scene sc;
    sc.rows = rows;
    sc.cols = cols;
    sc.kind = kind;
    // This is the scene's own seed. render seeds its generator from it, and its bits from 40 up
    // choose the tile side below without another draw.
    sc.seed = rng.next();
    sc.focal = cols * rng.uniform(0.9, 1.6);
    const double scale = cols / 2048.0;  // the larger frames see the board at a larger scale

    if (sc.hasBoard()) {
        calpanel::BoardCode &code = sc.code;
        // chance is evaluated before the ||, so a pose does not change the number of draws; with a
        // pose the board is always new.
        code.type = rng.chance(0.3) || pose ? 1 : 0;
        code.serial = "C" + std::to_string(rng.between(2300000, 2499999));
        // Seventy percent of codes carry 18 values; the rest carry 3 to 30.
        const int n = rng.chance(0.7) ? 18 : rng.between(3, 30);
        for (int i = 0; i < n; ++i) code.values.push_back(rng.between(20, 95));
        boardimg::BoardSpec &l = sc.board.layout;
        // A board without a code gets empty text.
        l.text = kind == Kind::Board ? calpanel::formatBoardCode(code) : std::string();
        l.newBoard = code.type == 1;
        l.tileSide = pose ? pose->tileSide : static_cast<int>((sc.seed >> 40) % 4);
        l.boardScale = rng.uniform(1.5, 1.9);
        l.grey = 1.0;
        l.ink = rng.uniform(0.05, 0.2);
        sc.board.inPlaneDeg = rng.uniform(-180, 180);
        // The uniform draw above is still made and then replaced, keeping every later draw the
        // same as without a pose.
        if (pose) sc.board.inPlaneDeg = boardimg::normAngle(pose->inPlaneDeg);
        sc.board.tiltDeg = rng.uniform(0, 25);
        sc.board.tiltAxisDeg = rng.uniform(0, 180);
        // Modules of 3.5 to 13 pixels (larger in the larger frame), as big as still fits the frame.
        l.module = scale * std::exp(rng.uniform(std::log(3.5), std::log(13.0)));
        while (2 * boardimg::boardRadius(l) * 1.15 > std::min(rows, cols) - 20) l.module *= 0.9;
        sc.nearEdge = rng.chance(0.15);
    }

    // Light: mostly a well exposed board, sometimes dim or hazy.
    sc.boardLevel = rng.chance(0.15) ? rng.uniform(450, 1000) : rng.uniform(1400, 3400);
    const double ground = rng.uniform(0, 1);
    // Sixty percent of scenes get dark ground at 0.08 to 0.45 of the board, 25% get 0.45 to 0.7,
    // and 15% get ground brighter than the board, at 1.25 to 1.9.
    sc.groundRatio = ground < 0.6 ? rng.uniform(0.08, 0.45) : ground < 0.85 ? rng.uniform(0.45, 0.7) : rng.uniform(1.25, 1.9);
    sc.texture = rng.uniform(0.05, 0.4);
    sc.lightSlope = rng.uniform(0, 0.5);
    sc.lightDirDeg = rng.uniform(0, 360);
    sc.vignette = rng.uniform(0, 0.45);
    sc.brightPatch = rng.chance(0.25);
    sc.patchRatio = rng.uniform(1.2, 1.8);
    // Exposed so that the brightest ground stays below saturation, as the camera's exposure keeps it.
    const double haze = rng.chance(0.2) ? rng.uniform(0.1, 0.5) : 0.0;
    // This caps the board level so the brightest of board, ground and slab, plus haze, stays at
    // 3900. groundRatio 1.8 with haze 0.3 allows at most 3900 / 2.1, about 1857.
    sc.boardLevel = std::min(sc.boardLevel, 3900 / (std::max({1.0, sc.groundRatio, sc.brightPatch ? sc.patchRatio : 0.0}) + haze));
    // The local haze fraction becomes 12-bit units here.
    sc.haze = sc.boardLevel * haze;
    sc.shadow = rng.chance(0.2);
    // The shadow's parameters are drawn whether or not a shadow is cast, so that choice does not
    // shift later draws.
    sc.shadowDepth = rng.uniform(0.35, 0.75);
    sc.shadowSoft = rng.uniform(1, 12);
    sc.shadowDirDeg = rng.uniform(0, 360);
    if (rng.chance(0.35)) sc.defocus = rng.uniform(0.5, 2.5);
    if (rng.chance(0.2)) {
        sc.motionLen = rng.uniform(2, 12);
        sc.motionDirDeg = rng.uniform(0, 180);
    }
    sc.readNoise = rng.uniform(2, 15);
    sc.shotGain = rng.uniform(0.2, 1.5);
    if (rng.chance(0.25)) sc.jpegQuality = rng.between(45, 90);
    // A foreign-code scene always has a second code; a board scene has one 25% of the time, and
    // the other negatives 40%.
    sc.secondCode = kind == Kind::ForeignCode || rng.chance(kind == Kind::Board ? 0.25 : 0.4);

    cv::Rect2f boardBox;
    if (sc.hasBoard()) {
        const cv::Rect2f fp = footprint(sc.board, sc.focal);
        sc.board.at = placeInside(fp, rows, cols, 6, rng);
        // Only one coordinate moves, so that the footprint's edge sits gap pixels from that frame
        // edge; the other keeps its placed value.
        if (sc.nearEdge) {  // against one edge of the frame, a few pixels off it
            const float gap = static_cast<float>(rng.uniform(3, 30));
            switch (rng.between(0, 3)) {
                case 0: sc.board.at.x = gap - fp.x; break;
                case 1: sc.board.at.x = cols - gap - (fp.x + fp.width); break;
                case 2: sc.board.at.y = gap - fp.y; break;
                default: sc.board.at.y = rows - gap - (fp.y + fp.height); break;
            }
        }
        // The board's box in the frame is used to set the slab and shadow near the board and to
        // keep the second code clear of it.
        boardBox = fp + sc.board.at;
        const double r = std::min(boardBox.width, boardBox.height) / 2;
        const cv::Point2f mid(boardBox.x + boardBox.width / 2, boardBox.y + boardBox.height / 2);
        const double a = rng.uniform(0, 2 * CV_PI);
        // The slab's centre lies 0.9 to 1.5 radii from the board's middle and its side is 0.8 to
        // 1.6 diameters, so it usually reaches up to or under the board.
        const double d = r * rng.uniform(0.9, 1.5);
        const double side = 2 * r * rng.uniform(0.8, 1.6);
        const double angle = rng.uniform(0, 180), aspect = rng.uniform(0.5, 1.5);
        sc.patch = cv::RotatedRect(mid + cv::Point2f(static_cast<float>(d * std::cos(a)), static_cast<float>(d * std::sin(a))),
                                   cv::Size2f(static_cast<float>(side), static_cast<float>(side * aspect)),
                                   static_cast<float>(angle));
        const double dy = rng.uniform(-0.5, 0.5) * r, dx = rng.uniform(-0.5, 0.5) * r;
        // The shadow line passes through a point within half a radius of the board's middle on
        // each axis, so it crosses the board.
        sc.shadowThrough = mid + cv::Point2f(static_cast<float>(dx), static_cast<float>(dy));
    } else {
        const double angle = rng.uniform(0, 180);
        // Without a board, the slab and the shadow line are placed anywhere in the frame.
        const double h = rng.uniform(200, 800) * scale, w = rng.uniform(200, 800) * scale;
        const double py = rng.uniform(0, rows), px = rng.uniform(0, cols);
        sc.patch = cv::RotatedRect(cv::Point2f(static_cast<float>(px), static_cast<float>(py)),
                                   cv::Size2f(static_cast<float>(w), static_cast<float>(h)), static_cast<float>(angle));
        const double sy = rng.uniform(0, rows), sx = rng.uniform(0, cols);
        sc.shadowThrough = cv::Point2f(static_cast<float>(sx), static_cast<float>(sy));
    }

    if (sc.secondCode) {
        sc.secondText = foreignText(rng);
        boardimg::BoardSpec &l = sc.second.layout;
        l.text = sc.secondText;
        l.boardScale = 1.35;
        l.grey = rng.uniform(0.9, 1.4);
        l.ink = 0.08;
        l.module = scale * rng.uniform(3.5, 9);
        sc.second.inPlaneDeg = rng.uniform(-180, 180);
        sc.second.tiltDeg = rng.uniform(0, 20);
        sc.second.tiltAxisDeg = rng.uniform(0, 180);
        const cv::Rect2f fp = footprint(sc.second, sc.focal);
        // The flag is reset and set again only when one of up to 50 positions keeps 20 pixels
        // clear of the board; otherwise the scene has no second code. Without a board the first
        // try is accepted and boardBox is never consulted.
        sc.secondCode = false;
        for (int tries = 0; tries < 50 && !sc.secondCode; ++tries) {
            sc.second.at = placeInside(fp, rows, cols, 6, rng);
            sc.secondCode = !sc.hasBoard() || !overlaps(fp + sc.second.at, boardBox, 20);
        }
    }
    return sc;
}

}  // namespace

std::string Scene::describe() const {
    std::ostringstream o;
    // The names are indexed by the enum's order, which this list must follow.
    static const char *kinds[] = {"board", "no board", "foreign code", "board without code"};
    o << kinds[static_cast<int>(kind)] << " " << cols << "x" << rows << " seed " << seed;
    if (hasBoard())
        o << (board.layout.newBoard ? std::string(" new, tile ") + tileSideName(board.layout.tileSide) : std::string(" old"))
          << " module " << board.layout.module << " angle " << board.inPlaneDeg
          << " tilt " << board.tiltDeg << " at " << board.at.x << "," << board.at.y << (nearEdge ? " near edge" : "");
    o << " level " << boardLevel << " haze " << haze << " ground " << groundRatio << " texture " << texture;
    if (brightPatch) o << " bright patch " << patchRatio;
    if (shadow) o << " shadow " << shadowDepth << "/" << shadowSoft;
    if (defocus > 0) o << " defocus " << defocus;
    if (motionLen > 0) o << " motion " << motionLen;
    o << " noise " << readNoise << "+" << shotGain;
    if (jpegQuality) o << " jpeg " << jpegQuality;
    if (secondCode) o << " second code '" << secondText << "'";
    return o.str();
}

std::vector<Scene> planSet(int rows, int cols, int count, uint64_t seed) {
    boardimg::Rng rng{seed};
    std::vector<Scene> out;
    const Kind negatives[] = {Kind::NoBoard, Kind::ForeignCode, Kind::BoardWithoutCode};
    int negative = 0;
    for (int k = 0; k < count; ++k) {
        // Negatives make up 15% of frames and cycle through NoBoard, ForeignCode and
        // BoardWithoutCode, so their kinds stay balanced for any count.
        const Kind kind = rng.chance(0.15) ? negatives[negative++ % 3] : Kind::Board;
        out.push_back(randomScene(rows, cols, kind, rng));
    }
    return out;
}

std::vector<Scene> planNewBoards(int rows, int cols, int count, uint64_t seed) {
    boardimg::Rng rng{seed};
    std::vector<Scene> out;
    // rounds = ceil(count / 4), the most frames any one side gets.
    const int rounds = std::max(1, (count + 3) / 4);
    for (int k = 0; k < count; ++k) {
        // Each side in turn; each side's rotations spread evenly over the whole turn, the sides'
        // a few degrees apart.
        const int side = k % 4;
        // Side k % 4 takes the middle of the (k / 4)-th of rounds equal steps of the turn, plus 7
        // degrees per side. Count 8 gives -90, -83, -76 and -69, then 90, 97, 104 and 111.
        const NewBoardPose pose{side, -180 + 360.0 * (k / 4 + 0.5) / rounds + 7.0 * side};
        out.push_back(randomScene(rows, cols, Kind::Board, rng, &pose));
    }
    return out;
}

const char *tileSideName(int side) {
    static const char *names[] = {"right", "below", "left", "above"};
    // side & 3 keeps the index within the table; for example, 5 names "below".
    return names[side & 3];
}

Frame render(const Scene &sc) {
    const cv::Size size(sc.cols, sc.rows);
    // The generator is seeded from the scene alone, so the same scene always renders the same
    // frame.
    cv::RNG rng(sc.seed);

    cv::Mat frame = texture(size, rng);
    const double ground = sc.groundRatio * sc.boardLevel;
    // Ground is groundRatio * boardLevel, varied by texture of that relative amplitude. Ratio 0.3,
    // level 2400 and texture 0.1 give 720, plus or minus about 72.
    frame.convertTo(frame, CV_32F, sc.texture * ground, ground);
    if (sc.brightPatch) {  // drawn with anti-aliased edges over its own box only
        const cv::Rect box = sc.patch.boundingRect() & cv::Rect(0, 0, sc.cols, sc.rows);
        if (!box.empty()) {
            std::array<cv::Point2f, 4> pts;
            sc.patch.points(pts.data());
            std::array<cv::Point, 4> poly;
            // Vertices are in box coordinates with 4 fractional bits (times 16), matching
            // fillConvexPoly's shift argument, so the anti-aliased edge follows sub-pixel corners.
            for (size_t i = 0; i < 4; ++i) poly[i] = cv::Point(cvRound((pts[i].x - box.x) * 16), cvRound((pts[i].y - box.y) * 16));
            cv::Mat mask(box.size(), CV_8U, cv::Scalar(0)), cover;
            cv::fillConvexPoly(mask, poly.data(), 4, cv::Scalar(255), cv::LINE_AA, 4);
            mask.convertTo(cover, CV_32F, 1.0 / 255);
            cv::Mat area = frame(box);
            // cover is the slab's share of each pixel, from 0 to 1; the slab's level is patchRatio
            // times the board's.
            cv::Mat blended = area.mul(1.0 - cover) + cover * (sc.patchRatio * sc.boardLevel);
            blended.copyTo(area);
        }
    }
    Frame out;
    out.rows = sc.rows;
    out.cols = sc.cols;
    // The second code is drawn first, so the board lies on top wherever they overlap; only the
    // board fills the truth.
    if (sc.secondCode) drawPlaced(frame, sc.second, sc.boardLevel, sc.focal, nullptr);
    if (sc.hasBoard()) drawPlaced(frame, sc.board, sc.boardLevel, sc.focal, &out.truth);

    // Light: a slope across the frame, vignetting, a soft-edged shadow; then haze.
    const double lx = std::cos(sc.lightDirDeg * kDeg), ly = std::sin(sc.lightDirDeg * kDeg);
    const double sx = std::cos(sc.shadowDirDeg * kDeg), sy = std::sin(sc.shadowDirDeg * kDeg);
    // Offsets are divided by half the diagonal, so the corners lie at distance 1. There the slope
    // changes the light by up to lightSlope / 2, and vignetting removes vignette / 2.
    const double cx = sc.cols / 2.0, cy = sc.rows / 2.0, half = std::hypot(cx, cy);
    for (int y = 0; y < sc.rows; ++y) {
        float *row = frame.ptr<float>(y);
        for (int x = 0; x < sc.cols; ++x) {
            const double dx = (x - cx) / half, dy = (y - cy) / half;
            double light = (1 + sc.lightSlope / 2 * (dx * lx + dy * ly)) * (1 - sc.vignette * (dx * dx + dy * dy) / 2);
            if (sc.shadow) {
                // This is the signed distance from the shadow line through shadowThrough, whose
                // normal points along shadowDirDeg.
                const double d = (x - sc.shadowThrough.x) * sx + (y - sc.shadowThrough.y) * sy;
                // A smoothstep runs across shadowSoft pixels centred on the line: the light is
                // full at t = 0 and loses shadowDepth at t = 1.
                const double t = std::clamp(d / sc.shadowSoft + 0.5, 0.0, 1.0);
                light *= 1 - sc.shadowDepth * t * t * (3 - 2 * t);
            }
            // Haze is added after the light, so it is not shaded and lowers contrast evenly.
            row[x] = static_cast<float>(row[x] * light + sc.haze);
        }
    }

    if (sc.defocus > 0) cv::GaussianBlur(frame, frame, cv::Size(), sc.defocus);
    if (sc.motionLen > 0) {
        // The kernel side is odd and at least motionLen + 1: length 5 gives ceil(2.5) = 3 and k =
        // 7.
        const int k = 2 * static_cast<int>(std::ceil(sc.motionLen / 2)) + 1;
        // The streak is drawn four times finer on a 4k canvas and then area-averaged down, giving
        // a sub-pixel line. c0 is that canvas's middle (13.5 for k = 7), and ex, ey are half the
        // length times 4.
        cv::Mat kernel(k * 4, k * 4, CV_32F, cv::Scalar(0));
        const double ex = std::cos(sc.motionDirDeg * kDeg) * sc.motionLen / 2 * 4,
                     ey = std::sin(sc.motionDirDeg * kDeg) * sc.motionLen / 2 * 4;
        const cv::Point2d c0(k * 2 - 0.5, k * 2 - 0.5);
        cv::line(kernel, cv::Point(cvRound((c0.x - ex) * 16), cvRound((c0.y - ey) * 16)),
                 cv::Point(cvRound((c0.x + ex) * 16), cvRound((c0.y + ey) * 16)), cv::Scalar(1), 3, cv::LINE_AA, 4);
        cv::resize(kernel, kernel, cv::Size(k, k), 0, 0, cv::INTER_AREA);
        // Normalising to a sum of 1 keeps the mean level through the blur.
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(frame, frame, -1, kernel);
    }

    // Sensor noise: read noise and shot noise growing with the level.
    cv::Mat normal(1, sc.cols, CV_32F);
    // The noise's standard deviation is sqrt(read^2 + gain * level), with negative levels taken as
    // 0. Read 5, gain 1 and level 2400 give sqrt(2425), about 49.
    const float read2 = static_cast<float>(sc.readNoise * sc.readNoise), gain = static_cast<float>(sc.shotGain);
    for (int y = 0; y < sc.rows; ++y) {
        float *row = frame.ptr<float>(y);
        // One row of normal draws is made at a time from the scene's generator, so the noise also
        // follows from the seed.
        rng.fill(normal, cv::RNG::NORMAL, 0, 1);
        const float *n = normal.ptr<float>(0);
        for (int x = 0; x < sc.cols; ++x) row[x] += std::sqrt(read2 + gain * std::max(row[x], 0.0f)) * n[x];
    }

    out.samples.resize(static_cast<size_t>(sc.rows) * sc.cols);
    // samples wraps out.samples without copying, so writing into it fills the returned frame.
    cv::Mat samples(size, CV_16U, out.samples.data());
    // convertTo rounds and saturates, so values that noise pushed negative become 0; min then
    // clips at 4095, the 12-bit top.
    frame.convertTo(samples, CV_16U);
    cv::min(samples, 4095, samples);
    if (sc.jpegQuality > 0) {
        cv::Mat eight, decoded;
        // JPEG is applied at 8 bits and scaled back, so these frames keep at most 256 distinct
        // levels.
        samples.convertTo(eight, CV_8U, 255.0 / 4095);
        std::vector<uint8_t> bytes;
        cv::imencode(".jpg", eight, bytes, {cv::IMWRITE_JPEG_QUALITY, sc.jpegQuality});
        decoded = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
        // samples keeps its size and type, so convertTo writes into the same buffer and
        // out.samples receives the decoded frame.
        decoded.convertTo(samples, CV_16U, 4095.0 / 255);
    }
    // Multiplying by 16 shifts the values up by four bits, giving 0 to 65520.
    samples.convertTo(samples, CV_16U, 16.0);
    return out;
}

}  // namespace flightscene
