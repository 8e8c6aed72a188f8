/* The payload SDK as the payload layer calls it: record types, constants, callback types and the
 * operations, in C. On the host our simulated aircraft (platform/psdk) implements them. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Basic types. */

/* An unsigned 64-bit code; long long, as the payload layer prints codes with "%llX" and "%lld". */
typedef unsigned long long T_DjiReturnCode;
/* The packed topic records below rely on dji_f32_t being 4 bytes and dji_f64_t being 8. The
   static_asserts at the end check this under C++: for example, four floats give a quaternion of 16
   bytes. */
typedef float dji_f32_t;
typedef double dji_f64_t;

/* Codes are plain 64-bit numbers compared by value. Of the codes defined here, only DJI_RC_SUCCESS
   is zero, so a result can be tested with == DJI_RC_SUCCESS. */
#define DJI_RC_SUCCESS 0ULL
#define DJI_RC_NONSUPPORT 224ULL
#define DJI_RC_MEMORY_ALLOC_FAILED 226ULL
#define DJI_RC_INVALID_PARAMETER 227ULL
#define DJI_RC_NONSUPPORT_IN_CURRENT_STATE 228ULL
#define DJI_RC_SYSTEM_ERROR 236ULL
#define DJI_RC_UNKNOWN 255ULL
#define DJI_RC_OUT_OF_RANGE 257ULL
#define DJI_RC_BUSY 258ULL

/* Every handle is a bare void pointer. Any pointer a hook produces therefore converts to any
   handle type without a cast. The separate typedef names mark which hook family a handle belongs
   to, but the compiler does not tell them apart. */
typedef void *T_DjiTaskHandle;
typedef void *T_DjiMutexHandle;
typedef void *T_DjiSemaHandle;
typedef void *T_DjiUartHandle;
typedef void *T_DjiNetworkHandle;
typedef void *T_DjiUsbBulkHandle;
typedef void *T_DjiFileHandle;
typedef void *T_DjiDirHandle;
typedef void *T_DjiSocketHandle;
/* Task functions have the pthread start-routine shape, taking one void * and returning void *, so
   a pthread-based TaskCreate hook can hand taskFunc and arg to pthread_create directly. */
typedef void *(*T_DjiTaskFunc)(void *arg);

/* Hook records: filled by the payload layer, copied by the SDK. */

typedef struct {
    /* The created task comes back through the task out-parameter as an opaque T_DjiTaskHandle, the
       same type TaskDestroy takes. */
    T_DjiReturnCode (*TaskCreate)(const char *name, T_DjiTaskFunc taskFunc, uint32_t stackSize, void *arg,
                                  T_DjiTaskHandle *task);
    T_DjiReturnCode (*TaskDestroy)(T_DjiTaskHandle task);
    T_DjiReturnCode (*TaskSleepMs)(uint32_t timeMs);
    T_DjiReturnCode (*MutexCreate)(T_DjiMutexHandle *mutex);
    T_DjiReturnCode (*MutexDestroy)(T_DjiMutexHandle mutex);
    T_DjiReturnCode (*MutexLock)(T_DjiMutexHandle mutex);
    T_DjiReturnCode (*MutexUnlock)(T_DjiMutexHandle mutex);
    /* A semaphore starts at initValue. SemaphoreTimedWait bounds its wait in milliseconds, while
       SemaphoreWait has no time argument at all. */
    T_DjiReturnCode (*SemaphoreCreate)(uint32_t initValue, T_DjiSemaHandle *semaphore);
    T_DjiReturnCode (*SemaphoreDestroy)(T_DjiSemaHandle semaphore);
    T_DjiReturnCode (*SemaphoreWait)(T_DjiSemaHandle semaphore);
    T_DjiReturnCode (*SemaphoreTimedWait)(T_DjiSemaHandle semaphore, uint32_t waitTimeMs);
    T_DjiReturnCode (*SemaphorePost)(T_DjiSemaHandle semaphore);
    /* GetTimeMs reports a 32-bit millisecond count, which wraps after 2^32 ms, about 49.7 days.
       Intervals should be taken as unsigned differences, or from GetTimeUs, whose 64 bits do not
       wrap in practice. */
    T_DjiReturnCode (*GetTimeMs)(uint32_t *ms);
    T_DjiReturnCode (*GetTimeUs)(uint64_t *us);
    /* The random number is 16 bits wide, so every value falls in 0-65535. */
    T_DjiReturnCode (*GetRandomNum)(uint16_t *randomNum);
    /* The size is a uint32_t, so one allocation asks for at most 4294967295 bytes. Each pointer
       from Malloc is paired with Free of the same table. */
    void *(*Malloc)(uint32_t size);
    void (*Free)(void *ptr);
} T_DjiOsalHandler;

/* A port is chosen by number only at UartInit and UartGetStatus. Reads, writes and DeInit take the
   handle that UartInit returned. */
typedef enum {
    DJI_HAL_UART_NUM_0 = 0,
    DJI_HAL_UART_NUM_1 = 1,
} E_DjiHalUartNum;

/* isConnect is the only status this record carries. */
typedef struct {
    bool isConnect;
} T_DjiUartStatus;

typedef struct {
    T_DjiReturnCode (*UartInit)(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle);
    T_DjiReturnCode (*UartDeInit)(T_DjiUartHandle uartHandle);
    /* *realLen tells how many of the len bytes were actually written. A caller compares it with
       len to detect a partial transfer even when the code is success. */
    T_DjiReturnCode (*UartWriteData)(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len,
                                     uint32_t *realLen);
    /* As with writing, *realLen gives the bytes actually read, which is the count to use from buf. */
    T_DjiReturnCode (*UartReadData)(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len,
                                    uint32_t *realLen);
    T_DjiReturnCode (*UartGetStatus)(E_DjiHalUartNum uartNum, T_DjiUartStatus *status);
} T_DjiHalUartHandler;

/* The device info is the USB network adapter's vendor and product id, 16 bits each. */
typedef struct {
    struct {
        uint16_t vid;
        uint16_t pid;
    } usbNetAdapter;
} T_DjiHalNetworkDeviceInfo;

typedef struct {
    /* Address and mask are passed as text, and the resulting object comes back through halObj for
       NetworkDeInit. */
    T_DjiReturnCode (*NetworkInit)(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *halObj);
    T_DjiReturnCode (*NetworkDeInit)(T_DjiNetworkHandle halObj);
    T_DjiReturnCode (*NetworkGetDeviceInfo)(T_DjiHalNetworkDeviceInfo *deviceInfo);
} T_DjiHalNetworkHandler;

typedef struct {
    uint16_t year; /* counted from 1980 */
    uint8_t month; /* 1-12 */
    /* The fields from day to second are bare uint8_t values with no range enforced by the type. */
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} T_DjiTime;

/* size is a uint32_t, so a file of 4 GiB or more cannot be reported exactly. path is a fixed
   256-byte array, holding at most 255 characters plus the terminator. */
