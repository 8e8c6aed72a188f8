// Video encoding: the encoder channels, switching them on and off, and the stream thread that hands
// every encoded output to its consumer.
#pragma once

// The encoder channels by what they encode: recordings, stills, live streams and web previews.
enum VENC_CHN_ID : unsigned {
    VENC_H264_RGB_CHN = 0,
    VENC_H264_SPEC_CHN = 1,
    VENC_JPG_RGB_CHN = 2,
    VENC_JPG_SPEC_CHN = 3,
    VENC_PREVIEW_H264_RGB_CHN = 4,
    VENC_PREVIEW_H264_SPEC_CHN = 5,
    VENC_PREVIEW_RGB_CHN = 6,
    VENC_PREVIEW_NDVI_CHN = 7,
    VENC_CH_MAX = 8,
};

// Starts (en not 0) or stops receiving frames on encoder channel ch.
void vencStreamControl(unsigned ch, unsigned en);

// Creates the encoder channels (stopped) and their binds: 0, or the OR of the bind results.
int initHiVENC();
// Starts a new stream thread (detached): the thread-creation result.
int QZ_VENC_startGetStream();
// Closes the channel's descriptor (which ends the stream thread's wait), stops receiving and destroys
// the channel; every step runs whatever the previous one gave. 0.
int closeVenc(int VeChn);
