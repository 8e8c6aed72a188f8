// MP4 files through libavformat's MP4 muxer, writing into a descriptor of our own so that every
// finished fragment can be pushed to the medium: header and fragments reach the disk as they are cut,
// and a file cut off at any point keeps what came before its last fragment.
#include "mp4v2/mp4v2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace {

// The file holds a single track, so every call that takes a track id accepts only this value.
constexpr MP4TrackId kTrackId = 1;
// Size of the buffer handed to avio_alloc_context. Once the AVIOContext exists it owns this
// buffer, and release frees it.
constexpr int kIoBufferSize = 64 * 1024;
// Samples after the last random-access point are still cut into a fragment once they span a second,
// so that a long group of pictures loses no more than that when the file is cut off.
constexpr uint32_t kFragmentSeconds = 1;

// One per handle, because the handle is this object's address. The track is set by
// MP4AddH264VideoTrack, sps and pps by keepParameterSet, and headerWritten by the first
// MP4WriteSample. Once failed is set it stays set, and every later MP4WriteSample is refused.
struct Mp4File {
    std::string path;
    int fd = -1;
    AVFormatContext *fmt = nullptr;
    AVPacket *pkt = nullptr;  // reused for every sample
    bool hasTrack = false;
    bool headerWritten = false;
    bool failed = false;
    uint32_t timeScale = 0;
    MP4Duration sampleDuration = 0;
    uint8_t profile = 0;
    uint8_t compat = 0;
    uint8_t level = 0;
    // -1 means MP4SetVideoProfileLevel was never called, and writeHeader then leaves the muxer's
    // iods choice alone.
    int iodsVideoProfile = -1;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    int64_t nextDts = 0;        // track ticks
    int64_t fragmentStart = 0;  // dts of the first sample of the pending fragment
    // True once a sample has been written since the last cut; cutFragment does nothing while it is
    // false.
    bool fragmentPending = false;
};

// No check is made: MP4_INVALID_FILE_HANDLE becomes nullptr, which every caller tests for.
Mp4File *fileOf(MP4FileHandle h) {
    return static_cast<Mp4File *>(h);
}

// Loops through short writes and EINTR until all size bytes are out, returning size as avio
// expects. A write that returns 0 is reported as EIO so the loop cannot spin forever.
int writeOut(void *opaque, uint8_t *buf, int size) {
    int fd = static_cast<Mp4File *>(opaque)->fd;
    int done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += static_cast<int>(n);
    }
    return size;
}