typedef struct {
    uint32_t size;
    T_DjiTime createTime;
    T_DjiTime modifyTime;
    char path[256];
    /* isDir tells a directory from a file in the records that DirRead and Stat fill. */
    bool isDir;
} T_DjiFileInfo;

typedef struct {
    T_DjiReturnCode (*FileOpen)(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj);
    T_DjiReturnCode (*FileClose)(T_DjiFileHandle fileObj);
    T_DjiReturnCode (*FileWrite)(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len,
                                 uint32_t *realLen);
    T_DjiReturnCode (*FileRead)(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen);
    /* FileSeek takes only an unsigned 32-bit offset and no origin argument like fseek's whence, so
       it cannot seek relative to the current position or the end. */
    T_DjiReturnCode (*FileSeek)(T_DjiFileHandle fileObj, uint32_t offset);
    T_DjiReturnCode (*FileSync)(T_DjiFileHandle fileObj);
    T_DjiReturnCode (*DirOpen)(const char *filePath, T_DjiDirHandle *dirObj);
    T_DjiReturnCode (*DirClose)(T_DjiDirHandle dirObj);
    /* Each DirRead call fills one T_DjiFileInfo from the open directory object, so listing a
       directory means calling it repeatedly between DirOpen and DirClose. */
    T_DjiReturnCode (*DirRead)(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo);
    T_DjiReturnCode (*Mkdir)(const char *filePath);
    T_DjiReturnCode (*Unlink)(const char *filePath);
    /* Rename and Stat, like Mkdir and Unlink, work on path strings rather than on open handles. */
    T_DjiReturnCode (*Rename)(const char *oldFilePath, const char *newFilePath);
    T_DjiReturnCode (*Stat)(const char *filePath, T_DjiFileInfo *fileInfo);
} T_DjiFileSystemHandler;

typedef enum {
    DJI_SOCKET_MODE_UDP = 0,
    DJI_SOCKET_MODE_TCP = 1,
} E_DjiSocketMode;

typedef struct {
    /* The socket's mode is fixed when it is created through the out-parameter socketHandle. */
    T_DjiReturnCode (*Socket)(E_DjiSocketMode mode, T_DjiSocketHandle *socketHandle);
    T_DjiReturnCode (*Close)(T_DjiSocketHandle socketHandle);
    T_DjiReturnCode (*Bind)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
    /* The destination is named on each call, so one UDP socket can send to several peers. port is
       32 bits wide although a UDP port only needs 16. */
    T_DjiReturnCode (*UdpSendData)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port,
                                   const uint8_t *buf, uint32_t len, uint32_t *realLen);
    /* ipAddr is a buffer of at least 16 bytes for the sender's dotted address. */
    T_DjiReturnCode (*UdpRecvData)(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port, uint8_t *buf,
                                   uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*TcpListen)(T_DjiSocketHandle socketHandle);
    T_DjiReturnCode (*TcpAccept)(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port,
                                 T_DjiSocketHandle *outSocketHandle);
    /* TcpConnect, like Bind, names the peer by a dotted address string and a 32-bit port. */
    T_DjiReturnCode (*TcpConnect)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
    T_DjiReturnCode (*TcpSendData)(T_DjiSocketHandle socketHandle, const uint8_t *buf, uint32_t len,
                                   uint32_t *realLen);
    T_DjiReturnCode (*TcpRecvData)(T_DjiSocketHandle socketHandle, uint8_t *buf, uint32_t len,
                                   uint32_t *realLen);
} T_DjiSocketHandler;

typedef struct {
    /* isUsbHost is the only setting UsbBulkInit receives, and it receives it by value. */
    bool isUsbHost;
} T_DjiHalUsbBulkInfo;

typedef struct {
    uint16_t vid;
    uint16_t pid;
} T_DjiHalUsbBulkDeviceInfo;

/* Defined for the payload layer's USB bulk hooks; the SDK has no registration for it here. */
typedef struct {
    /* The bulk handle returned here is what the write, read and DeInit hooks take.
       UsbBulkGetDeviceInfo instead fills a vid and pid record without a handle. */
    T_DjiReturnCode (*UsbBulkInit)(T_DjiHalUsbBulkInfo usbBulkInfo, T_DjiUsbBulkHandle *usbBulkHandle);
    T_DjiReturnCode (*UsbBulkDeInit)(T_DjiUsbBulkHandle usbBulkHandle);
    T_DjiReturnCode (*UsbBulkWriteData)(T_DjiUsbBulkHandle usbBulkHandle, const uint8_t *buf, uint32_t len,
                                        uint32_t *realLen);
    T_DjiReturnCode (*UsbBulkReadData)(T_DjiUsbBulkHandle usbBulkHandle, uint8_t *buf, uint32_t len,
                                       uint32_t *realLen);
    T_DjiReturnCode (*UsbBulkGetDeviceInfo)(T_DjiHalUsbBulkDeviceInfo *deviceInfo);
} T_DjiHalUsbBulkHandler;

typedef enum {
    /* The two pin states are 0 for reset and 1 for set. */
    DJI_POWER_MANAGEMENT_PIN_STATE_RESET = 0,
    DJI_POWER_MANAGEMENT_PIN_STATE_SET = 1,
} E_DjiPowerManagementPinState;

/* Logger and core. */

typedef enum {
    /* Levels rise with verbosity. Because lines up to consoleLevel reach a console, a consoleLevel
       of 2 (INFO) receives ERROR, WARN and INFO lines but not DEBUG. */
    DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR = 0,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN = 1,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO = 2,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG = 3,
} E_DjiLoggerConsoleLogLevel;

typedef struct {
    /* The output function gets a byte pointer and a uint16_t length, so one call carries at most
       65535 bytes. */
    T_DjiReturnCode (*func)(const uint8_t *data, uint16_t dataLen);
    uint8_t consoleLevel; /* lines up to this level reach func */
    bool isSupportColor;
} T_DjiLoggerConsole;

/* Each of the four version parts is one byte, 0-255. The record is passed by value to
   DjiCore_SetFirmwareVersion. */
typedef struct {
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint8_t modifyVersion;
    uint8_t debugVersion;
} T_DjiFirmwareVersion;

/* Aircraft information. */

/* The aircraft reports numbers the payload may not know; the last enumerator of each of these keeps
 * every such number a valid value of the type. */
typedef enum {
    DJI_AIRCRAFT_SERIES_UNKNOWN = 0,
    DJI_AIRCRAFT_SERIES_ANY = 0x7FFFFFFF,
} E_DjiAircraftSeries;

typedef enum {
    DJI_MOUNT_POSITION_TYPE_UNKNOWN = 0,
    DJI_MOUNT_POSITION_TYPE_ANY = 0x7FFFFFFF,
} E_DjiMountPositionType;

/* Aircraft type numbers are sparse ids, not indices. A switch over the named ones needs a default
   branch for every other number the aircraft may report. */
