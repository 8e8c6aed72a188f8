// FLV writer: the file header, the onMetaData script tag, the AVC sequence header made from the
// stream's SPS and PPS, and one video tag per picture, written to a file or handed to a callback.
#include "VencH264/flv_writer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VencH264/h264_send.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// Exactly one sink is used: put prefers the file and falls back to send with ctx. sps and pps hold
// the latest parameter sets without their start codes, and unit holds the access unit being
// gathered.
struct FLV_Writer {
    FILE *file = nullptr;
    FLV_SendFunc send = nullptr;
    void *ctx = nullptr;
    std::vector<uint8_t> sps, pps;
    // The access unit being gathered, each unit behind its 4-byte length: an SEI or delimiter handed
    // in before its picture waits here, since a reader takes every video tag for a whole picture.
    std::vector<uint8_t> unit;
    // Set once the AVC sequence header has gone out. Only a new writer clears it (sendFlvHeader
    // rebuilds callbackWriter), so an SPS that changes later is never sent again.
    bool avcHeaderDone = false;
    bool aacHeaderDone = false;
};

namespace {

// FLV tag types: audio, video and script data.
constexpr uint8_t kTagAudio = 8, kTagVideo = 9, kTagScript = 18;
constexpr char kFlvPath[] = "/opt/zel/app/1.flv";

// The writer of initFlvFile. flvStartMs is the clock reading its tag times count from.
FLV_Writer *flvFile = nullptr;
uint64_t flvStartMs = 0;
// The one writer behind sendFlvHeader and sendFlvData, so their state (parameter sets, header
// flag, gathered units) belongs to a single callback stream at a time.
FLV_Writer callbackWriter;

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, most significant first. For example, be(b, 0x0102, 3) appends 00
// 01 02.
void be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A short fwrite gives -1, and so does a writer with neither a file nor send. Otherwise send's own
// result is passed through.
int put(FLV_Writer *w, const Bytes &b) {
    if (w->file != nullptr) return fwrite(b.data(), 1, b.size(), w->file) == b.size() ? 0 : -1;
    return w->send != nullptr ? w->send(b.data(), static_cast<uint32_t>(b.size()), w->ctx) : -1;
}

// One tag with its PreviousTagSize.
int tag(FLV_Writer *w, uint8_t type, uint32_t ms, const Bytes &body) {
    Bytes b;
    b.push_back(type);
    be(b, body.size(), 3);
    // FLV splits the time into a low 24 bits and then an extended byte with bits 24 to 31. For
    // example, ms 0x01020304 is written as 02 03 04 and then 01.
    be(b, ms & 0xFFFFFF, 3);
    b.push_back(static_cast<uint8_t>(ms >> 24));
    be(b, 0, 3);
    b.insert(b.end(), body.begin(), body.end());
    // PreviousTagSize counts the 11-byte tag header plus the body, so a 100-byte body gives 111.
    be(b, 11 + body.size(), 4);
    return put(w, b);
}

// Length and bytes only; any AMF type marker is written by the caller.
void amfString(Bytes &b, const std::string &s) {
    be(b, s.size(), 2);
    b.insert(b.end(), s.begin(), s.end());
}

// An ECMA array entry: the key without a marker, number marker 0, then the double's bits
// big-endian.
void amfNumber(Bytes &b, const std::string &key, double v) {
    amfString(b, key);
    b.push_back(0);
    uint64_t bits;
    memcpy(&bits, &v, 8);
    be(b, bits, 8);
}

int header(FLV_Writer *w, const T_FLVConfig &c) {
    // Signature, version 1, flags (4 audio, 1 video), header size 9, then a PreviousTagSize of 0
    // ahead of the first tag.
    Bytes h = {'F', 'L', 'V', 1, static_cast<uint8_t>((c.hasAudio ? 4 : 0) | (c.hasVideo ? 1 : 0)), 0, 0, 0, 9, 0, 0, 0, 0};
    if (put(w, h) != 0) return -1;
    Bytes meta = {2};
    amfString(meta, "onMetaData");
    meta.push_back(8);  // ECMA array
    // Must match the number of entries written below: 4 for video and 3 for audio.
    const int count = (c.hasVideo ? 4 : 0) + (c.hasAudio ? 3 : 0);
    be(meta, static_cast<uint32_t>(count), 4);
    if (c.hasVideo) {
        amfNumber(meta, "width", c.width);
        amfNumber(meta, "height", c.height);
        amfNumber(meta, "framerate", c.frameRate);
        // 7 is the FLV codec id of AVC, and 10 below is that of AAC.
        amfNumber(meta, "videocodecid", 7);
    }
    if (c.hasAudio) {
        amfNumber(meta, "audiosamplerate", c.audioSampleRate);
        amfNumber(meta, "stereo", c.audioChannels > 1 ? 1 : 0);
        amfNumber(meta, "audiocodecid", 10);
    }
    be(meta, 9, 3);  // object end
    return tag(w, kTagScript, 0, meta);
}

int avcSequenceHeader(FLV_Writer *w, uint32_t ms) {
    // Key frame with AVC (0x17), packet type 0, composition time 0. Then the decoder record:
    // version 1, with profile, compatibility and level taken from SPS bytes 1 to 3 after its NAL
    // header byte. 0xFF means 4-byte unit lengths and 0xE1 means one SPS. This is why write264
    // keeps only an SPS of at least 4 bytes.
    Bytes b = {0x17, 0, 0, 0, 0, 1, w->sps[1], w->sps[2], w->sps[3], 0xFF, 0xE1};
    be(b, w->sps.size(), 2);
    b.insert(b.end(), w->sps.begin(), w->sps.end());
    b.push_back(1);
    be(b, w->pps.size(), 2);
    b.insert(b.end(), w->pps.begin(), w->pps.end());
    return tag(w, kTagVideo, ms, b);
}

int write264(FLV_Writer *w, const uint8_t *data, int size, uint32_t ms) {
    if (w == nullptr || data == nullptr || size < 4) return -1;
    int offset = 0, found = 0;
    bool picture = false, idr = false;
    while (offset < size) {
        int type = 0, len = 0;
        const int at = Find264Nalu(data + offset, size - offset, &type, &len);
        if (at < 0) break;
        const uint8_t *unit = data + offset + at;
        // Find264Nalu returns the unit's offset at its start code, so a third byte of 1 means a
        // 3-byte code.
        const int sc = unit[2] == 1 ? 3 : 4;
        const uint8_t *body = unit + sc;
        const int bodyLen = len - sc;
        // len runs from the start code to the next start code, so this lands on the next one.
        offset += at + len;
        ++found;
        if (type == 7) {
            if (bodyLen >= 4) w->sps.assign(body, body + bodyLen);
            continue;
        }
        if (type == 8) {
            w->pps.assign(body, body + bodyLen);
            continue;
        }
        // Anything gathered earlier, including SEI from previous calls, is dropped here.
        if (type == 9) w->unit.clear();  // a delimiter starts the next access unit
        // Each unit goes in behind its big-endian length, matching the 4-byte length size declared
        // in the sequence header.
        be(w->unit, static_cast<uint32_t>(bodyLen), 4);
        w->unit.insert(w->unit.end(), body, body + bodyLen);
        // Types 1 to 5 are slices; a type 5 (IDR) slice makes the tag a key frame.
        if (type >= 1 && type <= 5) {
            picture = true;
            idr = idr || type == 5;
        }
    }
    if (found == 0) return -1;
    // Units without a slice stay in w->unit for the call that brings the picture.
    if (!picture) return 0;
    Bytes units;
    // Emptying w->unit here means the units are gone even when the sequence header cannot be
    // written just below.
    units.swap(w->unit);
    if (!w->avcHeaderDone) {
        if (w->sps.empty() || w->pps.empty()) return -1;
        if (avcSequenceHeader(w, ms) != 0) return -1;
        w->avcHeaderDone = true;
    }
    // 0x17 for a key frame or 0x27 for an inter frame, packet type 1 (units), composition time 0.
    Bytes b = {static_cast<uint8_t>(idr ? 0x17 : 0x27), 1, 0, 0, 0};
    b.insert(b.end(), units.begin(), units.end());
    return tag(w, kTagVideo, ms, b);
}

}  // namespace

