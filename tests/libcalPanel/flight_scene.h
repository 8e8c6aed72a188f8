// Band frames as a flight gives them: the grey board seen at a slant on textured ground, under
// uneven light, vignetting and a passing shadow, out of focus or smeared by motion, noisy and
// sometimes JPEG-compressed, now and then with a QR code in view that is not a board's; and the
// frames without a board that a capture meets too. Every frame follows from its scene's seed.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "AutoGreyBorad.h"
#include "board_image.h"

namespace flightscene {

enum class Kind {
    Board,             // a board with its code
    NoBoard,           // ground only, perhaps with a foreign code
    ForeignCode,       // a code that is not a board's, and no board
    BoardWithoutCode,  // a board whose code is missing, perhaps with a foreign code
};

// A drawn card or board: its layout (module = pixels per module at its middle) and its pose.
struct Placed {
    boardimg::BoardSpec layout;  // grey and ink as reflectance relative to the board's grey
    double inPlaneDeg = 0;       // rotation of the code, clockwise on the image
    double tiltDeg = 0;          // slant of the board's plane against the image plane
    double tiltAxisDeg = 0;      // direction of the axis it is slanted about
    cv::Point2f at;              // where the middle of the canvas lands
};

struct Scene {
    int rows = 0, cols = 0;
    Kind kind = Kind::Board;
    uint64_t seed = 0;
    calpanel::BoardCode code;  // the board's code (Kind::Board)
    Placed board;
    bool nearEdge = false;     // placed a few pixels from a frame edge
    double focal = 2400;       // pixels
    // Light, in 12-bit sensor units.
    double boardLevel = 2400;  // the board's grey under full light
    double haze = 0;           // added everywhere: low contrast
    double groundRatio = 0.3;  // ground level relative to the board
    double texture = 0.1;      // relative amplitude of the ground's texture
    bool brightPatch = false;  // bright ground (a slab, a road) reaching up to the board
    double patchRatio = 1.5;
    cv::RotatedRect patch;
    double lightSlope = 0, lightDirDeg = 0;  // linear fall of the light across the frame
    double vignette = 0;                     // relative loss in the corners
    bool shadow = false;                     // a straight shadow edge across the board
    double shadowDepth = 0.5, shadowSoft = 2, shadowDirDeg = 0;
    cv::Point2f shadowThrough;
    // Optics and sensor.
    double defocus = 0;                   // Gaussian sigma, pixels
    double motionLen = 0, motionDirDeg = 0;
    double readNoise = 5, shotGain = 1;   // noise variance = read^2 + shotGain * level
    int jpegQuality = 0;                  // 0: raw
    // A code in view that is not a board's.
    bool secondCode = false;
    std::string secondText;
    Placed second;

    bool hasBoard() const { return kind == Kind::Board || kind == Kind::BoardWithoutCode; }
    std::string describe() const;
};

// Where the board truly is in the frame (Kind::Board and Kind::BoardWithoutCode).
struct Truth {
    std::array<cv::Point2f, 4> corners;  // grey area from the code's left-top along its top edge
    cv::Point2f centre;                  // image of the grey area's middle
    double angleDeg = 0;                 // direction of the code's top edge at that middle, (-180, 180]
    cv::Point2f codeCentre;
};

struct Frame {
    int rows = 0, cols = 0;
    std::vector<uint16_t> samples;  // 12-bit values shifted up by four
    Truth truth;
    unsigned char *raw() { return reinterpret_cast<unsigned char *>(samples.data()); }
};

// count scenes of one frame size, most with a board, the others negatives of every kind. New
// boards have their grey tile on any side of the code tile.
std::vector<Scene> planSet(int rows, int cols, int count, uint64_t seed);

// Where a new board's grey tile lies beside its code tile, and how the code is turned.
struct NewBoardPose {
    int tileSide = 0;  // as in boardimg::BoardSpec
    double inPlaneDeg = 0;
};

// count scenes of new boards in all other respects like planSet's: the grey tile on each side of
// the code tile in turn, the rotations of each side spread over the whole turn.
std::vector<Scene> planNewBoards(int rows, int cols, int count, uint64_t seed);

// "right", "below", "left" or "above".
const char *tileSideName(int side);

Frame render(const Scene &scene);

}  // namespace flightscene
