// What ffprobe reads from an MP4 file's video stream: the independent reader of the recorders' files.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

struct Mp4Probe {
    bool ok = false;      // ffprobe ran, exited 0 and found a video stream
    std::string errors;   // what it reported on standard error
    std::string codec;    // "h264"
    std::string profile;  // "Constrained Baseline", ...
    int width = 0;
    int height = 0;
    double duration = 0;          // seconds, from the stream
    int frames = 0;               // pictures decoded
    std::vector<int> keyPackets;  // indices of the packets marked as sync samples
    int packets = 0;
    std::string timeBase;   // "1/90000"
    std::string frameRate;  // average frame rate, "30/1"
    // The track header's display size (tkhd), which a recorder declares whatever its stream's size.
    int trackWidth = 0;
    int trackHeight = 0;
};

// Runs ffprobe (from Debian's ffmpeg) on the file; ok stays false when the file has no readable video.
Mp4Probe probeMp4(const std::string &path);

}  // namespace zeltest
