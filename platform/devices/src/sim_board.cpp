// The simulated board: power-on from the settings file, the registry of nodes, and the profiles.
#include "sim_board.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include "line_content.h"
#include "sim_control.h"
#include "sim_failures.h"
#include "sim_i2c.h"
#include "sim_journal.h"
#include "sim_line_fpga.h"
#include "sim_tk820.h"
#include "sim_v4l2_line.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

namespace zeldev {

namespace {

// Guards theBoard and requestedProfile. board() holds it across power-on, so threads that race on
// the first call still build only one board.
std::mutex boardMutex;
// Null until the first board() call. resetBoard moves it out, so the next board() powers on again
// and re-reads the settings file.
std::unique_ptr<Board> theBoard;
// Set by setProfile and never cleared by resetBoard. It only takes effect at the next power-on,
// where it outranks both the file and the program name.
std::optional<Profile> requestedProfile;

// Used for the power-on journal entry; any value other than the two board profiles reads "none".
const char *profileName(Profile p) {
    switch (p) {
        case Profile::Tk820: return "tk820";
        case Profile::Vex2207: return "vex2207";
        default: return "none";
    }
}

// Accepts either all-lower or all-upper spelling of the two boards, but "none" only in lower case.
// Anything else gives nullopt, which readSettings reports as an unknown profile.
std::optional<Profile> parseProfile(std::string_view s) {
    if (s == "tk820" || s == "TK820") return Profile::Tk820;
    if (s == "vex2207" || s == "VEX2207") return Profile::Vex2207;
    if (s == "none") return Profile::None;
    return std::nullopt;
}

// What sim/devices.json sets over the defaults.
struct FileSettings {
    // Left empty when the file has no string "profile"; powerOn then falls back to the program
    // name.
    std::optional<Profile> profile;
    I2cSettings i2c;
    FpgaSettings fpga;
    V4l2Settings v4l2;
    // The parsed "fail" entries, added after failReset at power-on.
    std::vector<FailSpec> fails;
};

// Sets *out from a number that fits its type; a value out of range or of another kind is noted in
// bad and changes nothing.
template <typename T>
void number(const cJSON *obj, const char *key, T *out, std::string *bad) {
    // The range check is done in double. For a uint8_t field, 300 is noted as "bad <key>" and 2.7
    // is stored as 2. A missing key keeps the default. Several bad keys accumulate as "bad a, bad
    // b".
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (v == nullptr) return;
    if (!cJSON_IsNumber(v) || v->valuedouble < static_cast<double>(std::numeric_limits<T>::lowest()) ||
        v->valuedouble > static_cast<double>(std::numeric_limits<T>::max())) {
        *bad += std::string(bad->empty() ? "" : ", ") + "bad " + key;
        return;
    }
    *out = static_cast<T>(v->valuedouble);
}

// A missing key, or a value that is not a JSON boolean (the string "true", for instance), changes
// nothing and is not reported.
void flag(const cJSON *obj, const char *key, bool *out) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v);
}

