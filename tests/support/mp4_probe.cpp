/*
 * Runs ffprobe three times on one file to fill an Mp4Probe: stream fields as key=value lines, the
 * error text of a whole-file read, and one flag line per video packet. Separately it reads the
 * display size from the first tkhd box in the raw bytes. ok depends only on the stream and packet
 * runs and a codec name being found.
 */
#include "mp4_probe.h"

#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace zeltest {

namespace {

// Returns what follows "key=" on the first line starting with it, "" if none: "width=160" gives
// "160".
std::string valueOf(const std::string &text, const std::string &key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// Width and height of the first track header: 16.16 fixed-point numbers in its last eight bytes.
void trackSize(const std::string &path, Mp4Probe &p) {
    const std::string data = readFile(path);
    const size_t at = data.find("tkhd");
    // The box size sits in the four bytes before "tkhd", so the name must start at offset 4 or
    // later.
    if (at == std::string::npos || at < 4) return;
    const auto u32 = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 24 | static_cast<uint8_t>(data[i + 1]) << 16 |
               static_cast<uint8_t>(data[i + 2]) << 8 | static_cast<uint8_t>(data[i + 3]);
    };
    const size_t box = at - 4;
    const uint32_t size = u32(box);
    // 92 bytes is the smallest complete tkhd; the shift drops the 16-bit fraction, so 160.0 reads
    // as 160.
    if (size < 92 || box + size > data.size()) return;
    p.trackWidth = static_cast<int>(u32(box + size - 8) >> 16);
    p.trackHeight = static_cast<int>(u32(box + size - 4) >> 16);
}

}  // namespace

Mp4Probe probeMp4(const std::string &path) {
    Mp4Probe p;
    ToolResult stream =
        runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                 "stream=codec_name,profile,width,height,duration,nb_read_frames,time_base,avg_frame_rate", "-of",
                 "default=noprint_wrappers=1", path},
                true);
    // No stream is selected, so errors from any part of the file show.
    ToolResult errors = runTool({"ffprobe", "-v", "error", "-i", path});
    // Without parsers, so that the flags are the file's sync-sample marks and not read from the pictures.
    ToolResult packets = runTool({"ffprobe", "-v", "error", "-fflags", "+noparse", "-select_streams", "v:0",
                                  "-show_entries", "packet=flags", "-of", "csv=p=0", path},
                                 true);
    p.errors = errors.out;
    p.codec = valueOf(stream.out, "codec_name");
    p.profile = valueOf(stream.out, "profile");
    p.width = atoi(valueOf(stream.out, "width").c_str());
    p.height = atoi(valueOf(stream.out, "height").c_str());
    p.duration = atof(valueOf(stream.out, "duration").c_str());
    p.frames = atoi(valueOf(stream.out, "nb_read_frames").c_str());
    p.timeBase = valueOf(stream.out, "time_base");
    p.frameRate = valueOf(stream.out, "avg_frame_rate");
    trackSize(path, p);
    std::istringstream in(packets.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // The index is taken before the count rises, so key packets are numbered from 0.
        if (line[0] == 'K') p.keyPackets.push_back(p.packets);
        p.packets++;
    }
    p.ok = stream.status == 0 && packets.status == 0 && !p.codec.empty();
    return p;
}

}  // namespace zeltest
