// Settings of the simulated aircraft: "sim/psdk.json" (cJSON) over the defaults, read at first use.
#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "sim_internal.h"
#include "util/zel_path.h"

namespace psdksim {

namespace {

// The cached settings and whether they were loaded. The mutex serialises config() and
// forgetConfig().
struct ConfigState {
    std::mutex m;
    bool loaded = false;
    Config cfg;
};

ConfigState &C() {
    static ConfigState &c = *new ConfigState;
    return c;
}

// Reads typed settings from one JSON object. An absent key leaves the target unchanged. A key of
// the wrong type is reported on stderr and as a "settings" finding, and the target is also left
// unchanged.
class Reader {
public:
    Reader(const cJSON *obj, std::string where) : obj_(obj), where_(std::move(where)) {}

    // Takes cJSON's integer view of the number.
    void integer(const char *key, int &out) {
        if (const cJSON *v = item(key); v && check(cJSON_IsNumber(v), key, "a number")) out = v->valueint;
    }
    // Reads through integer so a wrong type is reported once. A number outside 0-255 is reported
    // and leaves out unchanged.
    void u8(const char *key, uint8_t &out) {
        int v = out;
        integer(key, v);
        if (v < 0 || v > 255)
            fault(key, "0-255");
        else
            out = static_cast<uint8_t>(v);
    }
    // Negative numbers are refused. Fractions are truncated, so 2.9 gives 2.
    void u32(const char *key, uint32_t &out) {
        if (const cJSON *v = item(key); v && check(cJSON_IsNumber(v) && v->valuedouble >= 0, key, "a count"))
            out = static_cast<uint32_t>(v->valuedouble);
    }
    void number(const char *key, double &out) {
        if (const cJSON *v = item(key); v && check(cJSON_IsNumber(v), key, "a number")) out = v->valuedouble;
    }
    void flag(const char *key, bool &out) {
        if (const cJSON *v = item(key); v && check(cJSON_IsBool(v), key, "true or false"))
            out = cJSON_IsTrue(v);
    }
    void text(const char *key, std::string &out) {
        if (const cJSON *v = item(key); v && check(cJSON_IsString(v), key, "a string")) out = v->valuestring;
    }
    // A string, or null for an absent text.
    void optionalText(const char *key, std::optional<std::string> &out) {
        const cJSON *v = item(key);
        if (!v) return;
        // An explicit null clears any default address, which is different from an absent key.
        if (cJSON_IsNull(v))
            out.reset();
        else if (check(cJSON_IsString(v), key, "a string or null"))
            out = v->valuestring;
    }
    // Returns nullptr for an absent key and for a non-object, reporting the latter, so callers
    // skip the section in both cases.
    const cJSON *object(const char *key) {
        const cJSON *v = item(key);
        return v && check(cJSON_IsObject(v), key, "an object") ? v : nullptr;
    }
    const cJSON *item(const char *key) { return cJSON_GetObjectItemCaseSensitive(obj_, key); }
    // where_ names the file and section, so a message reads like "<path> serial: \"baud\" must be
    // a count".
    void fault(const char *key, const char *want) {
        std::string msg = where_ + ": \"" + key + "\" must be " + want;
        fprintf(stderr, "psdk: %s\n", msg.c_str());
        finding("settings", msg);
    }

private:
    bool check(bool ok, const char *key, const char *want) {
        if (!ok) fault(key, want);
        return ok;
    }
    const cJSON *obj_;
    std::string where_;
};

// {"2": {"cameraType": 20, "opticalZoom": {"max": 300, "min": 100, "step": 10},
//        "hybridFocalLength": 480}, ...}: the other payloads by mount position 1-3.
void loadPayloads(const cJSON *payloads, const std::string &path, Config &cfg) {
    Reader r(payloads, path + " payloads");
    const cJSON *item = nullptr;
    // Each member's name is its mount position. Any key other than "1", "2" or "3" is reported and
    // skipped.
    cJSON_ArrayForEach(item, payloads) {
        std::string_view key = item->string;
        if (key != "1" && key != "2" && key != "3") {
            r.fault(item->string, "a mount position 1-3");
            continue;
        }
        const cJSON *one = r.object(item->string);
        if (one == nullptr) continue;
        // Maps the key to its digit, so "2" selects cfg.payloads[2].
        OtherPayload &p = cfg.payloads[static_cast<size_t>(key[0] - '0')];
        Reader o(one, path + " payloads " + item->string);
        o.integer("cameraType", p.cameraType);
        if (const cJSON *zoom = o.object("opticalZoom")) {
            Reader z(zoom, path + " payloads " + item->string + " opticalZoom");
            // Zoom fields missing from the object become 0, not the previous values.
            uint32_t v[3] = {0, 0, 0};
            z.u32("max", v[0]);
            z.u32("min", v[1]);
            z.u32("step", v[2]);
            p.opticalZoom = T_DjiCameraOpticalZoomSpec{
                static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
        }
        uint32_t focal = 0;
        // The focal length is assigned whenever the key is present.
        if (o.item("hybridFocalLength")) {
            o.u32("hybridFocalLength", focal);
            p.hybridFocalLength = static_cast<uint16_t>(focal);
        }
    }
}

}  // namespace

// Overlays the file onto cfg, which holds the defaults. With no root or no readable file, the
// defaults stand silently.
void loadConfig(Config &cfg) {
    std::string path = zelPath("/sim/psdk.json");
    if (zelRoot().empty()) return;
    std::ifstream in(path);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    cJSON *root = cJSON_Parse(text.c_str());
    // A file that does not parse, or is not an object, is reported and leaves every default in
    // place.
    if (root == nullptr || !cJSON_IsObject(root)) {
        std::string msg = path + ": not a JSON object";
        fprintf(stderr, "psdk: %s\n", msg.c_str());
        finding("settings", msg);
        cJSON_Delete(root);
        return;
    }
    Reader r(root, path);
    r.integer("aircraftType", cfg.aircraftType);
    r.integer("adapterType", cfg.adapterType);
    r.integer("mountPosition", cfg.mountPosition);
    r.integer("aircraftSeries", cfg.aircraftSeries);
    r.integer("mountPositionType", cfg.mountPositionType);
    r.u8("appLanguage", cfg.appLanguage);
    r.flag("baseInfoBeforeInit", cfg.baseInfoBeforeInit);
    if (const cJSON *serial = r.object("serial")) {
        Reader s(serial, path + " serial");
        // The mode's current value is the default, so an absent "mode" keeps it. A bad word is
        // reported and also keeps it.
        std::string mode = cfg.serialOwned ? "owned" : "external";
        s.text("mode", mode);
        if (mode == "owned" || mode == "external")
            cfg.serialOwned = mode == "owned";
        else
            s.fault("mode", "\"owned\" or \"external\"");
        s.u32("baud", cfg.serialBaud);
        s.flag("twoUarts", cfg.twoUarts);
    }
    if (const cJSON *net = r.object("network")) {
        Reader n(net, path + " network");
        n.flag("enabled", cfg.networkEnabled);
        n.optionalText("address", cfg.networkAddress);
        n.optionalText("mask", cfg.networkMask);
    }
    r.number("timeScale", cfg.timeScale);
    if (const cJSON *ls = r.object("lowSpeed")) {
        Reader l(ls, path + " lowSpeed");
        l.u32("chunkLimit", cfg.lowSpeedChunkLimit);
        l.u32("blockSize", cfg.lowSpeedBlockSize);
        l.flag("randomBlocks", cfg.lowSpeedRandomBlocks);
        l.u32("seed", cfg.lowSpeedSeed);
        l.u32("bytesPerSecond", cfg.lowSpeedBytesPerSecond);
        // An out-of-range block size is reported and replaced by 255, including a value from the
        // defaults.
        if (cfg.lowSpeedBlockSize < 1 || cfg.lowSpeedBlockSize > 4096) {
            l.fault("blockSize", "1-4096");
            cfg.lowSpeedBlockSize = 255;
        }
    }
    r.flag("refuseRepeatSubscriptions", cfg.refuseRepeatSubscriptions);
    r.flag("consoleColour", cfg.consoleColour);
    // Any word other than "full" or "summary" is reported and leaves the journal mode unchanged.
    std::string journal = cfg.fullJournal ? "full" : "summary";
    r.text("journal", journal);
    if (journal == "full" || journal == "summary")
        cfg.fullJournal = journal == "full";
    else
        r.fault("journal", "\"summary\" or \"full\"");
    r.text("flightProfile", cfg.flightProfile);
    // Rule lines are only collected here. config() parses them once loading is done.
    if (const cJSON *rules = r.item("rules")) {
        if (!cJSON_IsArray(rules)) r.fault("rules", "an array of rule lines");
        const cJSON *rule = nullptr;
        cJSON_ArrayForEach(rule, rules) {
            if (cJSON_IsString(rule))
                cfg.rules.emplace_back(rule->valuestring);
            else
                r.fault("rules", "an array of rule lines");
        }
    }
    if (const cJSON *payloads = r.object("payloads")) loadPayloads(payloads, path, cfg);
    r.flag("appPolls", cfg.appPolls);
    if (const cJSON *video = r.object("video")) {
        Reader v(video, path + " video");
        v.text("remoteAddress", cfg.videoRemoteAddress);
        uint32_t port = cfg.videoRemotePort;
        v.u32("remotePort", port);
        if (port > 65535)
            v.fault("remotePort", "0-65535");
        else
            cfg.videoRemotePort = static_cast<uint16_t>(port);
        v.u32("chunkLimit", cfg.videoChunkLimit);
        v.u32("bytesPerSecond", cfg.videoBytesPerSecond);
    }
    r.flag("widgetStrict", cfg.widgetStrict);
    if (const cJSON *xport = r.object("xport")) {
        Reader x(xport, path + " xport");
        x.u32("reportHz", cfg.xportReportHz);
        // An out-of-range rate is reported and reset to 10.
        if (cfg.xportReportHz < 1 || cfg.xportReportHz > 1000) {
            x.fault("reportHz", "1-1000");
            cfg.xportReportHz = 10;
        }
        std::string policy = cfg.xportRefuseOutOfRange ? "refuse" : "clamp";
        x.text("outOfRange", policy);
        if (policy == "clamp" || policy == "refuse")
            cfg.xportRefuseOutOfRange = policy == "refuse";
        else
            x.fault("outOfRange", "\"clamp\" or \"refuse\"");
        x.u32("ackDelayMs", cfg.xportAckDelayMs);
    }
    // Only top-level names are checked against these lists. Each unknown name is reported once,
    // and unknown keys inside sections pass silently.
    static const char *const known[] = {
        "aircraftType",      "adapterType", "mountPosition",      "aircraftSeries",
        "mountPositionType", "appLanguage", "baseInfoBeforeInit", "serial",
        "network",           "timeScale",   "lowSpeed",           "refuseRepeatSubscriptions",
        "consoleColour",     "journal",     "flightProfile",      "rules",
        "payloads"};
    static const char *const knownCamera[] = {"appPolls", "video", "xport", "widgetStrict"};
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, root) {
        bool ok = false;
        for (const char *k : known) ok = ok || std::string_view(item->string) == k;
        for (const char *k : knownCamera) ok = ok || std::string_view(item->string) == k;
        if (!ok) r.fault(item->string, "a known setting");
    }
    cJSON_Delete(root);
}

// Loads at most once until forgetConfig. The returned reference points into the shared state, and
// it is used after the lock is released.
Config &config() {
    ConfigState &c = C();
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.loaded) {
        c.loaded = true;
        c.cfg = Config{};
        loadConfig(c.cfg);
        // Each configured rule line is parsed into the failure rules. A bad line is reported and
        // skipped, and the other lines still load.
        for (const std::string &rule : c.cfg.rules) {
            std::string err = ruleLine(rule);
            if (!err.empty()) {
                fprintf(stderr, "psdk: rule \"%s\": %s\n", rule.c_str(), err.c_str());
                finding("settings", "rule \"" + rule + "\": " + err);
            }
        }
    }
    return c.cfg;
}

// The next config() starts again from the defaults and rereads the file.
void forgetConfig() {
    std::lock_guard<std::mutex> lk(C().m);
    C().loaded = false;
}

}  // namespace psdksim
