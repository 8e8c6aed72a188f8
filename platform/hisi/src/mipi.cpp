// The MIPI receiver node "/dev/hi_mipi", answered through the device seam: receivers, lane division,
// sensor clocks and resets.
#include <cerrno>
#include <set>

#include "hisi_core.h"

namespace zelhisi {

namespace {

// Per receiver, the lane ids that lanesOk expects to find in lane_id, with -1 marking an unused
// slot. A row that is all -1 gives an empty expected set, and then any non-empty set of in-range
// lanes is accepted for that device.
constexpr int kDevLanes[MIPI_MAX_DEV_NUM][4] = {{0, 1, 2, 3}, {-1, -1, -1, -1}, {4, 6, -1, -1}, {5, 7, -1, -1},
                                                {8, 10, -1, -1}, {9, 11, -1, -1}, {12, 14, -1, -1}, {-1, -1, -1, -1}};

// Builds the set of given lanes, skipping -1 entries and failing on any id outside 0..15. It then
// compares that set with the device's row, so order and repeats do not matter. For example, devno
// 2 with lane_id {6,4,4,-1} gives {4,6}, which equals the expected {4,6}, so it returns true. The
// caller must have checked devno against MIPI_MAX_DEV_NUM first.
bool lanesOk(const combo_dev_attr_t &a) {
    std::set<int> given, expected;
    for (HI_S16 l : a.mipi_attr.lane_id) {
        if (l == -1) continue;
        if (l < 0 || l > 15) return false;
        given.insert(l);
    }
    for (int l : kDevLanes[a.devno])
        if (l >= 0) expected.insert(l);
    return expected.empty() ? !given.empty() : given == expected;
}

// Used only to label the log line. Numbers 2 to 4 fall to "unknown", and mipiIoctl rejects them
// anyway.
const char *requestName(unsigned nr) {
    switch (nr) {
        case 1: return "set-dev-attr";
        case 5: return "reset-sensor";
        case 6: return "unreset-sensor";
        case 7: return "reset-mipi";
        case 8: return "unreset-mipi";
        case 9: return "reset-slvs";
        case 10: return "unreset-slvs";
        case 11: return "set-hs-mode";
        case 12: return "enable-mipi-clock";
        case 13: return "disable-mipi-clock";
        case 14: return "enable-slvs-clock";
        case 15: return "disable-slvs-clock";
        case 16: return "enable-sensor-clock";
        case 17: return "disable-sensor-clock";
        default: return "unknown";
    }
}

}  // namespace

int mipiIoctl(unsigned long request, uintptr_t arg) {
    // Splits the request into type, number, direction and size with the kernel's _IOC shift and
    // mask macros.
    const unsigned type = (request >> _IOC_TYPESHIFT) & _IOC_TYPEMASK;
    const unsigned nr = (request >> _IOC_NRSHIFT) & _IOC_NRMASK;
    const unsigned dir = (request >> _IOC_DIRSHIFT) & _IOC_DIRMASK;
    const unsigned size = (request >> _IOC_SIZESHIFT) & _IOC_SIZEMASK;
    Jline j("mipi");
    j.str("request", requestName(nr)).num("nr", nr);
    // Every exit goes through this, so the log line is committed exactly once and carries the
    // returned code.
    auto result = [&j](int rc) {
        j.num("result", rc).commit();
        return rc;
    };
    // Accepts only write requests of type 'm' numbered 1 or 5..17. The encoded size must match the
    // payload: sizeof(combo_dev_attr_t) for set-dev-attr and 4 bytes for every other request.
    if (type != 'm' || dir != _IOC_WRITE || nr < 1 || nr > 17 || (nr >= 2 && nr <= 4) ||
        size != (nr == 1 ? sizeof(combo_dev_attr_t) : 4u))
        return result(-EINVAL);
    if (arg == 0) return result(-EFAULT);
    combo_dev_attr_t attr{};
    uint32_t value = 0;
    if (nr == 1)
        attr = *reinterpret_cast<const combo_dev_attr_t *>(arg);
    else
        value = *reinterpret_cast<const uint32_t *>(arg);
    // The device number for set-dev-attr, or the raw 32-bit value for the others. It is both
    // logged and used as the unit for failure injection.
    const uint32_t unit = nr == 1 ? attr.devno : value;
    j.num("arg", unit);
    if (nr == 1) {
        std::string lanes;
        for (int16_t l : attr.mipi_attr.lane_id) lanes += (lanes.empty() ? "" : ",") + std::to_string(l);
        j.str("lanes", lanes).num("width", attr.img_rect.width).num("height", attr.img_rect.height);
    }
    HI_S32 code;
    // An injected failure under the key "MIPI_<nr>" always returns -EPERM, whatever code the
    // injection supplies.
    if (failFires("MIPI_" + std::to_string(nr), static_cast<int>(unit), &code)) return result(-EPERM);

    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    switch (nr) {
        case 11: {
            // Only two divide modes are accepted. Asking for the current mode succeeds even while
            // clocks run. A real change is refused with -EBUSY while any receiver's clock is on.
            if (value != LANE_DIVIDE_MODE_A && value != LANE_DIVIDE_MODE_0) return result(-EINVAL);
            if (w.laneMode == static_cast<int>(value)) return result(0);
            for (const MipiDev &d : w.mipi)
                if (d.clock) return result(-EBUSY);
            w.laneMode = static_cast<int>(value);
            return result(0);
        }
        case 12:
        case 14:
        case 13:
        case 15:
        case 7:
        case 9:
        case 8:
        case 10: {
            // MIPI and SLVS requests share one clock flag and one reset flag per receiver.
            // Disabling the clock also drops the stored attributes, so set-dev-attr must be
            // repeated after the clock is enabled again.
            if (value >= MIPI_MAX_DEV_NUM) return result(-EINVAL);
            MipiDev &d = w.mipi[value];
            if (nr == 12 || nr == 14) d.clock = true;
            if (nr == 13 || nr == 15) {
                d.clock = false;
                d.attrs = false;
            }
            if (nr == 7 || nr == 9) d.reset = true;
            if (nr == 8 || nr == 10) d.reset = false;
            return result(0);
        }
        case 16:
        case 17:
        case 5:
        case 6:
            // Sensor clock and reset are passed straight to the board, indexed by clock source.
            // Request 16 enables the clock and request 5 asserts the reset.
            if (value >= SNS_MAX_CLK_SOURCE_NUM) return result(-EINVAL);
            // The board's locks are taken after the world's, never the other way round.
            if (nr == 16 || nr == 17) zeldev::tk820SensorClock(static_cast<int>(value), nr == 16);
            else zeldev::tk820SensorReset(static_cast<int>(value), nr == 5);
            return result(0);
        case 1: {
            if (attr.devno >= MIPI_MAX_DEV_NUM) return result(-EINVAL);
            MipiDev &d = w.mipi[attr.devno];
            // Attributes can only be set while the receiver's clock is on and its reset flag is
            // set, meaning reset-mipi or reset-slvs was the last reset request. Otherwise the call
            // returns -EPERM.
            if (!d.clock || !d.reset) return result(-EPERM);
            const img_rect_t &r = attr.img_rect;
            // Only MIPI input at rate X1, raw 12-bit data and no WDR are accepted, with the
            // rectangle at the origin and each side between 1 and 8192.
            if (attr.input_mode != INPUT_MODE_MIPI || attr.data_rate != MIPI_DATA_RATE_X1 || r.x != 0 || r.y != 0 ||
                r.width == 0 || r.height == 0 || r.width > 8192 || r.height > 8192 ||
                attr.mipi_attr.input_data_type != DATA_TYPE_RAW_12BIT || attr.mipi_attr.wdr_mode != HI_MIPI_WDR_MODE_NONE ||
                !lanesOk(attr))
                return result(-EINVAL);
            d.attr = attr;
            d.attrs = true;
            return result(0);
        }
        default: return result(-EINVAL);
    }
}

}  // namespace zelhisi
