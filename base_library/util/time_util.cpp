// Wall clock and time-zone arithmetic.
#include "util/time_util.h"

#include <sys/time.h>

#include <cmath>

namespace {

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1-12 counts as 31 days instead of indexing outside the table.
    if (m < 1 || m > 12) return 31;
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

long currentTimeMillis() {
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

long currentTimeSecond() {
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

int calculateTimezone(double lat, double lon) {
    // The China box is tested first, so a point inside it gets 8 even where lon / 15 would differ;
    // longitude 75, for example, would give 5.
    if ((lat >= 17.9 && lat <= 53 && lon >= 75 && lon <= 125) || (lat >= 40 && lat <= 53 && lon >= 125 && lon <= 135))
        return 8;
    // Example: longitude -97.5 gives -6.5, which lround takes to -7.
    return static_cast<int>(std::lround(lon / 15.0));
}

int UTCToLocalTime(double lat, double lon, int *utc, int *time) {
    if (utc == nullptr || time == nullptr) return -1;
    int year = utc[0], month = utc[1], day = utc[2];
    int hour = utc[3] + calculateTimezone(lat, lon);
    // Example: hour 20 on the last day of a 30-day month with offset 8 gives hour 28. That becomes
    // hour 4 on day 1 of the next month, and month 12 rolls over into month 1 of the next year.
    while (hour >= 24) {
        hour -= 24;
        if (++day > daysInMonth(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    while (hour < 0) {
        hour += 24;
        if (--day < 1) {
            if (--month < 1) {
                month = 12;
                --year;
            }
            // The length is looked up after month and year have moved back. So stepping back from
            // day 1 of month 3 in a leap year lands on day 29.
            day = daysInMonth(year, month);
        }
    }
    time[0] = year;
    time[1] = month;
    time[2] = day;
    time[3] = hour;
    return 0;
}
