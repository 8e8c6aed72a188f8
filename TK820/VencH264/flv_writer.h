// FLV writer of H.264 (and AAC) tags, to a file or to a callback; the program keeps it beside the
// live sender but does not use it.
#pragma once

#include <cstdint>

struct T_FLVConfig {
    int hasVideo;
    int hasAudio;
    int width;
    int height;
    int frameRate;
    int audioSampleRate;
    int audioChannels;
};

// Where the tags go: the bytes of one piece of the stream; 0, or -1 when they could not be taken.
typedef int (*FLV_SendFunc)(const uint8_t *data, uint32_t len, void *ctx);

struct FLV_Writer;

// Creates the file (a board path) and writes the FLV header and the onMetaData tag of the
// configuration: the writer, or NULL when the file cannot be made.
FLV_Writer *FLV_CreateFile(const char *fileName, T_FLVConfig config);
// Takes Annex-B data (one or more units with 3- or 4-byte start codes) at ms milliseconds: the SPS
// and PPS are kept, the AVC sequence header is written before the first picture, then one tag per
// call that holds a picture (slices), a key frame when it holds an IDR slice. The tag carries every
// unit of the call other than a parameter set, behind the SEI and delimiters of earlier calls
// without a picture, so that each tag is a whole access unit as readers expect. 0, or -1 for a NULL
// writer, no unit found, a picture before both parameter sets (its units are dropped), or a failed
// write.
int FLV_Write264(FLV_Writer *writer, const uint8_t *data, int size, uint32_t ms);
// One raw AAC frame as an audio tag (after the two bytes of its AudioSpecificConfig, which the first
// call takes when asc is not NULL). 0, or -1.
int FLV_WriteAAC(FLV_Writer *writer, const uint8_t *data, int size, uint32_t ms, const uint8_t *asc);
// Closes the file and frees the writer; NULL is ignored.
void FLV_CloseFile(FLV_Writer *writer);

// "/opt/zel/app/1.flv", video only, 1920 x 1080 at 30 frames a second; time stamps from the first
// write on the program's clock. 0, or -1.
int initFlvFile();
int writeH264ToFlvFile(const uint8_t *data, int size);
void closeFlvFile();

// The same tags handed to send instead of a file: the header with onMetaData, then the units.
// 0, or -1 when send refused a piece or the data held no unit.
int sendFlvHeader(FLV_SendFunc send, void *ctx, T_FLVConfig config);
int sendFlvData(FLV_SendFunc send, void *ctx, const uint8_t *data, int size, uint32_t ms);
