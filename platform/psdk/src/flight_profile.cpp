// Flight profile and topic payloads of the simulated aircraft.
#include "flight_profile.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <sstream>

#include "psdk_api.h"

namespace psdksim {

namespace {

// Treats the Earth as a sphere of this radius in metres; survey and at convert between metres and
// degrees with it, so a profile's velocities and the survey's 600 m leg agree only to that model.
constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.14159265358979323846;
// Home of the built-in survey; homeAltitude returns the first key frame's altitude, which for
// survey is this 50 m, so the height topic starts at 0.
constexpr double kHomeLat = 30.0;
constexpr double kHomeLon = 120.0;
constexpr double kHomeAlt = 50.0;
// GPS clock at simulated time 0: 2024-01-05 23:59:50 UTC, so a run meets the date change at 10 s.
constexpr int64_t kUtcStart = 1704499190;

double rad(double deg) {
    return deg * kPi / 180.0;
}

// Brings any angle into 0-360; fmod keeps the sign of its first operand, so -30 gives -30 and
// becomes 330, while 725 gives 5.
double wrap360(double deg) {
    double h = std::fmod(deg, 360.0);
    return h < 0 ? h + 360.0 : h;
}

// Each size is the sum of its layout's field widths, for example "ddfH" is 8+8+4+2 = 22 and
// "ffffffIIHH" is 6*4+2*4+2*2 = 36, and topicPayload writes fields in the same order, so a packed
// override and a computed payload have the same shape.
constexpr TopicInfo kTopics[] = {
    {DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION, 16, "ffff"},
    {DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY, 13, "fffB"},
    {DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED, 4, "f"},
    {DJI_FC_SUBSCRIPTION_TOPIC_HEIGHT_FUSION, 4, "f"},
    {DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, 22, "ddfH"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, 4, "I"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME, 4, "I"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION, 12, "iii"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS, 36, "ffffffIIHH"},
    {DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT, 1, "B"},
};

// Appends the value's bytes in host byte order; memcpy copies the object representation without
// alignment or aliasing concerns.
template <class T>
void put(std::vector<uint8_t> &out, T v) {
    uint8_t b[sizeof(T)];
    memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

FlightProfile FlightProfile::survey() {
    FlightProfile p;
    // 5 s on the ground, then 100 m at 3 m/s ends the climb at about 38.33 s; 600 m converted to
    // degrees of latitude over 120 s gives 5 m/s north, and the last frame at about 158.33 s then
    // holds as the hover.
    double climbEnd = 5.0 + 100.0 / 3.0;
    double north = 600.0 / kEarthRadius * 180.0 / kPi;
    p.frames_ = {
        {0.0, kHomeLat, kHomeLon, kHomeAlt, 0, 0, 0, 1},
        {5.0, kHomeLat, kHomeLon, kHomeAlt, 0, 0, 0, 2},
        {climbEnd, kHomeLat, kHomeLon, kHomeAlt + 100.0, 0, 0, 0, 2},
        {climbEnd + 120.0, kHomeLat + north, kHomeLon, kHomeAlt + 100.0, 0, 0, 0, 2},
    };
    return p;
}

std::optional<FlightProfile> FlightProfile::parse(std::string_view text, std::string &err) {
    FlightProfile p;
    std::istringstream in{std::string(text)};
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Blank and '#' lines are skipped, and only the first line may be a header, recognised by
        // starting with a letter; a header on a later line fails the row read.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#' ||
            (lineNo == 1 && std::isalpha(static_cast<unsigned char>(line[b]))))
            continue;
        // Turning commas into spaces lets comma- and space-separated rows both be read with >>;
        // fields after the eighth are ignored.
        for (char &c : line)
            if (c == ',') c = ' ';
        std::istringstream row(line);
        KeyFrame k{};
        if (!(row >> k.t >> k.lat >> k.lon >> k.alt >> k.heading >> k.pitch >> k.roll >> k.status)) {
            err = "line " + std::to_string(lineNo) + ": expected t,lat,lon,alt,heading,pitch,roll,status";
            return std::nullopt;
        }
        // Strictly increasing times keep dt positive in at(), so the interpolation never divides
        // by zero.
        if (!p.frames_.empty() && k.t <= p.frames_.back().t) {
            err = "line " + std::to_string(lineNo) + ": times must increase";
            return std::nullopt;
        }
        p.frames_.push_back(k);
    }
    // at() and homeAltitude dereference the first frame, so a profile needs at least one.
    if (p.frames_.empty()) {
        err = "no key frames";
        return std::nullopt;
    }
    return p;
}

Pose FlightProfile::at(double t) const {
    const KeyFrame *a = &frames_.front();
    const KeyFrame *b = nullptr;
    // Finds the segment whose half-open interval [t_i, t_i+1) holds t; each frame already passed
    // moves a forward, so after the last frame a is the last frame, before the first it stays the
    // first, and in both cases b stays null and the velocities stay 0.
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
        if (t >= frames_[i].t && t < frames_[i + 1].t) {
            a = &frames_[i];
            b = &frames_[i + 1];
            break;
        }
        if (t >= frames_[i + 1].t) a = &frames_[i + 1];
    }
    Pose p{a->lat, a->lon, a->alt, wrap360(a->heading), a->pitch, a->roll, a->status, 0, 0, 0};
    // Status is never interpolated: it is the earlier frame's, so the survey reports status 1
    // until exactly 5 s.
    if (b == nullptr) return p;
    double dt = b->t - a->t;
    double f = (t - a->t) / dt;
    p.lat = a->lat + f * (b->lat - a->lat);
    p.lon = a->lon + f * (b->lon - a->lon);
    p.alt = a->alt + f * (b->alt - a->alt);
    // Shortest signed turn for headings within 0-360: from 350 to 10 gives fmod(200, 360) - 180 =
    // 20, so the heading passes through north rather than sweeping back 340 degrees.
    double turn = std::fmod(b->heading - a->heading + 540.0, 360.0) - 180.0;
    p.heading = wrap360(a->heading + f * turn);
    p.pitch = a->pitch + f * (b->pitch - a->pitch);
    p.roll = a->roll + f * (b->roll - a->roll);
    // Velocity is constant over a segment, from the arc length of the degree differences divided
    // by the segment's time; east distance is scaled by the cosine of the mean latitude.
    p.vn = rad(b->lat - a->lat) * kEarthRadius / dt;
    p.ve = rad(b->lon - a->lon) * kEarthRadius * std::cos(rad((a->lat + b->lat) / 2)) / dt;
    p.vu = (b->alt - a->alt) / dt;
    return p;
}