typedef enum {
    DJI_AIRCRAFT_TYPE_UNKNOWN = 0,
    DJI_AIRCRAFT_TYPE_M210RTK_V2 = 46,
    DJI_AIRCRAFT_TYPE_M300_RTK = 60,
    DJI_AIRCRAFT_TYPE_M30 = 67,
    DJI_AIRCRAFT_TYPE_M30T = 68,
    DJI_AIRCRAFT_TYPE_M3T = 79,
    DJI_AIRCRAFT_TYPE_M350_RTK = 89,
    DJI_AIRCRAFT_TYPE_M400 = 103,
    DJI_AIRCRAFT_TYPE_ANY = 0x7FFFFFFF,
} E_DjiAircraftType;

/* NONE is a named value of its own, 3, and differs from UNKNOWN, 0. */
typedef enum {
    DJI_SDK_ADAPTER_TYPE_UNKNOWN = 0,
    DJI_SDK_ADAPTER_TYPE_STANDARD = 1,
    DJI_SDK_ADAPTER_TYPE_XPORT = 2,
    DJI_SDK_ADAPTER_TYPE_NONE = 3,
    DJI_SDK_ADAPTER_TYPE_ANY = 0x7FFFFFFF,
} E_DjiSdkAdapterType;

/* Ports 1-3 are the payload ports that the DjiPayloadCamera_...OfPayload queries take. The
   extension port is 4, the same number as DJI_CHANNEL_ADDRESS_EXTENSION_PORT. */
typedef enum {
    DJI_MOUNT_POSITION_UNKNOWN = 0,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_1 = 1,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_2 = 2,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_3 = 3,
    DJI_MOUNT_POSITION_EXTENSION_PORT = 4,
    DJI_MOUNT_POSITION_ANY = 0x7FFFFFFF,
} E_DjiMountPosition;

/* Every enumeration in this record has its UNKNOWN value at 0, so a zero-initialised
   T_DjiAircraftInfoBaseInfo reads as unknown in all five fields. */
typedef struct {
    E_DjiAircraftSeries aircraftSeries;
    E_DjiMountPositionType mountPositionType;
    E_DjiAircraftType aircraftType;
    E_DjiSdkAdapterType djiAdapterType;
    E_DjiMountPosition mountPosition;
} T_DjiAircraftInfoBaseInfo;

typedef enum {
    DJI_MOBILE_APP_LANGUAGE_ENGLISH = 0,
    DJI_MOBILE_APP_LANGUAGE_CHINESE = 1,
    /* Here ANY is 255, not the 0x7FFFFFFF used by the aircraft enumerations. */
    DJI_MOBILE_APP_LANGUAGE_ANY = 255,
} E_DjiMobileAppLanguage;

/* A screen type together with a language selects the configuration directory that
   DjiWidget_RegUiConfigByDirPath registers. */
typedef enum {
    DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN = 0,
    DJI_MOBILE_APP_SCREEN_TYPE_SMALL_SCREEN = 1,
} E_DjiMobileAppScreenType;

typedef struct {
    E_DjiMobileAppLanguage appLanguage;
} T_DjiMobileAppInfo;

/* Data channels. */

typedef enum {
    /* 4 is the only channel address defined, and it equals DJI_MOUNT_POSITION_EXTENSION_PORT. */
    DJI_CHANNEL_ADDRESS_EXTENSION_PORT = 4,
} E_DjiChannelAddress;

/* Received and sent messages both carry a uint16_t length, so one low-speed message at this
   interface holds at most 65535 bytes. */
typedef T_DjiReturnCode (*T_DjiLowSpeedRecvCallback)(const uint8_t *data, uint16_t len);

/* Each share is a percent in a uint8_t. For example, a split of 10/60/30 gives the video stream 60
   percent of the high-speed channel. */
typedef struct {
    uint8_t dataStream; /* percent */
    uint8_t videoStream;
    uint8_t downloadStream;
} T_DjiDataChannelBandwidthProportionOfHighspeedChannel;

/* Flight-controller subscription. Topic payloads are packed little-endian records. */

typedef enum {
    /* Topic values are sparse ids, not indices. Each topic has its own payload record below, and
       dataSize for GetLatestValueOfTopic is that record's size, for example 16 bytes for
       QUATERNION and 13 for VELOCITY. */
    DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION = 0,
    DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY = 4,
    DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED = 7,
    DJI_FC_SUBSCRIPTION_TOPIC_HEIGHT_FUSION = 10,
    DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED = 12,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE = 13,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME = 14,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION = 15,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS = 17,
    DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT = 28,
} E_DjiFcSubscriptionTopic;

/* Each frequency enumerator equals its rate in hertz, so it can be used as a number: 50_HZ is 50,
   a period of 20 ms. */
typedef enum {
    DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ = 1,
    DJI_DATA_SUBSCRIPTION_TOPIC_5_HZ = 5,
    DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ = 10,
    DJI_DATA_SUBSCRIPTION_TOPIC_50_HZ = 50,
    DJI_DATA_SUBSCRIPTION_TOPIC_100_HZ = 100,
    DJI_DATA_SUBSCRIPTION_TOPIC_200_HZ = 200,
    DJI_DATA_SUBSCRIPTION_TOPIC_400_HZ = 400,
} E_DjiDataSubscriptionTopicFreq;

/* The flight-status topic is a single byte (T_DjiFcSubscriptionFlightStatus), which holds these
   values, 255 included. */
typedef enum {
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPPED = 0,
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND = 1,
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR = 2,
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ANY = 255,
} E_DjiFcSubscriptionFlightStatus;

typedef struct {
    /* The timestamp gives the time twice at different widths: millisecond is 32 bits and
       microsecond is 64 bits. */
    uint32_t millisecond;
    uint64_t microsecond;
} T_DjiDataTimestamp;

#pragma pack(push, 1)
/* pack(1) removes padding, so each record has exactly the byte size of its topic payload. The
   topic bytes are copied into a record of this type rather than read field by field at assumed
   offsets. */
typedef struct {
    dji_f32_t q0; /* scalar part */
    dji_f32_t q1;
    dji_f32_t q2;
    dji_f32_t q3;
} T_DjiFcSubscriptionQuaternion;

/* Three floats plus one byte make 13 bytes with packing. With natural alignment, the trailing
   padding would make the record 16 bytes. */
typedef struct {
    struct {
        dji_f32_t x; /* north, m/s */
        dji_f32_t y; /* east */
        dji_f32_t z; /* up */
    } data;
    uint8_t health; /* 1 valid */
} T_DjiFcSubscriptionVelocity;

/* Altitude and height topics are bare 4-byte floats, not records. */
typedef dji_f32_t T_DjiFcSubscriptionAltitudeFused; /* m above sea level */
typedef dji_f32_t T_DjiFcSubscriptionHeightFusion;  /* m above the take-off point */

/* The size is 8 + 8 + 4 + 2 = 22 bytes. Longitude and latitude are radians here, unlike the 1e-7
   degree integers of GpsPosition and the degrees of positioning results: 0.5 rad is 0.5 × 180 / π
   ≈ 28.65 degrees. */
typedef struct {
    dji_f64_t longitude; /* radians */
    dji_f64_t latitude;
    dji_f32_t altitude; /* m */
    uint16_t visibleSatelliteNumber;
} T_DjiFcSubscriptionPositionFused;

