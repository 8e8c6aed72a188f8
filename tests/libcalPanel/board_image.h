// Synthetic camera frames of grey reference boards for the detector's tests and benchmark: a board
// carrying its QR code on a dark background, rotated and placed at will, as 12-bit samples scaled
// into 16 bits with noise, together with where the board truly is.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace boardimg {

struct BoardSpec {
    std::string text;          // the code's text; empty: a board without a code
    bool newBoard = false;     // a fourth finder-like pattern and a separate grey tile
    int tileSide = 0;          // new board: side of the code tile the grey tile lies on, as the
                               // code stands: 0 right, 1 below, 2 left, 3 above
    double angleDeg = 0;       // rotation, clockwise on the image
    cv::Point2f centre;        // frame position of the middle of the board (of both tiles when new)
    double module = 11;        // code module size in pixels
    double boardScale = 1.7;   // old board: board side / code side
    double grey = 2400;        // board level, 12-bit units (the background is 300)
    double ink = 300;          // level of the printed modules
    bool hideLeftDown = false; // the left-down finder pattern painted over with board grey
    double noise = 20;         // standard deviation of the sample noise, 12-bit units
    uint64_t seed = 1;
};

struct BoardFrame {
    int rows = 0, cols = 0;
    std::vector<uint16_t> samples;  // rows x cols, 12-bit values shifted up by four
    cv::Point2f boardCentre;        // centre of the grey board (the grey tile of a new board)
    double boardSide = 0;           // its side in pixels
    std::vector<cv::Point2f> boardCorners;  // its outline's corners, round the board
    double angleDeg = 0;            // the rotation in (-180, 180]
    cv::Point2f codeCentre;         // centre of the QR symbol

    unsigned char *raw() { return reinterpret_cast<unsigned char *>(samples.data()); }
};

// splitmix64: the same sequence with every standard library, unlike <random>'s distributions.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0; }
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    bool chance(double p) { return uniform(0, 1) < p; }
};

// A QR symbol's modules, 1 for dark, without a border.
cv::Mat symbolModules(const std::string &text);

// The board drawn upright at its module size: levels (grey, ink, 0 off the board) and coverage.
struct BoardCanvas {
    cv::Mat value, alpha;  // CV_32F
    cv::Rect2d grey;       // the grey board (old) or grey tile (new), in canvas coordinates with
    cv::Rect2d symbol;     // pixel centres at whole numbers; the QR symbol likewise
};
BoardCanvas drawBoard(const BoardSpec &board);

// Radius around board.centre that the rendered board covers, for placing it inside a frame.
double boardRadius(const BoardSpec &board);

// The size of drawBoard's canvas, without drawing it.
cv::Size canvasSize(const BoardSpec &board);

BoardFrame renderBoard(int rows, int cols, const BoardSpec &board);

// The frame as the detector sees it: 8 bits, 255 at 4095 x 16.
cv::Mat gray8(const BoardFrame &frame);

// (-180, 180]
double normAngle(double deg);

}  // namespace boardimg