int64_t profileUtcStart() {
    return kUtcStart;
}

const TopicInfo *topicInfo(int id) {
    for (const TopicInfo &t : kTopics)
        if (t.id == id) return &t;
    return nullptr;
}

std::vector<uint8_t> topicPayload(int topic, const Pose &p, double t, uint64_t tick, double homeAlt) {
    std::vector<uint8_t> out;
    switch (topic) {
        case DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION: {
            // Maps the heading to -180..180 so cos(psi/2) is not negative, then builds a w, x, y,
            // z quaternion from yaw, pitch and roll.
            double psi = p.heading > 180.0 ? p.heading - 360.0 : p.heading;
            double cy = std::cos(rad(psi) / 2), sy = std::sin(rad(psi) / 2);
            double cp = std::cos(rad(p.pitch) / 2), sp = std::sin(rad(p.pitch) / 2);
            double cr = std::cos(rad(p.roll) / 2), sr = std::sin(rad(p.roll) / 2);
            put<float>(out, static_cast<float>(cr * cp * cy + sr * sp * sy));
            put<float>(out, static_cast<float>(sr * cp * cy - cr * sp * sy));
            put<float>(out, static_cast<float>(cr * sp * cy + sr * cp * sy));
            put<float>(out, static_cast<float>(cr * cp * sy - sr * sp * cy));
            break;
        }
        case DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY:
            put<float>(out, static_cast<float>(p.vn));
            put<float>(out, static_cast<float>(p.ve));
            put<float>(out, static_cast<float>(p.vu));
            put<uint8_t>(out, 1);
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED:
            put<float>(out, static_cast<float>(p.alt));
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_HEIGHT_FUSION:
            // Height above the first key frame, which the caller passes as homeAlt.
            put<float>(out, static_cast<float>(p.alt - homeAlt));
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED:
            // Longitude before latitude, both in radians, then altitude and a fixed 24.
            put<double>(out, rad(p.lon));
            put<double>(out, rad(p.lat));
            put<float>(out, static_cast<float>(p.alt));
            put<uint16_t>(out, 24);
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE:
        case DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME: {
            // Whole seconds since the flight's start added to the start clock; the date packs as
            // year*10000+month*100+day and the time as hour*10000+minute*100+second, so 9:05:03
            // gives 90503.
            time_t utc = static_cast<time_t>(kUtcStart + static_cast<int64_t>(std::floor(t)));
            tm u{};
            gmtime_r(&utc, &u);
            uint32_t v =
                topic == DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE
                    ? static_cast<uint32_t>((u.tm_year + 1900) * 10000 + (u.tm_mon + 1) * 100 + u.tm_mday)
                    : static_cast<uint32_t>(u.tm_hour * 10000 + u.tm_min * 100 + u.tm_sec);
            put<uint32_t>(out, v);
            break;
        }
        case DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION:
            // Degrees times 1e7 rounded, altitude in millimetres.
            put<int32_t>(out, static_cast<int32_t>(std::lround(p.lon * 1e7)));
            put<int32_t>(out, static_cast<int32_t>(std::lround(p.lat * 1e7)));
            put<int32_t>(out, static_cast<int32_t>(std::lround(p.alt * 1000.0)));
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS:
            for (float v : {80.0f, 120.0f, 3.0f, 0.5f, 0.3f, 0.1f}) put<float>(out, v);
            put<uint32_t>(out, 18);
            put<uint32_t>(out, 6);
            put<uint16_t>(out, 24);
            // The sample counter is cut to 16 bits, so it wraps to 0 after 65535.
            put<uint16_t>(out, static_cast<uint16_t>(tick));
            break;
        case DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT:
            put<uint8_t>(out, static_cast<uint8_t>(p.status));
            break;
        default:
            break;
    }
    return out;
}