/* Both values pack decimal digits into one integer. The date splits as v / 10000, (v / 100) % 100
   and v % 100. A time of 123045 is 12:30:45. */
typedef uint32_t T_DjiFcSubscriptionGpsDate; /* YYYYMMDD, UTC */
typedef uint32_t T_DjiFcSubscriptionGpsTime; /* HHMMSS, UTC */

/* A longitude x of 100000000 is 10.0000000 degrees. The int32_t range of ±2147483647 covers ±214.7
   degrees, enough for ±180. A z of 1500 is 1.5 m. The three fields make 12 bytes. */
typedef struct {
    int32_t x; /* longitude, 1e-7 degree */
    int32_t y; /* latitude, 1e-7 degree */
    int32_t z; /* altitude above sea level, mm */
} T_DjiFcSubscriptionGpsPosition;

/* An hdop of 150.0 stands for a dilution of 1.5. The size is six floats (24 bytes) plus two
   uint32_t (8) plus two uint16_t (4), which is 36. */
typedef struct {
    dji_f32_t hdop; /* dilution x 100 */
    dji_f32_t pdop;
    dji_f32_t fixState; /* 3.0: a 3-D fix */
    dji_f32_t vacc;     /* m */
    dji_f32_t hacc;
    dji_f32_t sacc;
    uint32_t gpsSatelliteNumberUsed;
    uint32_t glonassSatelliteNumberUsed;
    uint16_t totalSatelliteNumberUsed;
    uint16_t gpsCounter;
} T_DjiFcSubscriptionGpsDetails;

typedef uint8_t T_DjiFcSubscriptionFlightStatus;
#pragma pack(pop)

/* The callback receives the raw topic bytes and their count. It copies them into the topic's
   record from above, after checking that dataSize matches that record's size. */
typedef T_DjiReturnCode (*T_DjiTopicCallback)(const uint8_t *data, uint16_t dataSize,
                                              const T_DjiDataTimestamp *timestamp);

/* Gimbal: the records of a gimbal's attitude and rotations, and the gimbal service that a payload
 * without a gimbal of its own answers for. Angles in 0.1 degree, speeds in 0.1 degree per second,
 * action times in 0.01 s. */

typedef struct {
    /* Each axis is an int32_t in 0.1 degree for angles, so 900 is 90.0 degrees. For speeds the
       unit is 0.1 degree per second, so 300 is 30 degrees per second. */
    int32_t pitch;
    int32_t roll;
    int32_t yaw;
} T_DjiAttitude3d;

typedef struct {
    /* Each flag marks its own axis, in the same pitch, roll, yaw order as T_DjiAttitude3d. */
    bool pitch;
    bool roll;
    bool yaw;
} T_DjiGimbalReachLimitFlag;

typedef struct {
    T_DjiAttitude3d attitude;
    T_DjiGimbalReachLimitFlag reachLimitFlag;
} T_DjiGimbalAttitudeInformation;

/* The app may send numbers outside these enumerations; the last enumerator of each keeps every such
 * number a valid value of the type, so the payload can refuse it. */
typedef enum {
    /* The axis numbers 0-2 follow the member order of T_DjiAttitude3d: pitch, roll, yaw. */
    DJI_GIMBAL_AXIS_PITCH = 0,
    DJI_GIMBAL_AXIS_ROLL = 1,
    DJI_GIMBAL_AXIS_YAW = 2,
    DJI_GIMBAL_AXIS_ANY = 0x7FFFFFFF,
} E_DjiGimbalAxis;

typedef enum {
    /* The three named modes are 0-2. Any other number received is still a value of the type and
       reaches Rotate, which can refuse it. */
    DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE = 0,
    DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE = 1,
    DJI_GIMBAL_ROTATION_MODE_SPEED = 2,
    DJI_GIMBAL_ROTATION_MODE_ANY = 0x7FFFFFFF,
} E_DjiGimbalRotationMode;

typedef struct {
    struct {
        /* There is one flag per axis of the rotationValue that Rotate receives alongside this
           property. */
        bool pitch;
        bool roll;
        bool yaw;
    } rotationValueInvalidFlag;
    bool jointAngleValid;
    T_DjiAttitude3d jointAngle; /* read only when jointAngleValid */
    uint16_t actionTime;        /* 0.01 s: at most 655.35 s */
} T_DjiGimbalRotationProperty;

typedef enum {
    DJI_GIMBAL_MODE_FREE = 0,
    DJI_GIMBAL_MODE_FPV = 1,
    DJI_GIMBAL_MODE_YAW_FOLLOW = 2,
    DJI_GIMBAL_MODE_ANY = 0x7FFFFFFF,
} E_DjiGimbalMode;

typedef enum {
    /* Reset modes are sparse (1, 3, 11, 12), so they are not a contiguous index. */
    DJI_GIMBAL_RESET_MODE_YAW = 1,
    DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW = 3,
    /* pitch down (up when mounted upwards) and yaw; then that pitch only */
    DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW = 11,
    DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD = 12,
    DJI_GIMBAL_RESET_MODE_ANY = 0x7FFFFFFF,
} E_DjiGimbalResetMode;

typedef struct {
    bool resettingFlag;
    bool mountedUpward;
    bool blockingFlag;
    bool pitchRangeExtensionEnabledFlag;
    /* The gimbal mode reported here uses the same enumeration that SetMode receives. */
    E_DjiGimbalMode gimbalMode;
    /* The fine-tune angle is in 0.1 degree like other angles, and is the value FineTuneAngle
       receives. */
    T_DjiAttitude3d fineTuneAngle;
    /* Smooth factor and maximum speed are kept only for pitch and yaw. A set request naming the
       roll axis has no field here to land in. */
    struct {
        uint8_t pitch;
        uint8_t yaw;
    } smoothFactor;
    struct {
        uint8_t pitch;
        uint8_t yaw;
    } maxSpeedPercentage;
} T_DjiGimbalSystemState;

typedef enum {
    /* COMPLETE is 0, so a zero-initialised T_DjiCalibrationState reads as not calibrating, at
       stage COMPLETE, with progress 0. */
    DJI_GIMBAL_CALIBRATION_STAGE_COMPLETE = 0,
    DJI_GIMBAL_CALIBRATION_STAGE_PROCESSING = 1,
    DJI_GIMBAL_CALIBRATION_STAGE_FAILED = 2,
} E_DjiGimbalCalibrationStage;

typedef struct {
    bool calibratingFlag;
    bool lastCalibrationResult;
    uint8_t currentCalibrationProgress; /* 0-100 */
    E_DjiGimbalCalibrationStage currentCalibrationStage;
} T_DjiGimbalCalibrationState;

