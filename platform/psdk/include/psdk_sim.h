// Control of the simulated aircraft behind the payload SDK, for tests in the same process: its
// configuration, the pilot's and the aircraft's actions, failure rules, and what it saw and sent.
// Programs run as processes are steered through the files and the control socket under
// "$ZEL_ROOT/sim/" instead (platform/psdk/README.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "psdk_api.h"

namespace psdksim {

// A payload at another mount position of the aircraft, as the payload collaboration asks about it.
struct OtherPayload {
    int cameraType = -1;  // -1: the position is empty; any other number is reported as it is
    std::optional<T_DjiCameraOpticalZoomSpec> opticalZoom;
    std::optional<uint16_t> hybridFocalLength;
};

struct Config {
    // What the aircraft reports about itself and the camera's place on it.
    int aircraftType = DJI_AIRCRAFT_TYPE_M300_RTK;
    int adapterType = DJI_SDK_ADAPTER_TYPE_XPORT;
    int mountPosition = 1;
    int aircraftSeries = 0;
    int mountPositionType = 0;
    uint8_t appLanguage = 0;
    // DjiAircraftInfo_GetBaseInfo answers before DjiCore_Init as well.
    bool baseInfoBeforeInit = false;

    // Serial link: the stand-in makes a pseudo-terminal and links "/dev/ttyS7" under the root to it
    // (owned), or the test provides the port (external).
    bool serialOwned = true;
    uint32_t serialBaud = 921600;
    bool twoUarts = false;

    // Network bring-up at DjiCore_Init: the texts go to the system verbatim; an absent text is NULL.
    bool networkEnabled = true;
    std::optional<std::string> networkAddress = "192.0.2.10";
    std::optional<std::string> networkMask = "255.255.255.0";

    // Speed of the programs' clock set at DjiCore_ApplicationStart; 0 leaves it as it is.
    double timeScale = 0;

    // Low-speed channel: the largest chunk SendData takes, the block size of deliveries to the
    // receive callback (1-4096), blocks of random sizes up to it from a seeded generator instead,
    // and an optional limit in bytes per second for both directions (0: none).
    uint32_t lowSpeedChunkLimit = 255;
    uint32_t lowSpeedBlockSize = 255;
    bool lowSpeedRandomBlocks = false;
    uint32_t lowSpeedSeed = 1;
    uint32_t lowSpeedBytesPerSecond = 0;

    // A repeated subscription of a topic is refused (228) instead of merged.
    bool refuseRepeatSubscriptions = false;

    bool consoleColour = false;
    // Every call written to the journal, the high-rate ones included.
    bool fullJournal = false;
    // Key-frame file of the flight (a path, or a name under "sim/psdk/"); empty: the built-in survey.
    std::string flightProfile;
    // Failure rules in force from the start, in the control syntax ("fail DjiCore_Init 236").
    std::vector<std::string> rules;

    // Camera and live view. The app reads the camera's getters (state at 5 Hz, the rest at 1 Hz).
    bool appPolls = true;
    // What DjiPayloadCamera_GetVideoStreamRemoteAddress answers.
    std::string videoRemoteAddress = "127.0.0.1";
    uint16_t videoRemotePort = 0;
    // Largest piece SendVideoStream takes, and the optional link rate in bytes per second that the
    // current video share of the high-speed channel applies to (0: no throughput model).
    uint32_t videoChunkLimit = 65000;
    uint32_t videoBytesPerSecond = 0;

    // XPort: attitude reports per second, an out-of-range rotation target refused (257) instead of
    // clamped, and the time each synchronous call takes to be acknowledged.
    uint32_t xportReportHz = 10;
    bool xportRefuseOutOfRange = false;
    uint32_t xportAckDelayMs = 0;

    // Other payloads by mount position 1-3 (index 0 is unused); the pilot's "payload" action
    // changes them while running.
    std::array<OtherPayload, 4> payloads{};

    // Widgets: a handler list that does not match the registered layouts is refused (227); off, the
    // mismatch is only journaled.
    bool widgetStrict = true;

