// Wall-clock helpers and the local time zone of a position, used to stamp pictures in local time.
#pragma once

// Wall-clock time in milliseconds (seconds x 1000 + microseconds / 1000).
long currentTimeMillis();

// Wall-clock time in seconds.
long currentTimeSecond();

// Hours from UTC at the position: 8 over China (latitude 17.9 to 53 with longitude 75 to 125, or
// latitude 40 to 53 with longitude 125 to 135, bounds included); elsewhere the longitude / 15, rounded
// half away from zero.
int calculateTimezone(double lat, double lon);

// Converts utc {year, month, day, hour} to the local time of the position into time (same layout),
// carrying or borrowing across days, months and years (leap years included). 0; -1 for NULL.
int UTCToLocalTime(double lat, double lon, int *utc, int *time);
