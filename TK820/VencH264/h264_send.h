// Live H.264 stream to the user server: the sender thread that cuts encoded frames into RTP packets,
// and the switches of the two live streams.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"

// Starts h264SendThread (joinable, never joined): 0, or -1 when it cannot be created.
int startH264SendThread();

// Switch the spectral (index) live stream, config.h264out, and the colour live stream,
// config.h264Rgbout, on or off; each then applies the stream flags to the encoder channels through
// config.H264streamControl.
void startH264Stream();
void stopH264Stream();
void startH264RgbStream();
void stopH264RgbStream();

// Transport of the live stream: UDP (0) or TCP (1) to the user server.
void setH264SendChannel(uint8_t channel);
uint8_t getH264SendChannel();
// Lets the TCP connection thread connect (again); closeH264TcpConnect holds it and closes the socket.
void openH264TcpConnect();
void closeH264TcpConnect();

// Hands one encoded output (msg_type VENC_H264_STREAM or VENC_H264_RGB_STREAM, packs in VencBlk) to
// the sender thread, which frees the blocks. 0, or -1 when it was not posted (the caller still owns them).
int postMsgToH264SendThread(MsgBoxMsgInfo *msg);
