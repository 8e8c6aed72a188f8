// Radiometric calibration of the five mono bands: the coefficients read from the calibration file,
// the vignetting correction matrices and the band-registration maps the GPU uses.
#pragma once

#include <cstddef>
#include <cstdint>

// One band's coefficients; band n is section "CalibrationCoefficient<n>" of "calibrationData.ini".
struct RADIA_CORRECT_RARAM {
    double a0_cen;  // vignetting normalisation
    double k0, k1, k2, k3, k4, k5, k6;  // vignetting polynomial, r^0 to r^6
    double x0, y0;  // vignetting centre in pixels, counted from 1
    double c1, c2;  // radiometric coefficients
    int DN_dark;    // dark level
};

enum BAND_INDEX { BAND_1 = 0, BAND_2, BAND_3, BAND_4, BAND_5, BAND_END };

// The exposure a radiance is computed for: time and gain.
struct RADIA_AE_PARAM {
    double t;
    int g;
};

constexpr int CAL_FRAME_WIDTH = 2048;
constexpr int CAL_FRAME_HEIGHT = 1536;
constexpr size_t A_MATRIX_BAND_VALUES = size_t{CAL_FRAME_WIDTH} * CAL_FRAME_HEIGHT;
constexpr size_t A_MATRIX_FILE_SIZE = A_MATRIX_BAND_VALUES * BAND_END * sizeof(float);  // 62,914,560
// A registration map: col and row (signed 32-bit), then two doubles per output pixel (gpu/README.md).
constexpr size_t REG_MAP_VALUES = A_MATRIX_BAND_VALUES * 2;
constexpr size_t REG_MAP_HEADER = 8;
constexpr size_t REG_MAP_FILE_SIZE = REG_MAP_HEADER + REG_MAP_VALUES * sizeof(double);  // 50,331,656
constexpr size_t SN_FIELD_SIZE = 12;

extern RADIA_CORRECT_RARAM stBand[BAND_END];
// Vignetting correction N / a0_cen per pixel, band by band; value i is pixel (i % 2048 + 1, i / 2048 + 1).
extern float (&aMatrix)[BAND_END][A_MATRIX_BAND_VALUES];
// The registration maps' values as floats, in file order.
extern float (&fBand)[BAND_END][REG_MAP_VALUES];
// The camera serial, from item "SN" of the product database (stored from the factory port). It goes
// into file names and, unquoted, into a command line the command server runs through a shell, so only
// a serial of letters, digits, '-' and '_', at most 12, is taken; any other serial installs no maps.
// One byte over the 12 characters so that a serial that fills the field still ends in a terminator.
extern char SN[SN_FIELD_SIZE + 1];

// Fills stBand from "calibrationData.ini": a missing double reads as 0, a missing "BlackLevel" as 1,
// and a missing file leaves every value at its default. Always 0. Called by loadConfig at start-up.
int initCalibrationPara();
// Prepares aMatrix (from the cache "Amatrix.dat" while the calibration file's digest is unchanged)
// and fBand (from the installed maps). Always 0. Called by the GPU thread first thing. A changed
// calibration file's digest is stored only after its new cache is written whole. A map that
// cannot be opened or is short gives its band the identity map (gpu/README.md) with a log line,
// rather than values never read.
int initPara();
// Installs the registration maps from the USB disk when all five for the serial are there and one
// differs from the installed one: 0 when installed, -1 otherwise. Called by main at start-up.
// The maps align the bands with one another, so they are installed all five or none: a USB file of
// any size but REG_MAP_FILE_SIZE stops the installation as a missing one does, and the five are
// copied beside the installed ones and each copy checked; then the old maps are moved aside and the
// copies renamed in. On any failure the old maps are put back and the copies removed; the next
// start's digests try again. An installation that a power cut interrupted is finished first (once an
// old map was moved aside, every new one is whole) or undone (before), so that the bands never load a
// mix of old, new and no maps, and no copy is left on the medium.
int checkRacFile();

// MD5 of a file / a buffer as 32 lowercase hex digits and a zero (33 bytes). 0, or -1 when the file
// cannot be opened or read.
int Compute_file_md5(const char *file_path, char *md5_str);
int Compute_string_md5(const unsigned char *dest_str, unsigned int dest_len, char *md5_str);

// Radiance of one pixel: (DN - DN_dark) / ((c1 t g + c2) a).
double calcRadiance(int DN, double a, const RADIA_CORRECT_RARAM *band, const RADIA_AE_PARAM *ae);

// Internal steps, declared for the tests.
int checkAMatrixChanges();
// 0 when "Amatrix.dat" can be read and has exactly A_MATRIX_FILE_SIZE bytes; a cache of any other
// size is what an interrupted write left, and counts as missing (-1).
int checkAMatrixExists();
int computeCalibrationDataMD5();
// Computes aMatrix from stBand and writes the cache through WriteToFile.
int computeAMatrixInverse();
double GetAValue(const RADIA_CORRECT_RARAM *band, int x, int y);
void calcAValue(const RADIA_CORRECT_RARAM *band, float *out);
// Reads the cache into aMatrix: 0, or -1 when it cannot be opened or is short.
int readAMatrixDataFromFile();
// Writes the file whole or not at all: under a temporary name, then renamed over path, so that a start
// never reads a cut-off cache.
// Prints "write number:%d\n" (blocks written, 1 or 0). 0, or -1 when nothing was replaced.
int WriteToFile(const char *path, const void *data, size_t size);
// Size of a plain file, or -1.
long GetCorrectFileLen(const char *path);
int computeRacFileMD5();
// A serial fit for file names and command lines: letters, digits, '-' and '_', 1 to 12 of them.
bool calibrationSerialValid(const char *sn);
