// Grey-board and QR-code detector: reads the code printed on the reference board, finds the board
// around it in one raw band frame, and reports the board through indentify_process. The only place
// of the system that uses OpenCV and zbar.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "DataContainer.h"

#define CALPANEL_API __attribute__((visibility("default")))

// Result codes of indentify_process; any other value (this library returns 0) is a located board.
enum CALPANEL_RESULT {
    CALPANEL_OK = 0,
    CALPANEL_NO_QRCODE = 100,        // no code could be read in the frame
    CALPANEL_NO_FINDERS = 101,       // board's code read, but the reader gave no corners for it
    CALPANEL_NO_BOARD = 102,         // board's code read and placed, but no board outline around it
    CALPANEL_BAD_QRCODE = 103,       // the code's text is not a grey board's
};

extern "C" {

// Binarisation level of the board search; each identificationGreyBoard call binarises with the
// value held and then stores its own level for the next call. 90.0 at load.
CALPANEL_API extern double midIndex;
// The last board candidate examined by identificationGreyBoard.
CALPANEL_API extern cv::RotatedRect greyRect;
// Kept for the layout of the exported symbols; not used.
CALPANEL_API extern cv::Rect greyBoardRect;
CALPANEL_API extern int calcNum;

// Reads the QR code of a frame of rows x cols 16-bit samples (raw may be unaligned). 0 with the
// text, NUL-terminated and cut to maxLen - 1 bytes, in text; -1 when nothing was read or raw is NULL.
CALPANEL_API int identificationQRCode(const unsigned char *raw, char *text, int maxLen, int rows, int cols);

// Finds the code's finder patterns (three for an old board, four for a new one) and the grey board
// around them, binarising at the level held in midIndex and storing level there. 0 with the
// board centre in x, y and the code's rotation in angle; -1 otherwise. Fewer or more finders than
// the board has leave x, y and angle untouched; finders without a board still write all three.
CALPANEL_API int identificationGreyBoard(const unsigned char *raw, int *x, int *y, double *angle, int level,
                                         bool oldBoard, int rows, int cols);

// zbar decoding of an 8-bit grey image: the data of all symbols joined, cut to maxLen - 1 bytes and
// NUL-terminated in text. 0, or -1 for an empty image, a NULL or empty text buffer or no symbol.
CALPANEL_API int idenCode(const cv::Mat &img, char *text, int maxLen);

// Share of the pixels of a one-channel image that equal 255; 0 for an empty image.
CALPANEL_API double Rate(const cv::Mat &img);

// Finder-pattern test of one contour of an 8-bit grey image: nearly square and passing the corner
// test on its upright patch. false for an empty contour or another image type.
CALPANEL_API bool IsQrPoint(const std::vector<cv::Point> &contour, const cv::Mat &img);

// Index of the left-top one of three finder centres: the one whose vectors to the other two have
// the smallest dot product below 10000, else 0; -1 with fewer than three centres.
CALPANEL_API int leftTopPoint(const std::vector<cv::Point2f> &centerPoints);

// The right-top and left-down indexes, in that order, of three finder centres given the left-top
// one (image coordinates, y downwards); empty for fewer than three centres or an index outside 0..2.
// Unmangled like the others, for lookup by name; its callers are C++ (clang warns of the C linkage).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
CALPANEL_API std::vector<int> otherTwoPoint(const std::vector<cv::Point2f> &centerPoints, int leftTopIndex);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Rotation in degrees of the code whose finder centres are given: the slope angle of the top edge,
// less 180 when the left-down centre lies above the left-top one (so it can fall below -180).
CALPANEL_API double rotateAngle(cv::Point2f leftTop, cv::Point2f rightTop, cv::Point2f leftDown);

// The entry the programs look up. Reads the codes in view, takes the board's among them, finds the
// board's outline around it and fills results[0] (only that record is written). Returns 0 or a
// CALPANEL_RESULT code, which also goes to err_code; *count (may be NULL) becomes the number of
// records filled with a board, 0 or 1. Uses neither midIndex nor greyRect.
CALPANEL_API int indentify_process(unsigned char *raw, DataContainer *results, int rows, int cols, int *count);

}  // extern "C"

// The text of a board's QR code, the one definition shared by the parser here and by whatever
// prints or renders codes:
//
//     <serial>;<type>;<r1>,<r2>,...,<rn>
//
// serial: 'C' and up to 48 more of [0-9A-Za-z-]; type: '0' old board (three finder patterns) or
// '1' new board (a fourth finder-like pattern); r: reflectance x 100 of each band of the board's
// list (integer 0..100, 1 to 50 entries), in the order of the camera's wavelength map.
namespace calpanel {

constexpr char kCodeFieldSep = ';';
constexpr char kCodeValueSep = ',';
constexpr char kSerialFirst = 'C';
constexpr size_t kSerialMaxLen = sizeof(DataContainer::sn) - 1;
constexpr size_t kValuesMax = sizeof(DataContainer::values) / sizeof(int);
constexpr int kValueMax = 100;

struct BoardCode {
    std::string serial;
    int type = 0;  // 0 old, 1 new
    std::vector<int> values;
};

// Parses a code's text; false (out unspecified) for anything that is not exactly a board's code.
CALPANEL_API bool parseBoardCode(std::string_view text, BoardCode &out);

// The text of a board's code; the caller keeps within the limits above.
inline std::string formatBoardCode(const BoardCode &code) {
    std::string s = code.serial;
    s += kCodeFieldSep;
    s += std::to_string(code.type);
    s += kCodeFieldSep;
    for (size_t i = 0; i < code.values.size(); ++i) {
        if (i) s += kCodeValueSep;
        s += std::to_string(code.values[i]);
    }
    return s;
}

}  // namespace calpanel
