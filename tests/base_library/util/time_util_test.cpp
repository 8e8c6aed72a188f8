/*
 * Checks the time helpers. The millisecond and second clocks must fall between two gettimeofday
 * reads. A zone number is derived from latitude and longitude. UTC-to-local conversion must carry
 * or borrow across the ends of days, months and years, following the leap-year rules for years
 * divisible by 4, 100 and 400.
 */
#include "util/time_util.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <array>

TEST(TimeUtil, MillisecondsFollowTheWallClock) {
    struct timeval before{}, after{};
    gettimeofday(&before, nullptr);
    long ms = currentTimeMillis();
    long s = currentTimeSecond();
    gettimeofday(&after, nullptr);
    // Both helpers run between the two gettimeofday reads, so their values must lie within that
    // bracket, compared at millisecond and second precision.
    EXPECT_GE(ms, before.tv_sec * 1000L + before.tv_usec / 1000);
    EXPECT_LE(ms, after.tv_sec * 1000L + after.tv_usec / 1000);
    EXPECT_GE(s, before.tv_sec);
    EXPECT_LE(s, after.tv_sec);
}

TEST(TimeUtil, TimezoneOfAPosition) {
    struct Case {
        double lat, lon;
        int zone;
    };
    // Positions inside the box tested by the first row give 8 whatever the longitude. Elsewhere
    // the zone is the longitude over 15, rounded to nearest with halves away from zero: 7.5 gives
    // 1, -7.5 gives -1, and 130 (8.67) gives 9.
    const Case cases[] = {
        {30, 120, 8},       {45, 130, 8},      {53, 125, 8},     {17.9, 75, 8},  // China, bounds included
        {30, 130, 9},       {17.8, 100, 7},    {54, 100, 7},                      // just outside
        {51.5, -0.1, 0},    {40.7, -74, -5},   {-33.9, 151.2, 10}, {35.7, 139.7, 9},
        {0, -7.5, -1},      {0, 7.5, 1},       {0, 180, 12},     {0, -180, -12},
    };
    for (const Case &c : cases) EXPECT_EQ(calculateTimezone(c.lat, c.lon), c.zone) << c.lat << "," << c.lon;
}

TEST(TimeUtil, LocalTimeCarriesAcrossDaysMonthsAndYears) {
    using Ymdh = std::array<int, 4>;
    struct Case {
        double lat, lon;
        Ymdh utc, local;
    };
    // Each case adds the zone's hours to the UTC hour. For example, hour 20 plus 8 is 28, which
    // becomes hour 4 of the next day, and after February 28 that next day is the 29th only in a
    // leap year. West of Greenwich the hour goes negative and borrows a day.
    const Case cases[] = {
        {30, 120, {2024, 5, 10, 3}, {2024, 5, 10, 11}},
        {30, 120, {2024, 2, 28, 20}, {2024, 2, 29, 4}},   // leap year
        {30, 120, {2023, 2, 28, 20}, {2023, 3, 1, 4}},
        {30, 120, {2000, 2, 28, 20}, {2000, 2, 29, 4}},   // divisible by 400
        {30, 120, {1900, 2, 28, 20}, {1900, 3, 1, 4}},    // divisible by 100 only
        {30, 120, {2023, 12, 31, 18}, {2024, 1, 1, 2}},
        {30, 120, {2023, 4, 30, 16}, {2023, 5, 1, 0}},
        {40.7, -74, {2024, 3, 1, 2}, {2024, 2, 29, 21}},  // west: borrowed
        {40.7, -74, {2024, 1, 1, 3}, {2023, 12, 31, 22}},
        {40.7, -74, {2024, 5, 1, 4}, {2024, 4, 30, 23}},
    };
    for (const Case &c : cases) {
        Ymdh utc = c.utc, local{};
        EXPECT_EQ(UTCToLocalTime(c.lat, c.lon, utc.data(), local.data()), 0);
        EXPECT_EQ(local, c.local) << c.utc[0] << "-" << c.utc[1] << "-" << c.utc[2] << " " << c.utc[3];
    }
    // Null time arrays make the call fail with -1.
    EXPECT_EQ(UTCToLocalTime(0, 0, nullptr, nullptr), -1);
}
