// Runs the detector over a set of flight-like frames and measures it against the truth and
// against zbar alone: how often the board is found where zbar reads its code, false boards, and
// how far centre, angle and corners are off.
#pragma once

#include <string>
#include <vector>

#include "DataContainer.h"
#include "flight_scene.h"

namespace flightscene {

struct Outcome {
    Scene scene;
    bool zbarReadsBoard = false;  // zbar alone, every decoder on the 8-bit frame, reads the board's code
    int result = -1;
    DataContainer record{};
    bool right = false;           // a board reported where it is, with its code's content
    double centreError = 0, angleError = 0, vertexError = 0;  // pixels, degrees, pixels (worst corner)
};

struct Measured {
    std::vector<Outcome> outcomes;
    int boards = 0;            // frames of Kind::Board
    int zbarReads = 0;         // of those, frames where zbar alone reads the board's code
    int foundOfZbar = 0;       // of those, frames where the board was found right
    int found = 0;             // frames where the board was found right
    int wrong = 0;             // boards reported that are not the board in view, or with wrong content
    int negatives = 0;
    int falsePositives = 0;    // boards reported in frames without one
    int hiddenBySecond = 0;    // zbar reads the board's code, yet a second code made the result 103
    int secondCodeFrames = 0;  // frames with a board and a second code where zbar reads the board's code
    std::vector<double> centreErrors, angleErrors, vertexErrors;  // of the boards found right

    double shareFound() const { return zbarReads ? static_cast<double>(foundOfZbar) / zbarReads : 0; }
    static double quantile(std::vector<double> v, double q);
    // The figures, found and read by condition of the frame, and every frame missed or wrong.
    std::string report() const;
};

// Renders each scene and reads it with zbar on worker threads while detect runs on the calling
// thread only, one frame after the other, as the programs call it; adds the outcomes to into.
void measure(const std::vector<Scene> &scenes, IndentifyProcessFunc detect, Measured &into);

}  // namespace flightscene
