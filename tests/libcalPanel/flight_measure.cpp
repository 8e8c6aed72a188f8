// The measuring loop: frames are drawn and read by zbar a little ahead on worker threads; the
// detector, which is not re-entrant, runs on the caller's thread.
#include "flight_measure.h"

#include <opencv2/imgproc.hpp>
#include <zbar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <sstream>

namespace flightscene {
namespace {

// What zbar by itself makes of the frame as the detector sees it: every decoder on the 8-bit image.
bool zbarReads(const Frame &frame, const std::string &text) {
    // Scales the 16-bit samples by 255/65520, which maps the top 12-bit value (4095 shifted up by
    // four, 65520) to 255, the same conversion gray8 applies for the detector.
    cv::Mat gray;
    cv::Mat(frame.rows, frame.cols, CV_16U, const_cast<uint16_t *>(frame.samples.data())).convertTo(gray, CV_8U, 255.0 / 65520.0);
    zbar::ImageScanner scanner;
    // ZBAR_NONE as the symbol type applies the enable setting to every decoder, so any symbology
    // zbar knows may come back, and only an exact text match counts below.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(static_cast<unsigned>(gray.cols), static_cast<unsigned>(gray.rows), "Y800", gray.data,
                      static_cast<unsigned long>(gray.cols) * gray.rows);
    scanner.scan(image);
    for (zbar::Image::SymbolIterator s = image.symbol_begin(); s != image.symbol_end(); ++s)
        if (s->get_data() == text) return true;
    return false;
}

// What a worker thread hands back: the drawn frame and the zbar verdict, both produced before the
// detector sees the frame.
struct Prepared {
    Frame frame;
    bool zbarReadsBoard = false;
};

Prepared prepare(const Scene &scene) {
    Prepared p;
    p.frame = render(scene);
    // Only Kind::Board scenes are scanned; for others zbarReadsBoard stays false, so they never
    // enter the zbar-based tallies.
    if (scene.kind == Kind::Board) p.zbarReadsBoard = zbarReads(p.frame, scene.board.layout.text);
    return p;
}

double distance(const Coordinate &c, const cv::Point2f &p) { return std::hypot(c.x - p.x, c.y - p.y); }

void judge(Outcome &o, const Truth &truth) {
    const DataContainer &d = o.record;
    const calpanel::BoardCode &code = o.scene.code;
    o.centreError = distance(d.grayboard_center, truth.centre);
    // The difference is folded into (-180, 180] before taking its size, so a reported 179 against
    // a true -179 gives normAngle(358) = -2, an error of 2 degrees, not 358.
    o.angleError = std::fabs(boardimg::normAngle(d.rotate - truth.angleDeg));
    o.vertexError = 0;
    // Corners are paired by index, so a correct outline listed from a different starting corner or
    // in the opposite direction still scores a large vertex error.
    for (size_t k = 0; k < 4; ++k) o.vertexError = std::max(o.vertexError, distance(d.vertices[k], truth.corners[k]));
    const bool content = d.gray_type == code.type && std::string(d.sn) == code.serial &&
                         d.sn_length == static_cast<int>(code.serial.size()) &&
                         d.values_count == static_cast<int>(code.values.size()) &&
                         std::equal(code.values.begin(), code.values.end(), d.values);
    // A board reported more than a few pixels off is somebody else's outline, not an imprecise one.
    o.right = content && o.centreError <= 6 && o.vertexError <= 10 && o.angleError <= 2;
}

}  // namespace