// AVSEEK_SIZE is answered from fstat. The AVSEEK_FORCE bit is masked off so that lseek sees a
// plain SEEK_SET, SEEK_CUR or SEEK_END.
int64_t seekOut(void *opaque, int64_t offset, int whence) {
    int fd = static_cast<Mp4File *>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t pos = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

// Pushes what the muxer has handed over down to the medium.
bool sync(Mp4File *f) {
    // avio_flush drains the buffer through writeOut, and pb->error records any failure there. Only
    // then does fdatasync push the bytes to the medium.
    avio_flush(f->fmt->pb);
    return f->fmt->pb->error == 0 && fdatasync(f->fd) == 0;
}

// The decoder configuration record of the track: 4-byte lengths, one SPS, one PPS.
std::vector<uint8_t> avcConfig(const Mp4File *f) {
    // Configuration version 1, then profile, compatibility and level. The low bits of the next two
    // bytes carry the 4-byte length size and the single SPS, above set reserved bits.
    std::vector<uint8_t> c = {1, f->profile, f->compat, f->level, 0xFC | 3, 0xE0 | 1};
    // Big-endian 16-bit length, which always fits because parameter sets arrive with uint16_t
    // lengths.
    c.push_back(static_cast<uint8_t>(f->sps.size() >> 8));
    c.push_back(static_cast<uint8_t>(f->sps.size()));
    c.insert(c.end(), f->sps.begin(), f->sps.end());
    c.push_back(1);
    c.push_back(static_cast<uint8_t>(f->pps.size() >> 8));
    c.push_back(static_cast<uint8_t>(f->pps.size()));
    c.insert(c.end(), f->pps.begin(), f->pps.end());
    return c;
}

bool writeHeader(Mp4File *f) {
    AVStream *st = f->fmt->streams[0];
    std::vector<uint8_t> config = avcConfig(f);
    // The muxer expects extradata padded with zeroed bytes. Ownership passes to codecpar, so the
    // buffer is freed with the format context.
    auto *extra = static_cast<uint8_t *>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) return false;
    memcpy(extra, config.data(), config.size());
    st->codecpar->extradata = extra;
    st->codecpar->extradata_size = static_cast<int>(config.size());

    AVDictionary *opts = nullptr;
    // An empty movie header first, then self-contained fragments cut where this layer says.
    av_dict_set(&opts, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
    // The muxer gets the track's scale for the stream. MP4WriteSample still rescales, because the
    // stream's time base is read back after the header.
    av_dict_set_int(&opts, "video_track_timescale", f->timeScale, 0);
    if (f->iodsVideoProfile >= 0) {
        av_dict_set(&opts, "skip_iods", "0", 0);
        av_dict_set_int(&opts, "iods_video_profile", f->iodsVideoProfile, 0);
    }
    int ret = avformat_write_header(f->fmt, &opts);
    av_dict_free(&opts);
    // The header reaches the disk before any sample is accepted.
    return ret >= 0 && sync(f);
}

bool cutFragment(Mp4File *f) {
    if (!f->fragmentPending) return true;
    f->fragmentPending = false;
    // With frag_custom, a null packet makes the muxer emit the pending fragment. The flag is
    // cleared first; a failure makes the caller mark the file failed.
    return av_write_frame(f->fmt, nullptr) >= 0 && sync(f);
}

// Every NAL unit of the sample lies inside it and together they fill it.
bool lengthsFill(const uint8_t *p, uint32_t n) {
    // Example: n = 9 with bytes 00 00 00 05 followed by five bytes gives len 5 and at 9, so the
    // result is true. An empty sample returns false.
    uint32_t at = 0;
    while (at < n) {
        if (n - at < 4) return false;
        uint32_t len = static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
                       static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
        at += 4;
        // Comparing against n - at avoids overflowing at + len. A zero-length NAL unit is
        // rejected.
        if (len == 0 || len > n - at) return false;
        at += len;
    }
    return n > 0;
}

AVIOContext *openIo(Mp4File *f) {
    auto *buf = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    if (buf == nullptr) return nullptr;
    // Write-only context with no read callback. If creation fails, the buffer is freed here
    // because nothing owns it yet.
    AVIOContext *pb = avio_alloc_context(buf, kIoBufferSize, 1, f, nullptr, writeOut, seekOut);
    if (pb == nullptr) av_free(buf);
    return pb;
}

// Also tears down the partly built files MP4Create gives up on. The buffer is freed through
// pb->buffer, because avio may have replaced the one openIo allocated.
void release(Mp4File *f) {
    av_packet_free(&f->pkt);
    if (f->fmt != nullptr) {
        if (f->fmt->pb != nullptr) {
            av_freep(&f->fmt->pb->buffer);
            avio_context_free(&f->fmt->pb);
        }
        avformat_free_context(f->fmt);
    }
    if (f->fd >= 0) close(f->fd);
    delete f;
}

// The track keeps the first parameter set of each kind; the header is built from those.
void keepParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *p, uint16_t len,
                      std::vector<uint8_t> Mp4File::*set) {
    Mp4File *f = fileOf(hFile);
    if (f == nullptr || !f->hasTrack || trackId != kTrackId || p == nullptr || len == 0) return;
    // Only the first set of each kind is kept. Calls before the track exists, for another track,
    // or with empty input do nothing.
    if ((f->*set).empty()) (f->*set).assign(p, p + len);
}

}  // namespace

MP4FileHandle MP4Create(const char *fileName, uint32_t) {
    if (fileName == nullptr || fileName[0] == '\0') return MP4_INVALID_FILE_HANDLE;
    auto *f = new (std::nothrow) Mp4File;
    if (f == nullptr) return MP4_INVALID_FILE_HANDLE;
    f->path = fileName;
    f->fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f->fd < 0 || avformat_alloc_output_context2(&f->fmt, nullptr, "mp4", nullptr) < 0 ||
        (f->fmt->pb = openIo(f)) == nullptr || (f->pkt = av_packet_alloc()) == nullptr) {
        // A file that was created is removed, so a failed create leaves nothing behind.
        if (f->fd >= 0) unlink(fileName);
        release(f);
        return MP4_INVALID_FILE_HANDLE;
    }
    // Marks pb as the caller's, so freeing the format context leaves it for release to free.
    f->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    return f;
}

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value) {
    // Only validates its arguments; the movie scale is not stored.
    return hFile != MP4_INVALID_FILE_HANDLE && value != 0;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne) {
    Mp4File *f = fileOf(hFile);
    // AVRational holds ints, so scales and durations must fit in int32.
    if (f == nullptr || f->hasTrack || timeScale == 0 || timeScale > INT32_MAX || sampleDuration == 0 ||
        sampleDuration > INT32_MAX || width == 0 || height == 0 || sampleLenFieldSizeMinusOne != 3)
        return MP4_INVALID_TRACK_ID;
    AVStream *st = avformat_new_stream(f->fmt, nullptr);
    if (st == nullptr) return MP4_INVALID_TRACK_ID;
    st->time_base = AVRational{1, static_cast<int>(timeScale)};
    // Example: 90000 / 3000 gives 30 frames per second.
    st->avg_frame_rate = AVRational{static_cast<int>(timeScale), static_cast<int>(sampleDuration)};
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = width;
    st->codecpar->height = height;
    f->hasTrack = true;
    f->timeScale = timeScale;
    f->sampleDuration = sampleDuration;
    f->profile = AVCProfileIndication;
    f->compat = profile_compat;
    f->level = AVCLevelIndication;
    return kTrackId;
}

