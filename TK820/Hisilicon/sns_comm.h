// What the sensor drivers share in the platform's sensor-driver form: register access over the
// pipe's I2C bus, the platform's error lines, the three callback registrations and the per-frame
// register-set rule (only entries whose value changed are marked).
#pragma once

#include <atomic>
#include <cstdio>

#include "hi_mpi.h"

// Pipes 0 to 9: every per-pipe array of a driver has this many entries.
#define SNS_PIPE_NUM 10

// The platform's error line, with the calling function and source line.
#define SNS_ERR_TRACE(fmt, ...) \
    fprintf(stderr, "[Func]:%s [Line]:%d [Info]:" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)

// A null pointer (or a pipe without state) prints the platform's line and answers its code.
#define SNS_CHECK_POINTER(ptr)                       \
    do {                                             \
        if ((ptr) == nullptr) {                      \
            SNS_ERR_TRACE("Null Pointer!\n");        \
            return HI_ERR_ISP_NULL_PTR;              \
        }                                            \
    } while (0)

#define SNS_CHECK_POINTER_VOID(ptr)                  \
    do {                                             \
        if ((ptr) == nullptr) {                      \
            SNS_ERR_TRACE("Null Pointer!\n");        \
            return;                                  \
        }                                            \
    } while (0)

// The pipe's state, or nullptr for a pipe outside 0-9 or one that was never registered.
inline ISP_SNS_STATE_S *snsState(ISP_SNS_STATE_S *const states[SNS_PIPE_NUM], VI_PIPE ViPipe) {
    return ViPipe >= 0 && ViPipe < SNS_PIPE_NUM ? states[ViPipe] : nullptr;
}

// Opens "/dev/i2c-<bus>" read-write into *fd unless it is open already; with selectAddr >= 0 the
// device is selected once here (on failure the descriptor is closed again). 0, or -1 with *fd -1.
int snsI2cOpen(int *fd, unsigned bus, int selectAddr);
// Closes *fd when open and marks it closed; closing an open one clears *closedSaid, so that the next
// read of the closed descriptor says so again.
void snsI2cClose(int *fd, std::atomic<bool> *closedSaid);

// One register write {register high, register low, value}, selecting addr first when select is
// set. -1 on a closed descriptor (fd < 0), a refused selection or a failed write.
int snsI2cWrite(int fd, int addr, bool select, HI_U32 reg, HI_U32 value);
// One register read: select addr, then the combined transfer {register high, low}, {1 byte}.
// The byte; -1 on a closed descriptor, or the failed request's result. "<name> i2c fd < 0!" is printed
// by the first read of a closed descriptor only (*closedSaid records it): the status monitor reads the
// colour sensor's temperature every second, also while a pipeline restart has the buses closed.
int snsI2cRead(int fd, int addr, HI_U32 reg, const char *name, std::atomic<bool> *closedSaid);

// The three registrations in the order ISP, AE, AWB under sensor id; the first refusal prints its
// line and is returned.
HI_S32 snsRegister(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib, SENSOR_ID id,
                   ISP_SENSOR_REGISTER_S *isp, AE_SENSOR_REGISTER_S *ae, AWB_SENSOR_REGISTER_S *awb);
HI_S32 snsUnregister(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib, SENSOR_ID id);

// Allocates (when absent) and clears the pipe's state; -1 when the memory is not there.
HI_S32 snsStateAlloc(ISP_SNS_STATE_S *states[SNS_PIPE_NUM], VI_PIPE ViPipe);
void snsStateFree(ISP_SNS_STATE_S *states[SNS_PIPE_NUM], VI_PIPE ViPipe);

// The register set handed to the ISP. On first use or a fresh request (bConfig false) every entry
// and the slave-sync record are marked; later only the entries (and the VS time) that differ from
// the previous copy. The current set goes to out and becomes the previous copy; the frame length
// is carried over.
struct SnsRegEntry {
    HI_U32 reg;
    HI_U8 delay;
};
void snsRegsInfo(ISP_SNS_STATE_S *state, ISP_SNS_REGS_INFO_S *out, HI_S8 bus, HI_U8 devAddr, HI_U8 maxDelay,
                 const SnsRegEntry *entries, HI_U32 count, HI_U32 slaveDev);

// Start step: read the slave-sync record of dev into *sync, set the slave mode time, clear the H and
// V enable bits and write it back, so the generator is off while the sensor is set up.
void snsSlaveSyncStop(SLAVE_DEV dev, ISP_SLAVE_SNS_SYNC_S *sync, HI_U32 slaveModeTime);
// Start step: the mode's line and frame times, both inversion bits, enables clear, cycles as given.
void snsSlaveSyncSet(SLAVE_DEV dev, ISP_SLAVE_SNS_SYNC_S *sync, HI_U32 hsTime, HI_U32 vsTime, HI_U32 cycles);