double Measured::quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest-rank pick of round(q·(n−1)), clamped to the last element: with 5 values, q = 0.95
    // gives 4.3, index 4, and q = 0.5 gives 2.5, index 2. The vector is taken by value so the
    // caller's order is kept.
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string Measured::report() const {
    std::ostringstream o;
    // Fixed notation with two decimals applies to every number streamed after this, percentages
    // and errors alike.
    o.setf(std::ios::fixed);
    o.precision(2);
    o << "boards " << boards << ", zbar alone reads " << zbarReads << ", found " << foundOfZbar << " of those ("
      << 100 * shareFound() << " %), found in all " << found << ", wrong " << wrong << "\n";
    o << "negatives " << negatives << ", false positives " << falsePositives << "; second code in view of " << secondCodeFrames
      << " read boards, hid " << hiddenBySecond << "\n";
    o << "centre error median " << quantile(centreErrors, 0.5) << " px, 95 % " << quantile(centreErrors, 0.95) << ", max "
      << quantile(centreErrors, 1) << "; angle error median " << quantile(angleErrors, 0.5) << " deg, max "
      << quantile(angleErrors, 1) << "; worst corner median " << quantile(vertexErrors, 0.5) << " px, 95 % "
      << quantile(vertexErrors, 0.95) << ", max " << quantile(vertexErrors, 1) << "\n";
    // Each condition: boards found of those zbar alone reads, where the frame has it.
    const struct {
        const char *name;
        std::function<bool(const Scene &)> has;
    } conditions[] = {
        {"new board", [](const Scene &s) { return s.board.layout.newBoard; }},
        {"  tile right", [](const Scene &s) { return s.board.layout.newBoard && s.board.layout.tileSide == 0; }},
        {"  tile below", [](const Scene &s) { return s.board.layout.newBoard && s.board.layout.tileSide == 1; }},
        {"  tile left", [](const Scene &s) { return s.board.layout.newBoard && s.board.layout.tileSide == 2; }},
        {"  tile above", [](const Scene &s) { return s.board.layout.newBoard && s.board.layout.tileSide == 3; }},
        {"old board", [](const Scene &s) { return !s.board.layout.newBoard; }},
        {"modules < 6 px", [](const Scene &s) { return s.board.layout.module < 6 * s.cols / 2048.0; }},
        {"tilt > 15 deg", [](const Scene &s) { return s.board.tiltDeg > 15; }},
        {"defocus > 1.5 px", [](const Scene &s) { return s.defocus > 1.5; }},
        {"motion blur", [](const Scene &s) { return s.motionLen > 0; }},
        {"dim or hazy", [](const Scene &s) { return s.boardLevel < 1000 || s.haze > 0; }},
        {"bright ground", [](const Scene &s) { return s.groundRatio > 1 || s.brightPatch; }},
        {"textured ground", [](const Scene &s) { return s.texture > 0.25; }},
        {"shadow", [](const Scene &s) { return s.shadow; }},
        {"near frame edge", [](const Scene &s) { return s.nearEdge; }},
        {"JPEG", [](const Scene &s) { return s.jpegQuality > 0; }},
        {"second code", [](const Scene &s) { return s.secondCode; }},
    };
    for (const auto &c : conditions) {
        int read = 0, right = 0;
        for (const Outcome &x : outcomes)
            if (x.scene.kind == Kind::Board && x.zbarReadsBoard && c.has(x.scene)) {
                ++read;
                right += x.right;
            }
        o << "  " << c.name << ": found " << right << " of " << read << "\n";
    }
    for (const Outcome &c : outcomes) {
        const bool missed = c.scene.kind == Kind::Board && c.zbarReadsBoard && !c.right;
        // Any result 0 that judge did not mark right is listed as WRONG, including negative
        // scenes, whose right is always false; this label takes precedence over missed.
        const bool falseBoard = c.result == 0 && !c.right;
        if (missed || falseBoard)
            o << (falseBoard ? "  WRONG " : "  missed ") << "result " << c.result << " (centre " << c.centreError << ", corner "
              << c.vertexError << ", angle " << c.angleError << "): " << c.scene.describe() << "\n";
    }
    return o.str();
}

void measure(const std::vector<Scene> &scenes, IndentifyProcessFunc detect, Measured &m) {
    // At most two frames are drawn and scanned ahead; each future holds a reference into scenes,
    // which outlives them because every future is consumed inside this call.
    constexpr size_t kAhead = 2;
    std::deque<std::future<Prepared>> pending;
    size_t next = 0;
    auto fill = [&] {
        while (pending.size() < kAhead && next < scenes.size())
            pending.push_back(std::async(std::launch::async, prepare, std::cref(scenes[next++])));
    };
    fill();
    for (size_t k = 0; k < scenes.size(); ++k) {
        Prepared p = pending.front().get();
        pending.pop_front();
        // Refilling before detecting lets the next frames render on workers while the detector
        // runs on this thread.
        fill();
        Outcome o;
        o.scene = scenes[k];
        o.zbarReadsBoard = p.zbarReadsBoard;
        // Fifty containers are offered, but only the first is judged.
        std::vector<DataContainer> results(50);
        int count = 0;
        o.result = detect(p.frame.raw(), results.data(), p.frame.rows, p.frame.cols, &count);
        o.record = results[0];
        // judge runs whenever the scene has a board, then right is cleared for non-Board kinds so
        // they can never count as found.
        if (o.scene.hasBoard()) judge(o, p.frame.truth);
        if (o.scene.kind != Kind::Board) o.right = false;

        if (o.scene.kind == Kind::Board) {
            ++m.boards;
            m.zbarReads += o.zbarReadsBoard;
            m.foundOfZbar += o.zbarReadsBoard && o.right;
            m.found += o.right;
            // A board that the detector claims (result 0) but places or reads wrongly counts as
            // wrong, whether or not zbar reads it.
            if (o.result == 0 && !o.right) ++m.wrong;
            if (o.zbarReadsBoard && o.scene.secondCode) {
                ++m.secondCodeFrames;
                // Only frames where zbar reads the board and a second code is in view are counted;
                // of those, result code 103 is tallied under "hid" in the report.
                m.hiddenBySecond += o.result == 103;
            }
            // Error samples come only from correct finds, so the quantiles in report describe
            // accuracy on successes, not the misses.
            if (o.right) {
                m.centreErrors.push_back(o.centreError);
                m.angleErrors.push_back(o.angleError);
                m.vertexErrors.push_back(o.vertexError);
            }
        } else {
            ++m.negatives;
            // For negatives, any result 0 is a false positive, since there is no board to find.
            m.falsePositives += o.result == 0;
        }
        m.outcomes.push_back(std::move(o));
    }
}

}  // namespace flightscene