void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value) {
    Mp4File *f = fileOf(hFile);
    // Ignored once the header is out, because the iods is part of the header.
    if (f != nullptr && !f->headerWritten) f->iodsVideoProfile = value;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen) {
    keepParameterSet(hFile, trackId, pSequence, sequenceLen, &Mp4File::sps);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen) {
    keepParameterSet(hFile, trackId, pPict, pictLen, &Mp4File::pps);
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
    Mp4File *f = fileOf(hFile);
    // pkt->size is an int. A failed file takes nothing more.
    if (f == nullptr || f->failed || !f->hasTrack || trackId != kTrackId || pBytes == nullptr ||
        numBytes > INT32_MAX || !lengthsFill(pBytes, numBytes) || f->sps.empty() || f->pps.empty())
        return false;
    MP4Duration dur = duration == MP4_INVALID_DURATION ? f->sampleDuration : duration;
    if (dur > INT32_MAX || renderingOffset > INT32_MAX) return false;
    // The header waits for the first sample, because it needs both parameter sets in the
    // extradata.
    if (!f->headerWritten) {
        if (!writeHeader(f)) {
            f->failed = true;
            return false;
        }
        f->headerWritten = true;
    }
    // Example with scale 90000 and duration 3000: a fragment started at dts 0 is cut before the
    // sample at dts 90000, even if that sample is not a sync sample. A sync sample always cuts, so
    // that it opens a new fragment.
    if (f->fragmentPending &&
        (isSyncSample || f->nextDts - f->fragmentStart >= int64_t{f->timeScale} * kFragmentSeconds) &&
        !cutFragment(f)) {
        f->failed = true;
        return false;
    }
    AVStream *st = f->fmt->streams[0];
    const AVRational track{1, static_cast<int>(f->timeScale)};
    // Not reference-counted: the muxer copies the bytes it keeps.
    AVPacket *pkt = f->pkt;
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t *>(pBytes);
    pkt->size = static_cast<int>(numBytes);
    pkt->stream_index = 0;
    // Converts track ticks to the stream time base.
    pkt->dts = av_rescale_q(f->nextDts, track, st->time_base);
    // The presentation time is the decode time plus the rendering offset.
    pkt->pts = av_rescale_q(f->nextDts + static_cast<int64_t>(renderingOffset), track, st->time_base);
    pkt->duration = av_rescale_q(static_cast<int64_t>(dur), track, st->time_base);
    pkt->flags = isSyncSample ? AV_PKT_FLAG_KEY : 0;
    int ret = av_write_frame(f->fmt, pkt);
    // Clears the caller's bytes from the packet, so the next av_packet_unref does not try to free
    // them.
    pkt->data = nullptr;
    pkt->size = 0;
    if (ret < 0) {
        f->failed = true;
        return false;
    }
    if (!f->fragmentPending) {
        f->fragmentPending = true;
        // The pending fragment's age is measured from its first sample.
        f->fragmentStart = f->nextDts;
    }
    f->nextDts += static_cast<int64_t>(dur);
    return true;
}

void MP4Close(MP4FileHandle hFile, uint32_t) {
    Mp4File *f = fileOf(hFile);
    if (f == nullptr) return;
    // The trailer is written only for a file that has not failed, and the sync result is ignored.
    // A file whose header was never written is removed.
    if (f->headerWritten) {
        if (!f->failed) {
            av_write_trailer(f->fmt);
            sync(f);
        }
    } else {
        unlink(f->path.c_str());
    }
    release(f);
}