/* The handlers the SDK calls on behalf of the app; each returns a code. */
typedef struct {
    T_DjiReturnCode (*GetSystemState)(T_DjiGimbalSystemState *systemState);
    T_DjiReturnCode (*GetAttitudeInformation)(T_DjiGimbalAttitudeInformation *attitudeInformation);
    T_DjiReturnCode (*GetCalibrationState)(T_DjiGimbalCalibrationState *calibrationState);
    /* The rotation mode, property and value arrive by value, so the handler works on its own
       copies. */
    T_DjiReturnCode (*Rotate)(E_DjiGimbalRotationMode rotationMode,
                              T_DjiGimbalRotationProperty rotationProperty, T_DjiAttitude3d rotationValue);
    T_DjiReturnCode (*StartCalibrate)(void);
    /* SetControllerSmoothFactor and SetControllerMaxSpeedPercentage each take one uint8_t value
       and one axis. T_DjiGimbalSystemState reports these values back per axis. */
    T_DjiReturnCode (*SetControllerSmoothFactor)(uint8_t smoothingFactor, E_DjiGimbalAxis axis);
    T_DjiReturnCode (*SetPitchRangeExtensionEnabled)(bool enabledFlag);
    T_DjiReturnCode (*SetControllerMaxSpeedPercentage)(uint8_t maxSpeedPercentage, E_DjiGimbalAxis axis);
    T_DjiReturnCode (*RestoreFactorySettings)(void);
    T_DjiReturnCode (*SetMode)(E_DjiGimbalMode gimbalMode);
    T_DjiReturnCode (*Reset)(E_DjiGimbalResetMode resetMode);
    T_DjiReturnCode (*FineTuneAngle)(T_DjiAttitude3d fineTuneAngle);
    /* GetRotationSpeed and GetJointAngle fill a T_DjiAttitude3d through the pointer given. */
    T_DjiReturnCode (*GetRotationSpeed)(T_DjiAttitude3d *rotationSpeed);
    T_DjiReturnCode (*GetJointAngle)(T_DjiAttitude3d *jointAngle);
} T_DjiGimbalCommonHandler;

/* Other payloads on the aircraft, as the payload collaboration asks about them. */

typedef enum {
    /* Camera type numbers are sparse ids. ANY lets an unnamed number still be held in the type. */
    DJI_CAMERA_TYPE_UNKNOWN = 0,
    DJI_CAMERA_TYPE_Z30 = 20,
    DJI_CAMERA_TYPE_XT2 = 26,
    DJI_CAMERA_TYPE_XTS = 41,
    DJI_CAMERA_TYPE_H20 = 42,
    DJI_CAMERA_TYPE_H20T = 43,
    DJI_CAMERA_TYPE_ANY = 0x7FFFFFFF,
} E_DjiCameraType;

/* The three lengths are uint16_t in one shared unit. With a minimum of 100, a maximum of 300 and a
   step of 20, there are (300 − 100) / 20 = 10 steps. */
typedef struct {
    uint16_t maxFocalLength;
    uint16_t minFocalLength;
    uint16_t focalLengthStep;
} T_DjiCameraOpticalZoomSpec;

/* Positioning of capture events and the aircraft's PPS-based time. */

typedef struct {
    /* Unlike T_DjiTime, this record adds a microsecond field, and year is a full 16-bit field. */
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t microsecond;
} T_DjiTimeSyncAircraftTime;

/* The local time of the newest PPS edge, in microseconds of the payload's own clock. */
typedef T_DjiReturnCode (*T_DjiTimeSyncGetNewestPpsTriggerTimeCallback)(uint64_t *localTimeUs);

typedef struct {
    /* An event is identified by a 16-bit set index and an 8-bit target point index, plus its
       aircraft time. */
    uint16_t eventSetIndex;
    uint8_t targetPointIndex;
    T_DjiTimeSyncAircraftTime eventTime;
} T_DjiPositioningEventInfo;

typedef enum {
    /* NOT_AVAILABLE is 0, so a zeroed position record reads as having no solution. */
    DJI_POSITIONING_SOLUTION_PROPERTY_NOT_AVAILABLE = 0,
    DJI_POSITIONING_SOLUTION_PROPERTY_SINGLE_POINT = 1,
    DJI_POSITIONING_SOLUTION_PROPERTY_FLOAT = 2,
    DJI_POSITIONING_SOLUTION_PROPERTY_FIXED = 3,
} E_DjiPositioningSolutionProperty;

typedef struct {
    T_DjiPositioningEventInfo eventInfo;
    struct {
        /* Positioning results give longitude and latitude in degrees as doubles, unlike the
           radians of the fused-position topic. */
        dji_f64_t longitude; /* degrees */
        dji_f64_t latitude;  /* degrees */
        dji_f64_t height;    /* m */
    } targetPointPosition;
    E_DjiPositioningSolutionProperty positionSolutionProperty;
} T_DjiPositioningPositionInfo;

/* Payload camera. */

typedef enum {
    DJI_CAMERA_MODE_SHOOT_PHOTO = 0,
    DJI_CAMERA_MODE_RECORD_VIDEO = 1,
    DJI_CAMERA_MODE_PLAYBACK = 2,
} E_DjiCameraMode;

typedef enum {
    /* Shooting states are sparse: interval shooting is 6, not 3. */
    DJI_CAMERA_SHOOTING_PHOTO_IDLE = 0,
    DJI_CAMERA_SHOOTING_SINGLE_PHOTO = 1,
    DJI_CAMERA_SHOOTING_BURST_PHOTO = 2,
    DJI_CAMERA_SHOOTING_INTERVAL_PHOTO = 6,
} E_DjiCameraShootingState;

typedef enum {
    /* Photo mode numbers coincide with shooting states for single (1) and interval (6) but not for
       burst (4 versus 2). The two enumerations do not convert into each other by value. */
    DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE = 1,
    DJI_CAMERA_SHOOT_PHOTO_MODE_BURST = 4,
    DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL = 6,
} E_DjiCameraShootPhotoMode;

/* The number of photos of a burst; the app offers these counts, a pilot may send any. */
typedef enum {
    /* Each enumerator equals its photo count, so BURST_COUNT_7 is 7. Numbers the app does not
       offer still fit the type because of ANY. */
    DJI_CAMERA_BURST_COUNT_2 = 2,
    DJI_CAMERA_BURST_COUNT_3 = 3,
    DJI_CAMERA_BURST_COUNT_5 = 5,
    DJI_CAMERA_BURST_COUNT_7 = 7,
    DJI_CAMERA_BURST_COUNT_10 = 10,
    DJI_CAMERA_BURST_COUNT_14 = 14,
    DJI_CAMERA_BURST_COUNT_ANY = 0x7FFFFFFF,
} E_DjiCameraBurstCount;

typedef struct {
    E_DjiCameraMode cameraMode;
    E_DjiCameraShootingState shootingState;
    bool isStoring;
    /* The interval fields are uint16_t, so both the interval time and the count stay at or below
       65535. */
    bool isShootingIntervalStart;
    uint16_t currentPhotoShootingIntervalTimeInSeconds;
    uint16_t currentPhotoShootingIntervalCount;
    bool isRecording;
    uint16_t currentVideoRecordingTimeInSeconds;
    bool isOverheating;
    bool hasError;
} T_DjiCameraSystemState;

