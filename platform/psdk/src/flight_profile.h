// The simulated flight: key frames interpolated in simulated time, and the flight controller's
// topic payloads computed from the pose at a tick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psdksim {

struct KeyFrame {
    double t;        // s
    double lat;      // degrees
    double lon;      // degrees
    double alt;      // m above sea level
    double heading;  // degrees clockwise from north
    double pitch;    // degrees
    double roll;     // degrees
    int status;      // 0 stopped, 1 on the ground, 2 in the air
};

struct Pose {
    double lat, lon, alt, heading, pitch, roll;
    int status;
    double vn, ve, vu;  // m/s north, east, up
};

class FlightProfile {
public:
    // 5 s on the ground at home (50 m), a climb at 3 m/s to 100 m above home, 120 s north at 5 m/s,
    // then hovering.
    static FlightProfile survey();
    // "t,lat,lon,alt,heading,pitch,roll,status" rows with increasing t; a header row and lines
    // starting with '#' are skipped. Empty with err set when the text is not such a table.
    static std::optional<FlightProfile> parse(std::string_view text, std::string &err);

    // Linear between key frames (heading the short way round); the last frame holds for ever.
    Pose at(double t) const;
    double homeAltitude() const { return frames_.front().alt; }

private:
    std::vector<KeyFrame> frames_;
};

// Topics the aircraft serves: payload size and the field layout used to pack typed values
// (f float32, d float64, i int32, I uint32, H uint16, B uint8).
struct TopicInfo {
    int id;
    uint16_t size;
    const char *layout;
};
const TopicInfo *topicInfo(int id);

// The payload of a topic at simulated time t (s); tick numbers the sample (the GPS counter).
std::vector<uint8_t> topicPayload(int topic, const Pose &p, double t, uint64_t tick, double homeAlt);

// UTC of the flight's simulated time 0, in seconds since the epoch.
int64_t profileUtcStart();

// Packs numbers by a layout; empty when the count does not match.
std::vector<uint8_t> packValues(const char *layout, const std::vector<double> &values);

}  // namespace psdksim
