// Live H.264 stream to the user server: the sender thread that cuts encoded frames into RTP packets
// (UDP datagrams, or TCP with a small header per packet), its TCP connection thread, and the switches
// of the two live streams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "hi_mpi.h"
#include "thread_apis/msgbox.h"

constexpr int SENDBUFFER = 1500;
// Largest unit sent in one packet; longer ones go out as FU-A fragments.
constexpr int H264_RTP_MAX_SINGLE = 1400;
constexpr uint8_t H264_RTP_PAYLOAD_TYPE = 96;
constexpr uint32_t H264_RTP_SSRC = 10;

// 0 UDP (initial), 1 TCP; read by the sender for every record.
extern std::atomic<uint8_t> h264SendChannel;
// 1 while TCP sending is switched off by command: the connection thread stays idle.
extern std::atomic<uint8_t> h264SendWait;
// The TCP connection, -1 while there is none. Only the connection thread sets it, under the sender's
// lock, so that a packet never goes into a descriptor number another connection received meanwhile.
extern std::atomic<int> sockfdTcp;
extern int sockfdUdp;
extern sockaddr_in serveraddr;
// Running RTP time stamp (90 kHz) and the wall clock in milliseconds at the latest and previous unit.
extern uint32_t ts_current;
extern uint64_t tv;
extern uint64_t tv_pre;
// Counts packets; the wire carries seq_num modulo 65535 taken after the increment, so after 65534
// come 0, 0, 1, 2 (the counter passes 65535, which the modulo also makes 0). Hosts that receive the
// camera's stream expect exactly this sequence, so it is kept as it is.
extern uint16_t seq_num;

extern threadMsgBoxHandleInfo h264ThreadMsgBoxHandle;

// Sends one packet of len bytes; the result is what h264nal2rtp_send returns for the last packet.
typedef int (*h264SendFunc)(uint8_t *packet, uint16_t len);

// Starts the sender thread (detached), which starts the TCP connection thread. 0, or -1.
int startH264SendThread();
void *h264SendThread(void *arg);
void *h264TcpThread(void *arg);

// Hands one encoded output (msg_type VENC_H264_STREAM or VENC_H264_RGB_STREAM, one NAL unit with its
// start code per VencBlk) to the sender thread, which frees the blocks. 0, or -1 when it was not
// posted (NULL, or the box does not exist: the caller still owns the blocks).
int postMsgToH264SendThread(MsgBoxMsgInfo *msg);

// Switch the spectral (index) live stream, config.h264out, and the colour live stream,
// config.h264Rgbout, on or off; each then applies the stream flags to the encoder channels through
// config.H264streamControl.
void startH264Stream();
void stopH264Stream();
void startH264RgbStream();
void stopH264RgbStream();

// Transport of the live stream: UDP (0) or TCP (1) to the user server, from the next record on.
void setH264SendChannel(uint8_t channel);
uint8_t getH264SendChannel();
// Lets the TCP connection thread connect (again).
void openH264TcpConnect();
// Holds the connection thread and ends the connection. The socket is only shut down here: that wakes
// the connection thread's wait at once (a close from another thread would not), and that thread alone
// closes it, so it never waits on or sends into a number that a new socket received meanwhile.
void closeH264TcpConnect();

// Packetises one NAL unit (header byte first, no start code) into RTP packets and hands each to send;
// the frame rate is not used. The last send result, -1 for a length below 1 or a NULL unit or send.
// The time stamp advances by 90000 / (1000 / d) for d milliseconds since the previous unit, taken
// in real arithmetic (90 d, truncated): 0 for d = 0, no division by zero for gaps over a second,
// and 2700 for 30 ms where integer division would give 2727.
int h264nal2rtp_send(int framerate, uint8_t *pstStream, int nalu_len, h264SendFunc send);
// sendto the user server: its result.
int h264SendUdp(uint8_t *packet, uint16_t len);
// The 8-byte header (01 02 03 04, len + 8 little-endian) and the packet on the TCP connection: the two
// send results ORed; -1 with "h264 TCP send failed, sockfdTcp < 0" when there is no connection.
int h264SendTcp(uint8_t *packet, uint16_t len);

// Next Annex-B unit (00 00 01 or 00 00 00 01) in data[0..size): its offset, with its type and its
// length (start code included) up to the next start code in *type and *len; -1 when none is found.
int Find264Nalu(const uint8_t *data, int size, int *type, int *len);
// Copies one encoder pack into buffer (1,500,000 bytes) and checks its start code: the length, or -1
// for a pack too long ("error: memory not enough!,u32Len = %d \n") or without 00 00 00 01.
int getNaluFromStream(VENC_PACK_S *pack, uint8_t *buffer);
// Non-blocking TCP socket connecting to the user server on port: the descriptor, or -1.
int connectH264TcpServer(int port);