typedef struct {
    /* Because 255 means for ever, a finite interval run counts from 1 to 254 photos.
       timeIntervalSeconds allows up to 65535 s. */
    uint8_t captureCount; /* 255: for ever */
    uint16_t timeIntervalSeconds;
} T_DjiCameraPhotoTimeIntervalSettings;

typedef struct {
    bool isInserted;
    bool isVerified;
    bool isInitializing;
    bool isReadOnly;
    bool isFormatting;
    bool isFull;
    bool isInvalidFormat;
    bool hasError;
    /* Space is reported in whole megabytes as uint32_t values. */
    uint32_t totalSpaceInMB;
    uint32_t remainSpaceInMB;
    uint32_t availableCaptureCount;
    uint32_t availableRecordingTimeInSeconds;
} T_DjiCameraSDCardState;

typedef enum {
    DJI_CAMERA_METERING_MODE_CENTER = 0,
    DJI_CAMERA_METERING_MODE_AVERAGE = 1,
    DJI_CAMERA_METERING_MODE_SPOT = 2,
    /* ANY is 255 here, so unnamed metering modes up to that value fit. */
    DJI_CAMERA_METERING_MODE_ANY = 255,
} E_DjiCameraMeteringMode;

typedef struct {
    /* The spot target is an 8-bit column and row, each 0-255. */
    uint8_t col;
    uint8_t row;
} T_DjiCameraSpotMeteringTarget;

typedef enum {
    DJI_CAMERA_ZOOM_DIRECTION_OUT = 0,
    DJI_CAMERA_ZOOM_DIRECTION_IN = 1,
} E_DjiCameraZoomDirection;

typedef enum {
    /* The speeds are consecutive from 72, so subtracting 72 gives a step of 0-6: NORMAL (75) is
       step 3. */
    DJI_CAMERA_ZOOM_SPEED_SLOWEST = 72,
    DJI_CAMERA_ZOOM_SPEED_SLOW = 73,
    DJI_CAMERA_ZOOM_SPEED_MODERATELY_SLOW = 74,
    DJI_CAMERA_ZOOM_SPEED_NORMAL = 75,
    DJI_CAMERA_ZOOM_SPEED_MODERATELY_FAST = 76,
    DJI_CAMERA_ZOOM_SPEED_FAST = 77,
    DJI_CAMERA_ZOOM_SPEED_FASTEST = 78,
} E_DjiCameraZoomSpeed;

typedef struct {
    uint8_t zoomState; /* 0 idle */
    bool isGimbalMoving;
} T_DjiCameraTapZoomState;

typedef struct {
    /* A screen point is a pair of floats. TapZoomAtTarget receives it by value. */
    dji_f32_t x;
    dji_f32_t y;
} T_DjiCameraPointInScreen;

typedef enum {
    /* The custom format is 0 and the format with an access-unit delimiter after each frame is 1.
       DjiPayloadCamera_SetVideoStreamType selects between them. */
    DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT = 0,
    /* Each frame followed by an access-unit delimiter. */
    DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT = 1,
} E_DjiCameraVideoStreamType;

typedef struct {
    /* Each member handles one request from the aircraft. Setters take the value, and getters write
       through the pointer given. */
    T_DjiReturnCode (*GetSystemState)(T_DjiCameraSystemState *systemState);
    T_DjiReturnCode (*SetMode)(E_DjiCameraMode mode);
    T_DjiReturnCode (*GetMode)(E_DjiCameraMode *mode);
    T_DjiReturnCode (*StartRecordVideo)(void);
    T_DjiReturnCode (*StopRecordVideo)(void);
    T_DjiReturnCode (*StartShootPhoto)(void);
    T_DjiReturnCode (*StopShootPhoto)(void);
    T_DjiReturnCode (*SetShootPhotoMode)(E_DjiCameraShootPhotoMode mode);
    T_DjiReturnCode (*GetShootPhotoMode)(E_DjiCameraShootPhotoMode *mode);
    T_DjiReturnCode (*SetPhotoBurstCount)(E_DjiCameraBurstCount burstCount);
    T_DjiReturnCode (*GetPhotoBurstCount)(E_DjiCameraBurstCount *burstCount);
    T_DjiReturnCode (*SetPhotoTimeIntervalSettings)(T_DjiCameraPhotoTimeIntervalSettings settings);
    T_DjiReturnCode (*GetPhotoTimeIntervalSettings)(T_DjiCameraPhotoTimeIntervalSettings *settings);
    T_DjiReturnCode (*GetSDCardState)(T_DjiCameraSDCardState *sdCardState);
    T_DjiReturnCode (*FormatSDCard)(void);
} T_DjiCameraCommonHandler;

typedef struct {
    /* Metering mode and spot target each come as a get and set pair. */
    T_DjiReturnCode (*SetMeteringMode)(E_DjiCameraMeteringMode mode);
    T_DjiReturnCode (*GetMeteringMode)(E_DjiCameraMeteringMode *mode);
    T_DjiReturnCode (*SetSpotMeteringTarget)(T_DjiCameraSpotMeteringTarget target);
    T_DjiReturnCode (*GetSpotMeteringTarget)(T_DjiCameraSpotMeteringTarget *target);
} T_DjiCameraExposureMeteringHandler;

typedef struct {
    /* The digital zoom factor is a float passed by value or written through a pointer. */
    T_DjiReturnCode (*SetDigitalZoomFactor)(dji_f32_t factor);
    T_DjiReturnCode (*GetDigitalZoomFactor)(dji_f32_t *factor);
} T_DjiCameraDigitalZoomHandler;

typedef struct {
    /* Focal lengths are uint16_t in the unit of T_DjiCameraOpticalZoomSpec. A continuous zoom
       started with a direction and speed runs until StopContinuousOpticalZoom. */
    T_DjiReturnCode (*SetOpticalZoomFocalLength)(uint16_t focalLength);
    T_DjiReturnCode (*GetOpticalZoomFocalLength)(uint16_t *focalLength);
    T_DjiReturnCode (*GetOpticalZoomFactor)(dji_f32_t *factor);
    T_DjiReturnCode (*GetOpticalZoomSpec)(T_DjiCameraOpticalZoomSpec *spec);
    T_DjiReturnCode (*StartContinuousOpticalZoom)(E_DjiCameraZoomDirection direction,
                                                  E_DjiCameraZoomSpeed speed);
    T_DjiReturnCode (*StopContinuousOpticalZoom)(void);
} T_DjiCameraOpticalZoomHandler;

typedef struct {
    /* Tap zoom has an on/off flag, an 8-bit multiplier and a tap target, each with its own
       handler. */
    T_DjiReturnCode (*GetTapZoomState)(T_DjiCameraTapZoomState *state);
    T_DjiReturnCode (*SetTapZoomEnabled)(bool enabledFlag);
    T_DjiReturnCode (*GetTapZoomEnabled)(bool *enabledFlag);
    T_DjiReturnCode (*SetTapZoomMultiplier)(uint8_t multiplier);
    T_DjiReturnCode (*GetTapZoomMultiplier)(uint8_t *multiplier);
    T_DjiReturnCode (*TapZoomAtTarget)(T_DjiCameraPointInScreen target);
} T_DjiCameraTapZoomHandler;