// Reads the settings file; a missing file gives the defaults. False with a message for a file
// that cannot be used.
bool readSettings(const std::string &root, FileSettings *s, std::string *err) {
    std::ifstream in(root + "/sim/devices.json");
    // A file that cannot be opened is not an error: *s keeps every default.
    if (!in) return true;
    std::stringstream text;
    text << in.rdbuf();
    cJSON *json = cJSON_Parse(text.str().c_str());
    if (json == nullptr || !cJSON_IsObject(json)) {
        cJSON_Delete(json);
        *err = "not a JSON object";
        return false;
    }
    // Profile, mode and fail errors overwrite *err, so only the last of them survives.
    // Out-of-range numbers collect in bad and are appended at the end. Parsing continues past
    // every error, so valid keys still land in *s.
    bool ok = true;
    std::string bad;
    if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(json, "profile"); cJSON_IsString(p)) {
        s->profile = parseProfile(p->valuestring);
        if (!s->profile) {
            *err = std::string("unknown profile ") + p->valuestring;
            ok = false;
        }
    }
    if (const cJSON *i2c = cJSON_GetObjectItemCaseSensitive(json, "i2c")) {
        number(i2c, "clockHz", &s->i2c.clockHz, &bad);
        flag(i2c, "journalReads", &s->i2c.journalReads);
    }
    if (const cJSON *f = cJSON_GetObjectItemCaseSensitive(json, "fpga")) {
        number(f, "autoExposureMs", &s->fpga.autoExposureMs, &bad);
        number(f, "autoGain", &s->fpga.autoGain, &bad);
        number(f, "temperatureRaw", &s->fpga.temperatureRaw, &bad);
        // Degrees scaled by 128 and stored as a 16-bit two's-complement value: 25.5 gives 3264 and
        // -1 gives 0xFF80. The bound of 256 keeps the product inside int16. Read after
        // temperatureRaw, so it wins when both are given. A bad value here is skipped without a
        // note.
        if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(f, "temperature");
            cJSON_IsNumber(t) && std::fabs(t->valuedouble) < 256)
            s->fpga.temperatureRaw = static_cast<uint16_t>(static_cast<int16_t>(std::lround(t->valuedouble * 128)));
        number(f, "status", &s->fpga.status, &bad);
        number(f, "version", &s->fpga.version, &bad);
        number(f, "outPoint", &s->fpga.outPoint, &bad);
        number(f, "preOutPoint", &s->fpga.preOutPoint, &bad);
        flag(f, "resetRestoresDefaults", &s->fpga.resetRestoresDefaults);
        number(f, "minStandbyPulseUs", &s->fpga.minStandbyPulseUs, &bad);
        const cJSON *e = cJSON_GetObjectItemCaseSensitive(f, "eeprom");
        // Only the first 16 elements are read and the rest are ignored. A byte outside 0..255
        // leaves that slot unchanged and adds one "bad eeprom byte" note per bad byte.
        for (int i = 0; cJSON_IsArray(e) && i < cJSON_GetArraySize(e) && i < 16; ++i) {
            const cJSON *b = cJSON_GetArrayItem(e, i);
            if (cJSON_IsNumber(b) && b->valuedouble >= 0 && b->valuedouble <= 255)
                s->fpga.eeprom[i] = static_cast<uint8_t>(b->valuedouble);
            else
                bad += std::string(bad.empty() ? "" : ", ") + "bad eeprom byte";
        }
    }
    if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(json, "v4l2")) {
        // Only the strings "step" and "paced" are accepted; a non-string mode is ignored.
        if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(v, "mode"); cJSON_IsString(m)) {
            if (strcmp(m->valuestring, "step") == 0)
                s->v4l2.mode = LineMode::Step;
            else if (strcmp(m->valuestring, "paced") == 0)
                s->v4l2.mode = LineMode::Paced;
            else {
                *err = std::string("unknown v4l2 mode ") + m->valuestring;
                ok = false;
            }
        }
        number(v, "grantLimit", &s->v4l2.grantLimit, &bad);
        flag(v, "multiPlanar", &s->v4l2.multiPlanar);
        flag(v, "streaming", &s->v4l2.streaming);
        flag(v, "idleWait", &s->v4l2.idleWait);
        number(v, "stepTimeoutMs", &s->v4l2.stepTimeoutMs, &bad);
    }
    const cJSON *fails = cJSON_GetObjectItemCaseSensitive(json, "fail");
    // Each entry must be a string in the grammar of the control command "fail", without the word
    // itself. A bad entry is reported by its index and skipped; the good ones are kept.
    for (int i = 0; cJSON_IsArray(fails) && i < cJSON_GetArraySize(fails); ++i) {
        const cJSON *f = cJSON_GetArrayItem(fails, i);
        FailSpec spec;
        std::string why;
        if (!cJSON_IsString(f) || !parseFail(f->valuestring, &spec, &why)) {
            *err = "fail entry " + std::to_string(i) + ": " + (why.empty() ? "not a string" : why);
            ok = false;
            continue;
        }
        s->fails.push_back(spec);
    }
    cJSON_Delete(json);
    // Range notes go after any earlier message, separated by "; ".
    if (!bad.empty()) {
        *err += (err->empty() ? "" : "; ") + bad;
        ok = false;
    }
    return ok;
}

// Matches the program name exactly in upper case; a null or any other name gives no profile.
Profile programProfile() {
    const char *name = zelSettings().programName;
    if (name != nullptr && strcmp(name, "VEX2207") == 0) return Profile::Vex2207;
    if (name != nullptr && strcmp(name, "TK820") == 0) return Profile::Tk820;
    return Profile::None;
}

