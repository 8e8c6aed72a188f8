// Register access, registration and register-set bookkeeping shared by the sensor drivers.
#include "Hisilicon/sns_comm.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdlib>
#include <cstring>

#include "dev_seam.h"

// Does nothing when *fd is already open, so repeated opens keep one descriptor for the bus. Bus 1
// opens /dev/i2c-1.
int snsI2cOpen(int *fd, unsigned bus, int selectAddr) {
    if (*fd >= 0) return 0;
    char path[32];
    snprintf(path, sizeof path, "/dev/i2c-%u", bus);
    *fd = devOpen(path, O_RDWR, 0);
    if (*fd < 0) {
        SNS_ERR_TRACE("Open /dev/hi_i2c_drv-%u error!\n", bus);
        *fd = -1;
        return -1;
    }
    // I2C_SLAVE_FORCE selects the address even when a kernel driver has claimed it. A negative
    // selectAddr leaves selection to each access.
    if (selectAddr >= 0 && devIoctl(*fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(selectAddr)) < 0) {
        SNS_ERR_TRACE("I2C_SLAVE_FORCE error!\n");
        devClose(*fd);
        *fd = -1;
        return -1;
    }
    return 0;
}

// The descriptor is set to -1 in every case, so a later snsI2cOpen opens the bus again.
void snsI2cClose(int *fd, std::atomic<bool> *closedSaid) {
    if (*fd >= 0) {
        devClose(*fd);
        closedSaid->store(false);
    }
    *fd = -1;
}

int snsI2cWrite(int fd, int addr, bool select, HI_U32 reg, HI_U32 value) {
    // An unopened bus is a failed write, not a silent success: no register was set.
    if (fd < 0) return -1;
    if (select && devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(addr)) < 0) {
        printf("I2C_SLAVE_FORCE ioctl error!\n");
        return -1;
    }
    // Two address bytes, high first, then the low byte of value. Register 0x3012 with value 0x105
    // sends 0x30, 0x12, 0x05.
    const uint8_t buf[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), static_cast<uint8_t>(value)};
    // A short write counts as a failure too.
    if (devWrite(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
        SNS_ERR_TRACE("I2C_WRITE DATA error!\n");
        return -1;
    }
    return 0;
}

int snsI2cRead(int fd, int addr, HI_U32 reg, const char *name, std::atomic<bool> *closedSaid) {
    if (fd < 0) {
        // exchange prints only on the first read after the flag was cleared, so a run of failed
        // reads gives one line.
        if (!closedSaid->exchange(true)) printf("%s i2c fd < 0!\n", name);
        return -1;
    }
    // The address is selected on every read, whatever the open selected.
    int rc = devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(addr));
    if (rc < 0) {
        printf("I2C_SLAVE_FORCE ioctl error!\n");
        return rc;
    }
    uint8_t regBytes[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    uint8_t value = 0;
    // I2C_RDWR sends both messages as one combined transfer, so no stop condition separates the
    // register address write from the one-byte read.
    i2c_msg msgs[2] = {{static_cast<__u16>(addr), 0, 2, regBytes}, {static_cast<__u16>(addr), I2C_M_RD, 1, &value}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    rc = devIoctl(fd, I2C_RDWR, reinterpret_cast<uintptr_t>(&data));
    if (rc < 0) {
        printf("i2c read ioctl error!\n");
        return rc;
    }
    // The value is 0 to 255, so any negative answer means failure.
    return value;
}

// Registers ISP, then AE, then AWB. A refusal returns at once, and the registrations already made
// stay in place.
HI_S32 snsRegister(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib, SENSOR_ID id, ISP_SENSOR_REGISTER_S *isp,
                   AE_SENSOR_REGISTER_S *ae, AWB_SENSOR_REGISTER_S *awb) {
    ISP_SNS_ATTR_INFO_S attr{id};
    HI_S32 ret = HI_MPI_ISP_SensorRegCallBack(ViPipe, &attr, isp);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor register callback function failed!\n");
        return ret;
    }
    ret = HI_MPI_AE_SensorRegCallBack(ViPipe, pstAeLib, &attr, ae);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor register callback function to ae lib failed!\n");
        return ret;
    }
    ret = HI_MPI_AWB_SensorRegCallBack(ViPipe, pstAwbLib, &attr, awb);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor register callback function to awb lib failed!\n");
        return ret;
    }
    return HI_SUCCESS;
}

// Same order and the same early return as snsRegister.
HI_S32 snsUnregister(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib, SENSOR_ID id) {
    HI_S32 ret = HI_MPI_ISP_SensorUnRegCallBack(ViPipe, id);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor unregister callback function failed!\n");
        return ret;
    }
    ret = HI_MPI_AE_SensorUnRegCallBack(ViPipe, pstAeLib, id);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor unregister callback function to ae lib failed!\n");
        return ret;
    }
    ret = HI_MPI_AWB_SensorUnRegCallBack(ViPipe, pstAwbLib, id);
    if (ret != HI_SUCCESS) {
        SNS_ERR_TRACE("sensor unregister callback function to awb lib failed!\n");
        return ret;
    }
    return HI_SUCCESS;
}