/* XPort. */

typedef enum {
    /* The five categories are numbered 0-4. Each category has one upper and lower limit pair. */
    DJI_XPORT_LIMIT_ANGLE_CATEGORY_ROLL_JOINT_ANGLE = 0,
    DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_JOINT_ANGLE = 1,
    DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE = 2,
    DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE_EXTENSION = 3,
    DJI_XPORT_LIMIT_ANGLE_CATEGORY_YAW_JOINT_ANGLE = 4,
} E_DjiXPortLimitAngleCategory;

typedef struct {
    /* Limits are int16_t in 0.1 degree, spanning −3276.8 to 3276.7 degrees. An upperLimit of 300
       is 30.0 degrees. */
    int16_t upperLimit; /* 0.1 degree */
    int16_t lowerLimit;
} T_DjiXPortLimitAngle;

/* The XPort attitude arrives by value in the same record that the gimbal service reports. */
typedef T_DjiReturnCode (*T_DjiReceiveXPortAttitudeInformationCallback)(
    T_DjiGimbalAttitudeInformation attitudeInformation);

/* Widgets of the pilot's app and its floating window. */

/* 0 is no type; the payload names it "Unknown". */
typedef enum {
    /* Types begin at 1, which leaves 0 free as no type. */
    DJI_WIDGET_TYPE_BUTTON = 1,
    DJI_WIDGET_TYPE_SWITCH = 2,
    DJI_WIDGET_TYPE_SCALE = 3,
    DJI_WIDGET_TYPE_LIST = 4,
    DJI_WIDGET_TYPE_INT_INPUT_BOX = 5,
} E_DjiWidgetType;

/* Widgets are addressed by type and index. Setting passes an int32_t value, and getting writes one
   through value. userData has the same type as the field of that name in the handler list item. */
typedef T_DjiReturnCode (*T_DjiWidgetSetValueFunc)(E_DjiWidgetType widgetType, uint32_t index, int32_t value,
                                                   void *userData);
typedef T_DjiReturnCode (*T_DjiWidgetGetValueFunc)(E_DjiWidgetType widgetType, uint32_t index, int32_t *value,
                                                   void *userData);

typedef struct {
    /* An item is matched to a widget of the layout by its index and type. */
    uint32_t widgetIndex;
    E_DjiWidgetType widgetType;
    T_DjiWidgetSetValueFunc SetWidgetValue;
    T_DjiWidgetGetValueFunc GetWidgetValue;
    void *userData;
} T_DjiWidgetHandlerListItem;

/* Platform registration: each record is copied; registrations come before DjiCore_Init. */
T_DjiReturnCode DjiPlatform_RegOsalHandler(const T_DjiOsalHandler *osalHandler);
/* Each of these registers one hook table of the matching type from above, under the rule in the
   comment before DjiPlatform_RegOsalHandler. */
T_DjiReturnCode DjiPlatform_RegHalUartHandler(const T_DjiHalUartHandler *halUartHandler);
T_DjiReturnCode DjiPlatform_RegHalNetworkHandler(const T_DjiHalNetworkHandler *halNetworkHandler);
T_DjiReturnCode DjiPlatform_RegSocketHandler(const T_DjiSocketHandler *socketHandler);
T_DjiReturnCode DjiPlatform_RegFileSystemHandler(const T_DjiFileSystemHandler *fileSystemHandler);
/* The OSAL table to use for tasks, locks, sleeps, clocks and memory; NULL before registration. */
T_DjiOsalHandler *DjiPlatform_GetOsalHandler(void);

/* A console is described by its output function, level and color flag in T_DjiLoggerConsole. */
T_DjiReturnCode DjiLogger_AddConsole(const T_DjiLoggerConsole *console);
/* The format attribute makes GCC and Clang check the arguments against fmt, with fmt as parameter
   2 and the variable arguments from 3 on. */