// Caller holds boardMutex.
void powerOn() {
    std::string root(zelRoot());
    FileSettings fs;
    std::string err;
    // An empty root skips the settings file, and below it skips the control socket. A board is
    // still built and the journal is still opened with that root.
    if (!root.empty() && !readSettings(root, &fs, &err))
        fprintf(stderr, "devices: %s/sim/devices.json: %s\n", root.c_str(), err.c_str());
    // Precedence is setProfile, then the file, then the program name. With the file saying "tk820"
    // and the program VEX2207, the board is TK820.
    Profile p = requestedProfile ? *requestedProfile : fs.profile ? *fs.profile : programProfile();
    i2cSettingsInit(fs.i2c);
    fpgaSettingsInit(fs.fpga);
    v4l2SettingsInit(fs.v4l2);
    // Failures left from an earlier board are dropped before the file's list is added.
    failReset();
    for (const FailSpec &f : fs.fails) failAdd(f);
    // The journal is opened before the power-on record is committed.
    journalOpenFile(root);
    theBoard = std::make_unique<Board>(p, root);
    Jrec("board", "power-on").str("profile", profileName(p)).str("root", root).commit();
    // This runs with boardMutex held. A command arriving on the socket that calls board() waits
    // until power-on returns and then finds theBoard set.
    if (!root.empty()) controlStart(root);
}

}  // namespace

// Profile::None builds neither board's devices; addForeignNodes runs for every profile.
Board::Board(Profile p, std::string root) : profile_(p), root_(std::move(root)) {
    if (p == Profile::Vex2207) buildVex2207();
    if (p == Profile::Tk820) {
        tk820_ = std::make_unique<Tk820Devices>();
        buildTk820(*this, tk820_.get());
    }
    addForeignNodes(*this);
}

Board::~Board() {
    if (lineNode_) lineNode_->shutdown();
    if (tk820_ && tk820_->gpio) tk820_->gpio->shutdown();
}

// One FPGA object is reached both over its I2C bus at the fixed address and through the V4L2 node.
void Board::buildVex2207() {
    lineFpga_ = std::make_shared<LineFpga>();
    addI2cBus(LineFpga::kBus)->attach(LineFpga::kAddress, lineFpga_);
    lineNode_ = std::make_shared<V4l2LineNode>(lineFpga_);
    addNode("/dev/video0", lineNode_);
}

// Registering a path again replaces the earlier node. The lock is needed because nodes are
// registered while the program runs.
void Board::addNode(const std::string &boardPath, std::shared_ptr<Node> node) {
    std::lock_guard<std::mutex> lk(nodesMutex_);
    nodes_[boardPath] = std::move(node);
}

// With root "/tmp/r", "/tmp/r/dev/video0" is looked up as "/dev/video0", while "/tmp/rx/dev" and
// "/tmp/r" itself are left as they are. The std::less<> comparator lets a string_view be looked up
// without building a string.
std::shared_ptr<Node> Board::find(std::string_view path) const {
    if (!root_.empty() && path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
        path[root_.size()] == '/')
        path.remove_prefix(root_.size());
    std::lock_guard<std::mutex> lk(nodesMutex_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

// A second bus with the same number replaces the first in buses_ and at its node path.
std::shared_ptr<I2cBus> Board::addI2cBus(int n) {
    auto bus = std::make_shared<I2cBus>(n);
    buses_[n] = bus;
    addNode("/dev/i2c-" + std::to_string(n), bus);
    return bus;
}

// Null for a bus number that was never added.
std::shared_ptr<I2cBus> Board::bus(int n) const {
    auto it = buses_.find(n);
    return it == buses_.end() ? nullptr : it->second;
}

// Powers on lazily. The reference stays valid until resetBoard.
Board &board() {
    std::lock_guard<std::mutex> lk(boardMutex);
    if (!theBoard) powerOn();
    return *theBoard;
}

void setProfile(Profile p) {
    std::lock_guard<std::mutex> lk(boardMutex);
    requestedProfile = p;
}

Profile profile() { return board().profile(); }

// Order matters: the socket is stopped first, the board is taken out under the lock, and then the
// journal, the failures and the content hook are reset.
void resetBoard() {
    // The control thread may be inside a command that uses the board: end it first.
    controlStop();
    std::unique_ptr<Board> old;
    {
        std::lock_guard<std::mutex> lk(boardMutex);
        old = std::move(theBoard);
    }
    // The board is destroyed after the lock is released. Its shutdowns run without boardMutex, and
    // a board() call made meanwhile powers on a new board instead of waiting.
    old.reset();
    journalReset();
    failReset();
    setLineContent(nullptr);
}

// Threads created while this is alive inherit the blocked mask, so SIGIO is delivered to other
// threads. The destructor restores exactly the mask saved here.
SigioBlocked::SigioBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SigioBlocked::~SigioBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace zeldev
