// Board frames: the QR symbol from OpenCV's encoder, laid out on an upright canvas at the final
// pixel scale, then turned and placed into the frame with bilinear weights and noise added.
#include "board_image.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <stdexcept>

namespace boardimg {
namespace {

constexpr float kBackground = 300;   // behind the board, with a gentle slope
constexpr int kQuiet = 4;            // light modules around the symbol of a new board's code tile
constexpr int kFourthGap = 2;        // light modules between the symbol and the fourth pattern

}  // namespace

cv::Mat symbolModules(const std::string &text) {
    // Planning a scene asks for the same symbol's size several times; encoding is the costly part.
    thread_local std::string lastText;
    thread_local cv::Mat lastModules;
    if (!lastModules.empty() && text == lastText) return lastModules.clone();
    cv::QRCodeEncoder::Params params;
    params.correction_level = cv::QRCodeEncoder::CORRECT_LEVEL_M;
    cv::Mat encoded;
    cv::QRCodeEncoder::create(params)->encode(text, encoded);
    if (encoded.empty()) throw std::runtime_error("QR encoding failed");
    cv::Mat dark = encoded == 0;
    cv::Rect box = cv::boundingRect(dark);
    cv::Mat modules;
    dark(box).convertTo(modules, CV_8U, 1.0 / 255);
    lastText = text;
    lastModules = modules.clone();
    return modules;
}

namespace {

struct Layout {
    int width = 0, height = 0;
    int n = 0;                 // symbol modules (0: no code)
    double symbolX = 0, symbolY = 0;
    cv::Rect2d grey;           // the grey board (old) or grey tile (new) on the canvas
    std::vector<cv::Rect2d> tiles;
};

Layout layout(const BoardSpec &board, int n) {
    const double m = board.module;
    Layout l;
    l.n = n;
    const int symbolModulesForSize = n > 0 ? n : 37;
    if (!board.newBoard) {
        const double code = symbolModulesForSize * m;
        l.width = l.height = static_cast<int>(std::lround(board.boardScale * code));
        l.symbolX = l.symbolY = std::floor((l.width - code) / 2);
        l.grey = cv::Rect2d(0, 0, l.width, l.height);
        l.tiles = {l.grey};
    } else {
        // The grey tile beside one side of the code tile, a strip of ground apart, centred on it.
        const double codeTile = (symbolModulesForSize + 7 + kFourthGap + 2 * kQuiet) * m;
        const double greyTile = (symbolModulesForSize + 7 + kFourthGap) * m;
        const double gap = 3 * m;
        const double along = std::floor((codeTile - greyTile) / 2), beyond = codeTile + gap;
        const bool across = board.tileSide % 2 == 0;  // right or left: the tiles side by side
        l.width = static_cast<int>(std::lround(across ? codeTile + gap + greyTile : codeTile));
        l.height = static_cast<int>(std::lround(across ? codeTile : codeTile + gap + greyTile));
        cv::Point2d code(0, 0);
        switch (board.tileSide & 3) {
            case 0: l.grey = cv::Rect2d(beyond, along, greyTile, greyTile); break;
            case 1: l.grey = cv::Rect2d(along, beyond, greyTile, greyTile); break;
            case 2:
                l.grey = cv::Rect2d(0, along, greyTile, greyTile);
                code.x = greyTile + gap;
                break;
            default:
                l.grey = cv::Rect2d(along, 0, greyTile, greyTile);
                code.y = greyTile + gap;
                break;
        }
        l.symbolX = code.x + kQuiet * m;
        l.symbolY = code.y + kQuiet * m;
        l.tiles = {cv::Rect2d(code.x, code.y, codeTile, codeTile), l.grey};
    }
    return l;
}

bool finderDark(int u, int v) {  // u, v in 0..6
    const int ring = std::min(std::min(u, v), std::min(6 - u, 6 - v));
    return ring != 1;
}

}  // namespace

double normAngle(double deg) {
    double a = std::fmod(deg, 360.0);
    if (a <= -180) a += 360;
    if (a > 180) a -= 360;
    return a;
}

double boardRadius(const BoardSpec &board) {
    Layout l = layout(board, board.text.empty() ? 0 : symbolModules(board.text).rows);
    return std::hypot(l.width, l.height) / 2;
}

cv::Size canvasSize(const BoardSpec &board) {
    const Layout l = layout(board, board.text.empty() ? 0 : symbolModules(board.text).rows);
    return cv::Size(l.width, l.height);
}

BoardCanvas drawBoard(const BoardSpec &board) {
    const cv::Mat modules = board.text.empty() ? cv::Mat() : symbolModules(board.text);
    const Layout l = layout(board, modules.rows);
    const double m = board.module;
    auto pixels = [&](const cv::Rect2d &t) {
        return cv::Rect(static_cast<int>(std::lround(t.x)), static_cast<int>(std::lround(t.y)),
                        static_cast<int>(std::lround(t.width)), static_cast<int>(std::lround(t.height))) &
               cv::Rect(0, 0, l.width, l.height);
    };

    BoardCanvas out;
    out.value = cv::Mat(l.height, l.width, CV_32F, cv::Scalar(0));
    out.alpha = cv::Mat(l.height, l.width, CV_32F, cv::Scalar(0));
    for (const cv::Rect2d &t : l.tiles) {
        const cv::Rect r = pixels(t);
        out.value(r).setTo(board.grey);
        out.alpha(r).setTo(1.0f);
    }
    auto ink = [&](double mx, double my) {  // module cell at module coordinates relative to the symbol
        cv::Rect r(static_cast<int>(std::lround(l.symbolX + mx * m)), static_cast<int>(std::lround(l.symbolY + my * m)),
                   0, 0);
        r.width = static_cast<int>(std::lround(l.symbolX + (mx + 1) * m)) - r.x;
        r.height = static_cast<int>(std::lround(l.symbolY + (my + 1) * m)) - r.y;
        out.value(r & cv::Rect(0, 0, l.width, l.height)).setTo(board.ink);
    };
    for (int y = 0; y < modules.rows; ++y)
        for (int x = 0; x < modules.cols; ++x)
            if (modules.at<uint8_t>(y, x)) ink(x, y);
    if (board.hideLeftDown && l.n > 0) {
        cv::Rect r(static_cast<int>(std::lround(l.symbolX)), static_cast<int>(std::lround(l.symbolY + (l.n - 8) * m)),
                   static_cast<int>(std::lround(8 * m)), static_cast<int>(std::lround(8 * m)));
        out.value(r & cv::Rect(0, 0, l.width, l.height)).setTo(board.grey);
    }
    if (board.newBoard) {
        const int at = (l.n > 0 ? l.n : 37) + kFourthGap;
        for (int v = 0; v < 7; ++v)
            for (int u = 0; u < 7; ++u)
                if (finderDark(u, v)) ink(at + u, at + v);
    }

    // Pixel centres sit at whole coordinates: a run of pixels a..b covers a - 0.5 to b + 0.5.
    const cv::Rect g = pixels(l.grey);
    out.grey = cv::Rect2d(g.x - 0.5, g.y - 0.5, g.width, g.height);
    const double sym = l.n * m;
    out.symbol = cv::Rect2d(std::lround(l.symbolX) - 0.5, std::lround(l.symbolY) - 0.5, sym, sym);
    return out;
}

BoardFrame renderBoard(int rows, int cols, const BoardSpec &board) {
    const BoardCanvas drawn = drawBoard(board);
    const cv::Mat &canvas = drawn.value, &alpha = drawn.alpha;
    const struct {
        int width, height;
    } l{canvas.cols, canvas.rows};

    // Canvas to frame: turn by the angle about the canvas middle, which lands on board.centre.
    const double th = board.angleDeg * CV_PI / 180;
    const double c = std::cos(th), s = std::sin(th);
    const cv::Point2d mid((l.width - 1) / 2.0, (l.height - 1) / 2.0);
    cv::Matx23d M(c, -s, board.centre.x - (c * mid.x - s * mid.y), s, c, board.centre.y - (s * mid.x + c * mid.y));
    auto place = [&](cv::Point2d p) {
        return cv::Point2f(static_cast<float>(M(0, 0) * p.x + M(0, 1) * p.y + M(0, 2)),
                           static_cast<float>(M(1, 0) * p.x + M(1, 1) * p.y + M(1, 2)));
    };

    // Background slope and noise over the whole frame, then the board blended in over its own
    // bounding box only: full-frame temporaries would cost more than the drawing.
    cv::Mat frame(rows, cols, CV_32F);
    cv::RNG rng(board.seed);
    rng.fill(frame, cv::RNG::NORMAL, 0, board.noise);
    cv::Mat slope(1, cols, CV_32F);
    for (int x = 0; x < cols; ++x) slope.at<float>(0, x) = kBackground + 120.0f * (static_cast<float>(x) / cols - 0.5f);
    auto background = [&](int y) { return 60.0 * y / rows; };
    for (int y = 0; y < rows; ++y) {
        cv::Mat row = frame.row(y);
        cv::add(row, slope + background(y), row);
    }

    cv::Rect roi;
    {
        std::vector<cv::Point2f> corners{place({0, 0}), place({l.width - 1.0, 0}), place({0, l.height - 1.0}),
                                         place({l.width - 1.0, l.height - 1.0})};
        roi = cv::boundingRect(corners);
        roi = cv::Rect(roi.x - 2, roi.y - 2, roi.width + 4, roi.height + 4) & cv::Rect(0, 0, cols, rows);
    }
    if (!roi.empty()) {
        cv::Matx23d shifted = M;
        shifted(0, 2) -= roi.x;
        shifted(1, 2) -= roi.y;
        cv::Mat placed, coverage;
        cv::warpAffine(canvas, placed, cv::Mat(shifted), roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::warpAffine(alpha, coverage, cv::Mat(shifted), roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::Mat bg(roi.size(), CV_32F);
        for (int y = 0; y < roi.height; ++y) {
            cv::Mat row = bg.row(y);
            cv::add(slope.colRange(roi.x, roi.x + roi.width), cv::Scalar(background(roi.y + y)), row);
        }
        cv::Mat area = frame(roi);
        area += placed - bg.mul(coverage);
    }

    BoardFrame out;
    out.rows = rows;
    out.cols = cols;
    out.samples.resize(static_cast<size_t>(rows) * cols);
    cv::Mat samples(rows, cols, CV_16U, out.samples.data());
    // Rounded 12-bit values shifted up by four, as the sensor delivers them.
    frame.convertTo(samples, CV_16U);
    cv::min(samples, 4095, samples);
    samples.convertTo(samples, CV_16U, 16.0);

    const cv::Rect2d &grey = drawn.grey;
    out.boardCentre = place(cv::Point2d(grey.x + grey.width / 2, grey.y + grey.height / 2));
    out.boardSide = grey.width;
    for (const cv::Point2d &q : {grey.tl(), cv::Point2d(grey.br().x, grey.y), grey.br(), cv::Point2d(grey.x, grey.br().y)})
        out.boardCorners.push_back(place(q));
    out.angleDeg = normAngle(board.angleDeg);
    const cv::Rect2d &sym = drawn.symbol;
    out.codeCentre = place(cv::Point2d(sym.x + sym.width / 2, sym.y + sym.height / 2));
    return out;
}

cv::Mat gray8(const BoardFrame &frame) {
    cv::Mat wrapped(frame.rows, frame.cols, CV_16U, const_cast<uint16_t *>(frame.samples.data()));
    cv::Mat out;
    wrapped.convertTo(out, CV_8U, 255.0 / 65520.0);
    return out;
}

}  // namespace boardimg