std::vector<uint8_t> packValues(const char *layout, const std::vector<double> &values) {
    std::vector<uint8_t> out;
    // A count that differs from the layout's letters yields an empty payload, which the caller can
    // tell apart from any valid one.
    if (strlen(layout) != values.size()) return out;
    for (size_t i = 0; i < values.size(); ++i) {
        // Out-of-range numbers wrap as the C conversions of a 64-bit integer would.
        double v = std::isfinite(values[i]) && std::fabs(values[i]) < 9e18 ? values[i] : 0.0;
        auto whole = static_cast<uint64_t>(static_cast<int64_t>(v));
        switch (layout[i]) {
            case 'f':
                put<float>(out, static_cast<float>(v));
                break;
            case 'd':
                put<double>(out, v);
                break;
            case 'i':
                put<int32_t>(out, static_cast<int32_t>(static_cast<uint32_t>(whole)));
                break;
            case 'I':
                put<uint32_t>(out, static_cast<uint32_t>(whole));
                break;
            case 'H':
                put<uint16_t>(out, static_cast<uint16_t>(whole));
                break;
            // 'B' and any letter not named above take one byte.
            default:
                put<uint8_t>(out, static_cast<uint8_t>(whole));
                break;
        }
    }
    return out;
}

}  // namespace psdksim
