// Temperature and humidity sources: the CPU's thermal zone, the coprocessor's barometer temperature
// from the peripheral cache, and the drivers of an Si7020 and a TMP102 that this program carries but
// never calls. Every file goes through the path root.
#pragma once

// CPU temperature in °C from the thermal zone (signed millidegrees). 0; -1 with *temp untouched when the
// file cannot be opened ("open cpu tmep file error!") or holds no number, or for NULL.
int getCpuTemp_rockchip(float *temp);

// Board temperature: the coprocessor barometer's, read under tiffLock (0 while its link is not open). 0.
int getBmp280Temp(float *temp);
// Keeps a value that nothing reads.
void setBmp280Temp(float temp);

// Si7020 over iio: raw temperature as uint16, shifted left by 2, x 175.72 / 65536 - 46.85; raw
// humidity as uint16 x 500 / 65536 - 6. TMP102 over hwmon: signed millidegrees / 1000. 0; -1 (and a printed
// line) when the file cannot be opened or holds no number, or for NULL.
int getSi7020Temp(float *temp);
int getSi7020Humi(float *humi);
int getTmp120Temp(float *temp);