HI_S32 snsStateAlloc(ISP_SNS_STATE_S *states[SNS_PIPE_NUM], VI_PIPE ViPipe) {
    // A pipe outside 0 to SNS_PIPE_NUM - 1 answers with the null-pointer code.
    if (ViPipe < 0 || ViPipe >= SNS_PIPE_NUM) {
        SNS_ERR_TRACE("Null Pointer!\n");
        return HI_ERR_ISP_NULL_PTR;
    }
    // An existing state is reused rather than allocated again. Either way it is zeroed below, so a
    // new registration starts from all zeros.
    if (states[ViPipe] == nullptr) {
        states[ViPipe] = static_cast<ISP_SNS_STATE_S *>(malloc(sizeof(ISP_SNS_STATE_S)));
        if (states[ViPipe] == nullptr) {
            SNS_ERR_TRACE("Isp[%d] SnsCtx malloc memory failed!\n", ViPipe);
            return HI_FAILURE;
        }
    }
    memset(states[ViPipe], 0, sizeof(ISP_SNS_STATE_S));
    return HI_SUCCESS;
}

void snsStateFree(ISP_SNS_STATE_S *states[SNS_PIPE_NUM], VI_PIPE ViPipe) {
    if (ViPipe < 0 || ViPipe >= SNS_PIPE_NUM) return;
    // free(nullptr) does nothing, so a pipe never allocated, or freed already, just stays nullptr.
    free(states[ViPipe]);
    states[ViPipe] = nullptr;
}

void snsRegsInfo(ISP_SNS_STATE_S *state, ISP_SNS_REGS_INFO_S *out, HI_S8 bus, HI_U8 devAddr, HI_U8 maxDelay,
                 const SnsRegEntry *entries, HI_U32 count, HI_U32 slaveDev) {
    // Slot 0 is the set being built; slot 1 is the set handed out by the last call.
    ISP_SNS_REGS_INFO_S &cur = state->astRegsInfo[0];
    const ISP_SNS_REGS_INFO_S &prev = state->astRegsInfo[1];
    // Full set-up happens on the first call after snsStateAlloc (bSyncInit is 0 after the zeroing)
    // or when out->bConfig is false. count must not exceed astI2cData's capacity.
    if (!state->bSyncInit || !out->bConfig) {
        cur.enSnsType = ISP_SNS_I2C_TYPE;
        cur.unComBus.s8I2cDev = bus;
        cur.u8Cfg2ValidDelayMax = maxDelay;
        cur.u32RegNum = count;
        for (HI_U32 i = 0; i < count; ++i) {
            ISP_I2C_DATA_S &e = cur.astI2cData[i];
            e.bUpdate = HI_TRUE;
            e.u8DevAddr = devAddr;
            e.u32AddrByteNum = 2;
            e.u32DataByteNum = 1;
            e.u32RegAddr = entries[i].reg;
            e.u8DelayFrmNum = entries[i].delay;
        }
        cur.stSlvSync.bUpdate = HI_TRUE;
        cur.stSlvSync.u8DelayFrmNum = 2;
        cur.stSlvSync.u32SlaveBindDev = slaveDev;
        state->bSyncInit = HI_TRUE;
    } else {
        // Only the data is compared; the entries' data values are written elsewhere. An entry
        // whose value is unchanged since the last call gets bUpdate false.
        for (HI_U32 i = 0; i < cur.u32RegNum; ++i)
            cur.astI2cData[i].bUpdate = cur.astI2cData[i].u32Data == prev.astI2cData[i].u32Data ? HI_FALSE : HI_TRUE;
        cur.stSlvSync.bUpdate = cur.stSlvSync.u32SlaveVsTime == prev.stSlvSync.u32SlaveVsTime ? HI_FALSE : HI_TRUE;
    }
    // bConfig is cleared before the copies, so both out and slot 1 carry false.
    cur.bConfig = HI_FALSE;
    *out = cur;
    // This copy is what the next call compares against. The frame length moves from slot 0 to slot
    // 1 in the same way.
    state->astRegsInfo[1] = cur;
    state->au32FL[1] = state->au32FL[0];
}

void snsSlaveSyncStop(SLAVE_DEV dev, ISP_SLAVE_SNS_SYNC_S *sync, HI_U32 slaveModeTime) {
    // A failed read is logged, and the record is still written back with the given fields changed.
    HI_S32 ret = HI_MPI_ISP_GetSnsSlaveAttr(dev, sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
    sync->u32SlaveModeTime = slaveModeTime;
    sync->unCfg.stBits.bitHEnable = 0;
    sync->unCfg.stBits.bitVEnable = 0;
    ret = HI_MPI_ISP_SetSnsSlaveAttr(dev, sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
}

void snsSlaveSyncSet(SLAVE_DEV dev, ISP_SLAVE_SNS_SYNC_S *sync, HI_U32 hsTime, HI_U32 vsTime, HI_U32 cycles) {
    HI_S32 ret = HI_MPI_ISP_GetSnsSlaveAttr(dev, sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
    sync->u32HsTime = hsTime;
    sync->u32VsTime = vsTime;
    // Both sync pulses are inverted and both generators are off; HS and VS get the same cycle
    // count.
    sync->unCfg.stBits.bitHInv = 1;
    sync->unCfg.stBits.bitVInv = 1;
    sync->unCfg.stBits.bitHEnable = 0;
    sync->unCfg.stBits.bitVEnable = 0;
    sync->u32VsCyc = cycles;
    sync->u32HsCyc = cycles;
    ret = HI_MPI_ISP_SetSnsSlaveAttr(dev, sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
}
