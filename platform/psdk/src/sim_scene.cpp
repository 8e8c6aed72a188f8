// The ground under the simulated aircraft as the hyperspectral line sensor sees it: flat ground at the
// flight's home altitude, a checkerboard of grass and soil squares whose bars repeat every
// barSpacing metres north and east, and sky where a ray does not meet the ground. Each line is
// rendered from the aircraft's position at the line's time and the XPort's pitch and yaw, through a
// pinhole camera with the board's optics, into the line source's content hook.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "devsim.h"
#include "flight_profile.h"
#include "sim_internal.h"
#include "xport_model.h"

namespace psdksim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The camera: 4096 pixels of 3.45 um across the track behind a 20 mm lens; its 2080 sensor rows
// spread 400 to 1000 nm evenly. Binned samples and bands cover that many pixels and rows.
constexpr double kPixelPitchM = 3.45e-6;
constexpr double kFocalLengthM = 0.020;
constexpr int kSensorRows = 2080;
constexpr double kFirstNm = 400.0, kLastNm = 1000.0;
// A camera standing on the ground still looks down from its landing gear.
constexpr double kMinCameraHeightM = 0.5;
// Counts per millisecond of exposure for a reflectance of 1 at the illumination's peak, at gain 0;
// one FPGA exposure count is 7.6 us and one gain count 0.1 dB.
constexpr double kCountsPerMs = 800.0;
constexpr double kExposureUnitMs = 7.6e-3;

enum Material { kSoil, kGrass, kSky, kMaterials };

struct SpectrumPoint {
    double nm, value;
};

// Reflectances by wavelength, linear between the points: dry soil rising into the infrared, grass
// with its green bump, red absorption and red edge; the sky as a bright bluish radiance.
constexpr SpectrumPoint kSoilSpectrum[] = {{400, 0.10}, {700, 0.25}, {1000, 0.35}};
constexpr SpectrumPoint kGrassSpectrum[] = {{400, 0.04}, {500, 0.06}, {550, 0.12}, {600, 0.07}, {670, 0.04},
                                            {720, 0.30}, {760, 0.50}, {1000, 0.45}};
constexpr SpectrumPoint kSkySpectrum[] = {{400, 0.90}, {550, 0.60}, {700, 0.40}, {1000, 0.20}};

template <size_t N>
double spectrumAt(const SpectrumPoint (&s)[N], double nm) {
    if (nm <= s[0].nm) return s[0].value;
    for (size_t i = 1; i < N; ++i) {
        if (nm <= s[i].nm) {
            const double f = (nm - s[i - 1].nm) / (s[i].nm - s[i - 1].nm);
            return s[i - 1].value + f * (s[i].value - s[i - 1].value);
        }
    }
    return s[N - 1].value;
}

// Sunlight times the sensor's response, 1 at 600 nm.
double illumination(double nm) {
    const double x = (nm - 600.0) / 350.0;
    return std::exp(-x * x);
}

double rad(double deg) {
    return deg * kPi / 180.0;
}

// Centre wavelength of delivered band r of bands. The program sets the vertical mirror, which puts
// the bands in the order of its band files: rising from 400 nm.
double bandNm(int r, int bands, bool mirrorV) {
    const int k = std::max(kSensorRows / std::max(bands, 1), 1);
    const int ordered = mirrorV ? r : bands - 1 - r;
    return kFirstNm + (ordered * k + (k - 1) / 2.0) * (kLastNm - kFirstNm) / kSensorRows;
}

struct SceneState {
    std::mutex m;
    bool installed = false;
};

SceneState &S() {
    static SceneState &s = *new SceneState;
    return s;
}

class Renderer {
public:
    explicit Renderer(double barSpacing) : half_(barSpacing / 2.0) {}

