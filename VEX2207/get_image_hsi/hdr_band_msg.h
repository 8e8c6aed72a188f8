// Band wavelength lists of the line sensor: one text "{w1,w2,...}" per binning type, loaded at
// start-up from the band files "/opt/zel/config/<spatial>-<spectral>.txt", and the value of the
// ENVI header key "wavelength" of every cube. The first line of the type-0 file is the first sensor
// row of the spectral window (the start line).
#pragma once

#include <cstddef>
#include <string_view>

constexpr size_t HSI_BAND_MSG_SIZE = 32000;
constexpr int HSI_BAND_VALUE_MAX = 14;  // characters kept of one wavelength line

// Written once at start-up by readHdrBandMsg, read by the cube writer afterwards.
extern char hsiBandMsg[8][HSI_BAND_MSG_SIZE];

// Builds the list of one band file's text into list (listSize >= 3): "{" then every line after the
// first, each without its line end (LF or CR LF), up to a NUL, comma, brace or CR inside it, without
// surrounding blanks and cut to HSI_BAND_VALUE_MAX characters, separated by ","; then "}". Lines
// left empty add nothing, and values that would no longer fit are left out, so the list is always
// closed. The first line's atoi value; 0 for an empty text.
int parseHdrBandText(std::string_view text, char *list, size_t listSize);

// Loads hsiBandMsg from the eight band files; a missing file leaves its list empty ("{}"). The start
// line: the header value of "1-1.txt", 0 when that file is missing.
int readHdrBandMsg();
