// The MP4 writing calls the recorders make, on the host written with libavformat: one H.264 video
// track per file, samples handed in with 4-byte length prefixes, written as a fragmented MP4 so that
// a file cut off by a kill or a power loss still plays up to its last complete fragment.
#pragma once

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)0)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
// As a sample's duration: the track's default sample duration applies.
#define MP4_INVALID_DURATION ((MP4Duration)-1)

// Creates (or truncates) the file: its handle, or MP4_INVALID_FILE_HANDLE when the file cannot be
// created. flags are accepted and ignored.
MP4FileHandle MP4Create(const char *fileName, uint32_t flags = 0);

// Movie time scale. false for an invalid handle or a zero scale. The writer keeps its own scale for
// the movie header, which carries no duration in a fragmented file; sample times use the track's.
bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);

// Adds the file's one H.264 track: timeScale ticks per second, every sample sampleDuration ticks
// unless written with its own. Only 4-byte length fields (sampleLenFieldSizeMinusOne 3) are taken.
// The track's id, or MP4_INVALID_TRACK_ID when the handle is invalid, the file has its track
// already, or a size, scale or duration is 0.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);

// Video profile level of the file's initial object descriptor.
void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value);

// Parameter sets without start code. The track keeps the first of each; the file's header is written
// once both are there, and later ones are ignored.
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen);

// Appends one sample: NAL units each behind a 4-byte big-endian length that together fill exactly
// numBytes. duration MP4_INVALID_DURATION takes the track's; isSyncSample marks a random-access
// point, where a new fragment starts. false for an invalid handle or track, a sample whose lengths do
// not fill it, a track still without both parameter sets, or a write that fails (the file then takes
// no more samples).
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration = MP4_INVALID_DURATION, MP4Duration renderingOffset = 0,
                    bool isSyncSample = true);

// Writes what is pending and closes the file; a file that never got a sample is removed, having no
// video to hold. flags are accepted and ignored. An invalid handle is ignored.
void MP4Close(MP4FileHandle hFile, uint32_t flags = 0);

#ifdef __cplusplus
}
#endif