    void operator()(const zeldev::LineInfo &info, uint16_t *values) const {
        const int w = info.samples, b = info.bands;
        if (w <= 0 || b <= 0) return;
        // Scratch of the producing thread.
        thread_local std::vector<uint8_t> materials;
        thread_local std::vector<uint16_t> table;
        materials.resize(static_cast<size_t>(w));
        lookAt(info, materials);

        // One value per material and band, at this line's exposure and gain.
        const double scale = kCountsPerMs * info.exposure * kExposureUnitMs * std::pow(10.0, info.gain / 200.0);
        table.resize(static_cast<size_t>(b) * kMaterials);
        for (int r = 0; r < b; ++r) {
            const double nm = bandNm(r, b, info.mirrorV);
            const double light = scale * illumination(nm);
            const double refl[kMaterials] = {spectrumAt(kSoilSpectrum, nm), spectrumAt(kGrassSpectrum, nm),
                                             spectrumAt(kSkySpectrum, nm)};
            for (int m = 0; m < kMaterials; ++m) {
                const double v = info.blackLevel + refl[m] * light;
                table[static_cast<size_t>(r) * kMaterials + m] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
            }
        }
        for (int r = 0; r < b; ++r) {
            const uint16_t *t = &table[static_cast<size_t>(r) * kMaterials];
            uint16_t *row = values + static_cast<size_t>(r) * w;
            for (int c = 0; c < w; ++c) row[c] = t[materials[static_cast<size_t>(c)]];
        }
    }

private:
    // What each sample of the line sees. The line is one row of pixels across the camera's yaw; the
    // XPort's pitch tilts it from the horizon (0) down to nadir (-90 degrees) and past.
    void lookAt(const zeldev::LineInfo &info, std::vector<uint8_t> &out) const {
        const int w = info.samples;
        const double t = static_cast<double>(simUsAtClock(info.clockUs)) / 1e6;
        const Pose p = aircraftPose(t);
        const KeyFrame home = aircraftHome();
        const double north = rad(p.lat - home.lat) * kEarthRadius;
        const double east = rad(p.lon - home.lon) * kEarthRadius * std::cos(rad(home.lat));
        const double height = std::max(p.alt - home.alt, kMinCameraHeightM);

        // Without an XPort the camera hangs straight down, facing the aircraft's heading.
        double downDeg = 90.0, yawDeg = p.heading;
        if (const std::optional<XPortAttitude> a = xportAttitudeAt(simUsAtClock(info.clockUs))) {
            downDeg = -a->pitch / 10.0;
            yawDeg = a->yaw / 10.0;
        }
        const double sinDown = std::sin(rad(downDeg));
        if (sinDown < 1e-3) {
            std::fill(out.begin(), out.end(), static_cast<uint8_t>(kSky));
            return;
        }
        // Pinhole onto flat ground: the line's centre lies height x cot(down) ahead, and a pixel u
        // metres off the sensor's centre height x u / (f sin(down)) to the side.
        const double ahead = height * std::cos(rad(downDeg)) / sinDown;
        const double fwdE = std::sin(rad(yawDeg)), fwdN = std::cos(rad(yawDeg));
        const double rightE = fwdN, rightN = -fwdE;
        const double centreE = east + ahead * fwdE, centreN = north + ahead * fwdN;
        const double pixel = kPixelPitchM * (4096.0 / w);  // binned across the track
        const double metresPerPixel = height * pixel / (kFocalLengthM * sinDown);
        for (int c = 0; c < w; ++c) {
            // The program's horizontal mirror makes samples run from the left of the camera's yaw
            // to its right.
            const int fromLeft = info.mirrorH ? c : w - 1 - c;
            const double side = (fromLeft - (w - 1) / 2.0) * metresPerPixel;
            const double e = centreE + side * rightE, n = centreN + side * rightN;
            const int64_t i = static_cast<int64_t>(std::floor(e / half_)) + static_cast<int64_t>(std::floor(n / half_));
            out[static_cast<size_t>(c)] = static_cast<uint8_t>((i & 1) ? kGrass : kSoil);
        }
    }

    double half_;
};

}  // namespace

void sceneStart() {
    const std::optional<double> spacing = config().sceneBarSpacing;
    if (!spacing) return;
    std::lock_guard<std::mutex> lk(S().m);
    zeldev::setLineContent(Renderer(*spacing));
    S().installed = true;
}

void sceneReset() {
    std::lock_guard<std::mutex> lk(S().m);
    if (!S().installed) return;
    zeldev::setLineContent({});
    S().installed = false;
}

}  // namespace psdksim