FLV_Writer *FLV_CreateFile(const char *fileName, T_FLVConfig config) {
    if (fileName == nullptr) return nullptr;
    auto *w = new FLV_Writer;
    w->file = fopen(zelPath(fileName).c_str(), "wb");
    // FLV_CloseFile also frees a writer whose fopen failed.
    if (w->file == nullptr || header(w, config) != 0) {
        FLV_CloseFile(w);
        return nullptr;
    }
    return w;
}

int FLV_Write264(FLV_Writer *writer, const uint8_t *data, int size, uint32_t ms) {
    return write264(writer, data, size, ms);
}

int FLV_WriteAAC(FLV_Writer *writer, const uint8_t *data, int size, uint32_t ms, const uint8_t *asc) {
    if (writer == nullptr || data == nullptr || size < 1) return -1;
    if (!writer->aacHeaderDone && asc != nullptr) {
        // 0xAF is the sound-format byte FLV uses for AAC, and packet type 0 carries the two config
        // bytes. A first call without asc leaves aacHeaderDone false, so a later call with asc
        // still sends it.
        if (tag(writer, kTagAudio, ms, Bytes{0xAF, 0, asc[0], asc[1]}) != 0) return -1;
        writer->aacHeaderDone = true;
    }
    Bytes b = {0xAF, 1};
    b.insert(b.end(), data, data + size);
    return tag(writer, kTagAudio, ms, b);
}

void FLV_CloseFile(FLV_Writer *writer) {
    if (writer == nullptr) return;
    if (writer->file != nullptr) fclose(writer->file);
    delete writer;
}

int initFlvFile() {
    closeFlvFile();
    // Video only, 1920 by 1080 at 30 frames a second, no audio.
    flvFile = FLV_CreateFile(kFlvPath, T_FLVConfig{1, 0, 1920, 1080, 30, 0, 0});
    // Taken after the header is written; each picture's time is measured from here.
    flvStartMs = zelClockMs();
    return flvFile != nullptr ? 0 : -1;
}

int writeH264ToFlvFile(const uint8_t *data, int size) {
    // With no open file, flvFile is NULL and write264 returns -1.
    return write264(flvFile, data, size, static_cast<uint32_t>(zelClockMs() - flvStartMs));
}

void closeFlvFile() {
    FLV_CloseFile(flvFile);
    flvFile = nullptr;
}

int sendFlvHeader(FLV_SendFunc send, void *ctx, T_FLVConfig config) {
    if (send == nullptr) return -1;
    // Starts the callback stream afresh, so the parameter sets must come again before the first
    // picture.
    callbackWriter = FLV_Writer{};
    callbackWriter.send = send;
    callbackWriter.ctx = ctx;
    return header(&callbackWriter, config);
}

int sendFlvData(FLV_SendFunc send, void *ctx, const uint8_t *data, int size, uint32_t ms) {
    if (send == nullptr) return -1;
    // The sink can differ per call; the gathered units and parameter sets persist from earlier
    // calls.
    callbackWriter.send = send;
    callbackWriter.ctx = ctx;
    return write264(&callbackWriter, data, size, ms);
}