    // Ground scene: with a spacing (metres), the line sensor sees the flat ground under the aircraft,
    // a checkerboard of bars of that spacing, from the flight's pose and the XPort's attitude;
    // without one, the line source keeps its own pattern.
    std::optional<double> sceneBarSpacing;
};

// The configuration in force: "sim/psdk.json" over the defaults, read at first use after load or
// reset. Change it before DjiCore_Init; the pilot-side fields can also change while running.
Config &config();

// Back to the load-time state: the stand-in's tasks stop and go to TaskDestroy, its semaphores,
// mutexes, UARTs and network go to their hooks, rules and registrations are dropped and the
// configuration is read again. Turns the clock's stepped mode off. The system's own tasks and
// globals are the test's business.
void reset();

// Simulated time in microseconds since DjiCore_ApplicationStart; 0 before it.
uint64_t simTimeUs();
bool applicationStarted();

// One action line, as in "sim/psdk/scenario.txt" without the time and on the control socket:
//   inject <hex>                      bytes arriving on the low-speed channel
//   telemetry <topic> <v>...          fixed value of a topic from now on, packed by its layout
//   telemetry raw <topic> <hex>       fixed payload of any size
//   telemetry stop|resume <topic>     deliveries off / back to the flight profile
//   heading_step <degrees>            added to the profile's heading from now on
//   language <n>                      the app's language byte
//   fail <op> <code>|delay <ms> [always|nth <n>|next <m>|window <from s> <to s>] [arg <v>]
//   clear [<op>]                      drops the rules (of one operation)
//   payload <pos> <type>|none         the camera type of another payload (mount position 1-3)
//   gimbal_rotate <mode> <pitch> <roll> <yaw> <time> [<invalid axes: p r y>]
//   gimbal_reset <mode>  gimbal_calibrate  gimbal_mode <mode>  gimbal_fine_tune <p> <r> <y>
//   gimbal_smooth <axis> <factor>  gimbal_max_speed <axis> <percent>  gimbal_extension 0|1
//   gimbal_restore                    the pilot's calls of the gimbal handlers
// "ok" or "error <text>".
std::string action(std::string_view line);

struct JournalEntry {
    uint64_t seq = 0;
    uint64_t simUs = 0;
    uint64_t hostUs = 0;
    std::string thread;
    bool outgoing = false;  // a call the stand-in made into the system
    std::string op;
    std::string args;  // JSON members, such as "topic":0,"hz":50
    uint64_t result = 0;
    std::string note;
};

// Entries written to the journal, of one operation or all; calls of the high-rate families beyond
// the first 20 with result 0 are only counted. Memory keeps the newest 50000 (at most 16 MiB); the
// journal file keeps all.
std::vector<JournalEntry> journal(std::string_view op = {});
// Calls of op, whether written or only counted.
uint64_t callCount(std::string_view op);

struct Finding {
    uint64_t simUs = 0;
    std::string check;
    std::string detail;
};
std::vector<Finding> findings();

// Messages of DjiLogger_UserLogOutput, formatted, at every level.
struct LogLine {
    int level = 0;
    std::string text;
};
std::vector<LogLine> logLines();

// Registered records (copies), empty before registration.
std::optional<T_DjiOsalHandler> registeredOsal();
std::optional<T_DjiHalUartHandler> registeredUart();
std::optional<T_DjiHalNetworkHandler> registeredNetwork();
std::optional<T_DjiSocketHandler> registeredSocket();
std::optional<T_DjiFileSystemHandler> registeredFileSystem();
std::vector<T_DjiLoggerConsole> consoles();
std::string alias();
std::string serialNumber();
std::optional<T_DjiFirmwareVersion> firmwareVersion();

// The high-speed split last set, if any.
std::optional<T_DjiDataChannelBandwidthProportionOfHighspeedChannel> bandwidthSplit();

struct Subscription {
    int topic = 0;
    int hz = 0;
    bool callback = false;
    uint64_t delivered = 0;
    uint64_t skipped = 0;  // ticks missed while a callback blocked
};
std::vector<Subscription> subscriptions();

// Low-speed channel: chunks taken by SendData and blocks delivered to the receive callback.
struct Chunk {
    uint64_t simUs = 0;
    uint64_t hostUs = 0;
    std::vector<uint8_t> bytes;
};
std::vector<Chunk> lowSpeedSent();
std::vector<Chunk> lowSpeedDelivered();
// Bytes that arrived while no receive callback was registered.
uint64_t lowSpeedDropped();
// Queues bytes as if the peer had written them.
void injectLowSpeed(std::span<const uint8_t> bytes);
// The pseudo-terminal the DLS peer opens (also linked as "sim/psdk/lowspeed_ext"); empty before
// DjiCore_ApplicationStart.
std::string lowSpeedFarEnd();

// The payload of a topic as the flight profile gives it at simulated time t (seconds), before
// overrides; empty for an unknown topic.
std::vector<uint8_t> profileValue(int topic, double t);

// Gimbal service. The handlers the payload registered (a copy), empty before registration or after
// DjiGimbal_DeInit. Tests may call them directly.
std::optional<T_DjiGimbalCommonHandler> gimbalHandlers();

// One read of the app's gimbal polls: GetAttitudeInformation at 10 Hz, GetSystemState,
// GetCalibrationState, GetRotationSpeed and GetJointAngle at 1 Hz of simulated time. The record
// of the getter named is filled; angles holds the speed or the joint angle.
struct GimbalPoll {
    uint64_t simUs = 0;
    std::string getter;
    T_DjiReturnCode result = 0;
    T_DjiGimbalAttitudeInformation attitude{};
    T_DjiGimbalSystemState systemState{};
    T_DjiGimbalCalibrationState calibration{};
    T_DjiAttitude3d angles{};
};
// The polls so far (the latest 20000), of one getter or all, oldest first.
std::vector<GimbalPoll> gimbalPolls(std::string_view getter = {});

// Payload camera, live view and XPort.
//
// Pilot actions on the camera (action lines; each calls the registered handler under the camera
// service's mutex and answers "ok", or "error handler returned <code>"):
//   shutter | stop_shoot | camera_mode <m> | shoot_mode <m> | burst_count <n> |
//   interval <count> <seconds> | record_start | record_stop | format_sd | metering_mode <m> |
//   spot_target <col> <row> | digital_zoom <f> | optical_focal <v> | zoom_start <dir> <speed> |
//   zoom_stop | tap_zoom_enable <0|1> | tap_zoom_multiplier <n> | tap_zoom_at <x> <y>
// XPort switches:
//   xport stall on|off               the attitude stops where it is / moves on
//   xport reports on|off             attitude reports to the callback
//   xport fix <pitch> <roll> <yaw>   reports carry this attitude (0.1 degree); "xport fix off"

// Which camera handler records are registered, and the stream type set (0 before any call).
struct CameraRegistration {
    bool inited = false;
    bool common = false, metering = false, digitalZoom = false, opticalZoom = false, tapZoom = false;
    int videoStreamType = 0;
};
CameraRegistration cameraRegistration();

// The app's view of the camera: for each getter it polls, the latest answer as JSON members
// ("result":0,"shootingState":1,...), and the bounded history of every poll, oldest first.
struct AppViewEntry {
    uint64_t simUs = 0;
    std::string getter;
    std::string values;
};
std::optional<std::string> appView(std::string_view getter);
std::vector<AppViewEntry> appViewHistory(std::string_view getter = {});

// Live view: every piece SendVideoStream was handed, with what it answered; the bytes it took, in
// order ("sim/psdk/liveview.h264"); access-unit delimiters seen at the end of pieces.
struct VideoPiece {
    uint64_t simUs = 0;
    uint32_t length = 0;
    uint64_t offset = 0;  // in the capture, where the piece went (or would have gone)
    uint64_t result = 0;
    uint64_t frame = 0;  // number of the frame the piece belongs to, from 1; 0 for a refused piece
};
struct LiveView {
    std::vector<VideoPiece> pieces;
    std::vector<uint8_t> bytes;
    uint64_t delimiters = 0;
};
LiveView liveView();

// XPort: the model's state now, every attitude report (also "sim/psdk/xport.csv") and every
// rotation request.
struct XPortState {
    bool inited = false;
    bool callback = false;
    double pitch = 0, roll = 0, yaw = 0;  // 0.1 degree
    int32_t targetPitch = 0;
    bool moving = false;
    T_DjiGimbalReachLimitFlag reach{};
    int mode = 0;
    bool released = false;
    float speedFactor = 0;
    T_DjiXPortLimitAngle limits[5]{};
};
XPortState xportState();

struct XPortReport {
    uint64_t simUs = 0;
    T_DjiGimbalAttitudeInformation info{};
    int32_t targetPitch = 0;
    bool moving = false;
};
std::vector<XPortReport> xportReports();

struct XPortRotation {
    uint64_t simUs = 0;
    int mode = 0;
    T_DjiGimbalRotationProperty property{};
    T_DjiAttitude3d value{};
    int32_t targetPitch = 0;  // after clamping
    uint64_t result = 0;
};
std::vector<XPortRotation> xportRotations();

// Widgets and the floating window.
//
// Pilot actions (each calls the registered handler under the widget service's mutex, once the
// application has started, and answers "ok" or "error handler returned <code>"):
//   widget <i> <v>       as the app sends it: a switch 0 or 1, a list item below the description
//                        file's count, an integer within its range; other values are refused
//                        ("error ...", journaled, no call)
//   button <i>           Set 1, then Set 0 after 100 ms of simulated time
//   widget_raw <i> <v>   any int32 to a registered widget
// The app reads every registered widget's value once a simulated second (app polls on).

// One widget of a description file ("widgets.json").
struct WidgetDesc {
    uint32_t index = 0;
    int type = 0;  // E_DjiWidgetType
    std::string name;
    uint32_t items = 0;  // lists
    int32_t min = 0, max = 0;  // integer input boxes
};

struct WidgetRegistration {
    bool inited = false;
    std::optional<std::vector<WidgetDesc>> defaultLayout;
    std::optional<std::vector<WidgetDesc>> layouts[2];  // English, Chinese
    std::vector<T_DjiWidgetHandlerListItem> handlers;   // the registered list, copied
};
WidgetRegistration widgetRegistration();

// The app's reads of the widgets: the latest value of each (app view), and every read, oldest first.
struct WidgetPoll {
    uint64_t simUs = 0;
    uint32_t index = 0;
    T_DjiReturnCode result = 0;
    int32_t value = 0;
};
std::optional<int32_t> widgetValue(uint32_t index);
std::vector<WidgetPoll> widgetPolls(std::optional<uint32_t> index = std::nullopt);

// Floating window: the texts accepted, with the app's language when each came (also
// "sim/psdk/floating_window.jsonl").
struct FloatingText {
    uint64_t simUs = 0;
    uint8_t language = 0;
    std::string text;
};
std::optional<std::string> floatingText();
std::vector<FloatingText> floatingHistory();

}  // namespace psdksim