T_DjiReturnCode DjiLogger_UserLogOutput(E_DjiLoggerConsoleLogLevel level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Core setup takes the alias and serial number as strings and the firmware version by value. */
T_DjiReturnCode DjiCore_Init(void);
T_DjiReturnCode DjiCore_SetAlias(const char *alias);
T_DjiReturnCode DjiCore_SetFirmwareVersion(T_DjiFirmwareVersion firmwareVersion);
T_DjiReturnCode DjiCore_SetSerialNumber(const char *productSerialNumber);
T_DjiReturnCode DjiCore_ApplicationStart(void);

/* Both queries fill the record that the caller passes. */
T_DjiReturnCode DjiAircraftInfo_GetBaseInfo(T_DjiAircraftInfoBaseInfo *baseInfo);
T_DjiReturnCode DjiAircraftInfo_GetMobileAppInfo(T_DjiMobileAppInfo *mobileAppInfo);

/* The bandwidth split is passed by value as one record of three percents. */
T_DjiReturnCode DjiHighSpeedDataChannel_SetBandwidthProportion(
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel bandwidthProportion);

/* Data in either direction is addressed by a channel address, which has a single value, 4. */
T_DjiReturnCode DjiLowSpeedDataChannel_Init(void);
T_DjiReturnCode DjiLowSpeedDataChannel_RegRecvDataCallback(E_DjiChannelAddress channelAddress,
                                                           T_DjiLowSpeedRecvCallback callback);
T_DjiReturnCode DjiLowSpeedDataChannel_SendData(E_DjiChannelAddress channelAddress, const uint8_t *data,
                                                uint16_t len);

/* Subscription is set up here before topics are subscribed. */
T_DjiReturnCode DjiFcSubscription_Init(void);
/* callback may be NULL: the topic's latest value is then only read with GetLatestValueOfTopic. */
T_DjiReturnCode DjiFcSubscription_SubscribeTopic(E_DjiFcSubscriptionTopic topic,
                                                 E_DjiDataSubscriptionTopicFreq frequency,
                                                 T_DjiTopicCallback callback);
/* timestamp may be NULL. */
T_DjiReturnCode DjiFcSubscription_GetLatestValueOfTopic(E_DjiFcSubscriptionTopic topic, uint8_t *data,
                                                        uint16_t dataSize, T_DjiDataTimestamp *timestamp);

/* Gimbal service: needs the core, and a camera that is not on an XPort. */
T_DjiReturnCode DjiGimbal_Init(void);
/* The gimbal service has a matching DeInit. */
T_DjiReturnCode DjiGimbal_DeInit(void);
/* The record is copied; every member must be set. */
T_DjiReturnCode DjiGimbal_RegCommonHandler(const T_DjiGimbalCommonHandler *commonHandler);

/* Other payloads, at mount positions 1-3 other than the camera's own. */
T_DjiReturnCode DjiPayloadCamera_GetCameraTypeOfPayload(E_DjiMountPosition payloadPosition,
                                                        E_DjiCameraType *cameraType);
/* The zoom spec and hybrid focal length for another payload are written through the pointer given. */
T_DjiReturnCode DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload(
    E_DjiMountPosition payloadPosition, T_DjiCameraOpticalZoomSpec *opticalZoomSpec);
T_DjiReturnCode DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload(E_DjiMountPosition payloadPosition,
                                                                         uint16_t *focalLength);

/* Positioning of events, given in aircraft time. count is 1 or 2. */
T_DjiReturnCode DjiPositioning_Init(void);
/* The task index is one byte. */
T_DjiReturnCode DjiPositioning_SetTaskIndex(uint8_t index);
/* eventInfo is read and positionInfo written for eventCount entries. */
T_DjiReturnCode DjiPositioning_GetPositionInformationSync(uint8_t eventCount,
                                                          T_DjiPositioningEventInfo *eventInfo,
                                                          T_DjiPositioningPositionInfo *positionInfo);

/* Time sync: the SDK asks the payload for its newest PPS edge, and turns local times into aircraft
 * time. */
T_DjiReturnCode DjiTimeSync_Init(void);
/* The registered callback supplies the PPS edge time in the payload's own microsecond clock.
   TransferToAircraftTime takes times in that same clock. */
T_DjiReturnCode DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(
    T_DjiTimeSyncGetNewestPpsTriggerTimeCallback callback);
T_DjiReturnCode DjiTimeSync_TransferToAircraftTime(uint64_t localTimeUs,
                                                   T_DjiTimeSyncAircraftTime *aircraftTime);

/* Payload camera: the handler records are copied; the aircraft calls the handlers from its tasks. */
T_DjiReturnCode DjiPayloadCamera_Init(void);
/* Each handler group is registered separately, so a camera registers only the groups it supports. */
T_DjiReturnCode DjiPayloadCamera_RegCommonHandler(const T_DjiCameraCommonHandler *cameraCommonHandler);
T_DjiReturnCode DjiPayloadCamera_RegExposureMeteringHandler(
    const T_DjiCameraExposureMeteringHandler *cameraExposureMeteringHandler);
T_DjiReturnCode DjiPayloadCamera_RegDigitalZoomHandler(
    const T_DjiCameraDigitalZoomHandler *cameraDigitalZoomHandler);
T_DjiReturnCode DjiPayloadCamera_RegOpticalZoomHandler(
    const T_DjiCameraOpticalZoomHandler *cameraOpticalZoomHandler);
T_DjiReturnCode DjiPayloadCamera_RegTapZoomHandler(const T_DjiCameraTapZoomHandler *cameraTapZoomHandler);
/* Video stream type takes one of the two formats of E_DjiCameraVideoStreamType. */
T_DjiReturnCode DjiPayloadCamera_SetVideoStreamType(E_DjiCameraVideoStreamType videoStreamType);
/* ipAddr: a buffer of at least 16 bytes. */
T_DjiReturnCode DjiPayloadCamera_GetVideoStreamRemoteAddress(char *ipAddr, uint16_t *port);
/* One piece of an encoded frame, at most 65000 bytes; copied before the call returns. */
T_DjiReturnCode DjiPayloadCamera_SendVideoStream(const uint8_t *data, uint32_t len);

/* XPort: limits, mode, reset and rotations of the gimbal adapter; RotateSync returns once the
 * rotation was accepted and the move runs on. */
T_DjiReturnCode DjiXPort_Init(void);
/* XPort has a matching DeInit. */
T_DjiReturnCode DjiXPort_DeInit(void);
/* The callback gets each XPort attitude record by value. */
T_DjiReturnCode DjiXPort_RegReceiveAttitudeInformationCallback(
    T_DjiReceiveXPortAttitudeInformationCallback callback);
T_DjiReturnCode DjiXPort_SetLimitAngleSync(E_DjiXPortLimitAngleCategory limitAngleCategory,
                                           T_DjiXPortLimitAngle limitAngle);
T_DjiReturnCode DjiXPort_GetLimitAngleSync(E_DjiXPortLimitAngleCategory limitAngleCategory,
                                           T_DjiXPortLimitAngle *limitAngle);
T_DjiReturnCode DjiXPort_SetGimbalModeSync(E_DjiGimbalMode gimbalMode);
T_DjiReturnCode DjiXPort_ResetSync(E_DjiGimbalResetMode resetMode);
/* The speed conversion factor is a float. */
T_DjiReturnCode DjiXPort_SetSpeedConversionFactor(float speedConversionFactor);
T_DjiReturnCode DjiXPort_RotateSync(E_DjiGimbalRotationMode rotationMode,
                                    T_DjiGimbalRotationProperty rotationProperty,
                                    T_DjiAttitude3d rotationValue);
/* Releasing control permission takes no arguments. */
T_DjiReturnCode DjiXPort_ReleaseControlPermissionSync(void);

/* Widgets: the description directories hold the layout the app shows ("widgets.json"); the handler
 * list is copied and checked against it. The floating window takes at most 300 bytes of UTF-8. */
T_DjiReturnCode DjiWidget_Init(void);
/* The default directory is registered on its own. Directories for particular languages and screen
   types use the call that follows. */
T_DjiReturnCode DjiWidget_RegDefaultUiConfigByDirPath(const char *widgetConfigDirPath);
T_DjiReturnCode DjiWidget_RegUiConfigByDirPath(E_DjiMobileAppLanguage appLanguage,
                                               E_DjiMobileAppScreenType appScreenType,
                                               const char *widgetConfigDirPath);
/* itemCount gives the number of entries in widgetHandlerList. */
T_DjiReturnCode DjiWidget_RegHandlerList(const T_DjiWidgetHandlerListItem *widgetHandlerList, uint32_t itemCount);
/* The 300-byte limit counts bytes, not characters: that is 300 ASCII characters, but only 100
   characters that each take three bytes in UTF-8. */
T_DjiReturnCode DjiWidgetFloatingWindow_ShowMessage(const char *str);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* static_assert is a C++ keyword, while C spells it _Static_assert unless assert.h is included, so
   these checks run only in C++ builds. */
static_assert(sizeof(T_DjiReturnCode) == 8, "result code");
/* Four 4-byte floats give 16 bytes. */
static_assert(sizeof(T_DjiFcSubscriptionQuaternion) == 16, "quaternion payload");
/* Three floats and one byte give 12 + 1 = 13 bytes, which holds only because of pack(1). */
static_assert(sizeof(T_DjiFcSubscriptionVelocity) == 13, "velocity payload");
/* Two doubles, a float and a uint16_t give 8 + 8 + 4 + 2 = 22 bytes. */
static_assert(sizeof(T_DjiFcSubscriptionPositionFused) == 22, "fused position payload");
/* Three int32_t give 12 bytes. */
static_assert(sizeof(T_DjiFcSubscriptionGpsPosition) == 12, "GPS position payload");
/* Six floats, two uint32_t and two uint16_t give 24 + 8 + 4 = 36 bytes. */
static_assert(sizeof(T_DjiFcSubscriptionGpsDetails) == 36, "GPS details payload");
/* The flight status is a single byte. */
static_assert(sizeof(T_DjiFcSubscriptionFlightStatus) == 1, "flight status payload");
#endif
