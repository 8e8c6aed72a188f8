// The result record of the grey-board library's entry, shared with the programs that load the
// library at run time: a fixed layout, the same on the boards and on this host. No OpenCV here.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Coordinate {
    float x;
    float y;
} Coordinate;

typedef struct DataContainer {
    int gray_type;                 // 0 old board (three finder patterns), non-zero new board (four)
    char sn[50];                   // serial number, NUL-terminated
    int sn_length;                 // strlen(sn)
    int values[50];                // reflectance x 100 per band of the board's list
    int values_count;              // valid entries in values
    Coordinate qrcode_corners[4];  // code corners: left-top, right-top, right-bottom, left-bottom
    double rotate;                 // board rotation in degrees, (-180, 180], clockwise on the image
    Coordinate qrcode_center;
    Coordinate grayboard_center;   // grey board centre in frame pixels
    Coordinate vertices[4];        // board corners in the order of qrcode_corners
    int err_code;                  // the entry's result code
} DataContainer;

// The detection entry as the programs resolve it with dlsym("indentify_process").
typedef int (*IndentifyProcessFunc)(unsigned char *raw, DataContainer *results, int rows, int cols,
                                    int *count);

#ifdef __cplusplus
}
static_assert(sizeof(Coordinate) == 8);
static_assert(sizeof(DataContainer) == 360);
static_assert(offsetof(DataContainer, gray_type) == 0 && offsetof(DataContainer, sn) == 4 &&
              offsetof(DataContainer, sn_length) == 56 && offsetof(DataContainer, values) == 60 &&
              offsetof(DataContainer, values_count) == 260 && offsetof(DataContainer, qrcode_corners) == 264 &&
              offsetof(DataContainer, rotate) == 296 && offsetof(DataContainer, qrcode_center) == 304 &&
              offsetof(DataContainer, grayboard_center) == 312 && offsetof(DataContainer, vertices) == 320 &&
              offsetof(DataContainer, err_code) == 352);
#endif
