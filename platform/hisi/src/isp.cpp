// ISP: instances of pipes 0 and 2 to 6, the AE and AWB libraries, the sensor drivers' callbacks and
// how the ISP drives them (initialisation, the per-frame Run loop with a simple AE), attributes and
// the slave-sync generators.
#include <cmath>
#include <cstring>

#include "hisi_core.h"
#include "hisi_out.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// Accepts pipes 0 and 2 to 6 only. Pipe 1 and anything outside 0 to 6 fail here, so every entry
// point below answers with its not-ready code for them before taking the lock.
bool ispPipe(int p) { return p >= 0 && p < kPipes && wiredPipe(p); }

// Starts the journal line of an API call with the op name and the unit (pipe or slave device); the
// caller adds its arguments and finishes the line through done.
Jline call(const char *op, int unit) { return std::move(Jline("call").str("op", op).num("idx", unit)); }

// Exposure as the AE handles it: time in µs and gain x1024.
struct Expo {
    // Integration time in µs; split and applyExposure turn it into sensor lines.
    double timeUs = 0;
    // Combined analog and digital gain, 1024 meaning x1, so 4096 is x4.
    double gain = 1024;
};

// The sensor's and the auto ranges' limits.
struct Limits {
    // Microseconds per sensor line, from u32HmaxTimes; it falls back to 1 when zero, so the
    // divisions by it in applyExposure never divide by zero.
    double lineUs = 1;
    double minTime = 1, maxTime = 1;
    double minGain = 1024, maxGain = 1024;
};

// Builds the limits from the sensor's AE defaults, narrowed by the auto ranges when not manual.
// Example: HmaxTimes 10, MinIntTime 2 and MaxIntTime 3000 give 20 to 30000 µs; analog 1024 to
// 16384 with digital 1024 to 4096 give gains of 1024 to 16384 * 4096 / 1024 = 65536, that is x64.
Limits limitsOf(const Isp &i, bool manual) {
    const AE_SENSOR_DEFAULT_S &d = i.aeDft;
    Limits l;
    l.lineUs = d.u32HmaxTimes ? d.u32HmaxTimes : 1;
    l.minTime = std::max<double>(1, d.u32MinIntTime) * l.lineUs;
    l.maxTime = std::max<double>(1, d.u32MaxIntTime) * l.lineUs;
    // Every gain floor is 1024 (x1) and every maximum is at least its minimum, so an all-zero
    // default yields unit gain rather than zero.
    const double minA = std::max<double>(1024, d.u32MinAgain), maxA = std::max<double>(minA, d.u32MaxAgain);
    const double minD = std::max<double>(1024, d.u32MinDgain), maxD = std::max<double>(minD, d.u32MaxDgain);
    // Analog and digital gains are both x1024, so their product is divided by 1024 once to stay in
    // the same scale.
    l.minGain = minA * minD / 1024;
    l.maxGain = maxA * maxD / 1024;
    if (!manual) {
        const ISP_AE_ATTR_S &a = i.exp.stAuto;
        // A zero maximum means the auto range is unset; the sensor's limit alone then applies.
        if (a.stExpTimeRange.u32Max) {
            l.minTime = std::max<double>(l.minTime, a.stExpTimeRange.u32Min);
            l.maxTime = std::min<double>(l.maxTime, a.stExpTimeRange.u32Max);
        }
        if (a.stAGainRange.u32Max) {
            // Each gain within both its own range and the sensor's: analog gain the sensor lacks is
            // not made up in digital gain beyond the digital range.
            const double amax = std::min<double>(maxA, a.stAGainRange.u32Max);
            const double dmax = std::min<double>(maxD, a.stDGainRange.u32Max ? a.stDGainRange.u32Max : 1024);
            l.maxGain = std::min<double>(l.maxGain, amax * dmax / 1024);
            // The lower gain bound is raised only by the analog range's minimum.
            l.minGain = std::max<double>(l.minGain, a.stAGainRange.u32Min);
        }
        // Inverted bounds are collapsed because std::clamp needs the low bound no greater than the
        // high one.
        if (l.maxTime < l.minTime) l.maxTime = l.minTime;
        if (l.maxGain < l.minGain) l.maxGain = l.minGain;
    }
    return l;
}

// Splits a total exposure (µs x gain/1024) along the route: longer time first, then more gain, per
// segment; then within the limits.
Expo split(const Isp &i, double total, const Limits &l) {
    // Example with route nodes (1000 µs, 1024), (10000 µs, 1024), (10000 µs, 8192), products 1000,
    // 10000 and 80000. A total of 5000 lies in the first segment, whose times differ, so gain
    // stays 1024 and time becomes 5000. A total of 40000 passes the first segment, then falls in
    // the second, whose times are equal, so time stays 10000 and gain becomes 40000 * 1024 / 10000
    // = 4096.
    Expo e;
    const ISP_AE_ROUTE_S &r = i.route;
    if (r.u32TotalNum == 0) {
        // Without a route the whole exposure goes into time at the minimum gain; the gain is then
        // recomputed from the clamped time below.
        e.timeUs = std::clamp(total * 1024 / l.minGain, l.minTime, l.maxTime);
    } else {
        e.timeUs = r.astRouteNode[0].u32IntTime;
        double gain = r.astRouteNode[0].u32SysGain;
        // Relies on node products never decreasing, which routeOk enforces on SetAERouteAttr; the
        // loop stops at the first segment that contains the total.
        for (uint32_t n = 0; n + 1 < r.u32TotalNum; ++n) {
            const ISP_AE_ROUTE_NODE_S &a = r.astRouteNode[n], &b = r.astRouteNode[n + 1];
            const double pa = static_cast<double>(a.u32IntTime) * a.u32SysGain / 1024, pb = static_cast<double>(b.u32IntTime) * b.u32SysGain / 1024;
            if (total <= pa) break;
            if (total >= pb) {
                e.timeUs = b.u32IntTime;
                gain = b.u32SysGain;
                continue;
            }
            if (b.u32IntTime != a.u32IntTime) {
                gain = a.u32SysGain;
                e.timeUs = total * 1024 / gain;
            } else {
                e.timeUs = a.u32IntTime;
                gain = total * 1024 / e.timeUs;
            }
            break;
        }
        const double pLast = e.timeUs * gain / 1024;
        // Past the last node the extra exposure goes into gain at the last time.
        if (total > pLast) gain = total * 1024 / e.timeUs;
        // Below the first node the time is shortened at the first node's gain.
        if (total < pLast && r.u32TotalNum > 0 && e.timeUs == r.astRouteNode[0].u32IntTime) e.timeUs = total * 1024 / gain;
        e.gain = gain;
    }
    e.timeUs = std::clamp(e.timeUs, l.minTime, l.maxTime);
    // Gain is recomputed from the clamped time, so time cut by maxTime is made up in gain, but
    // only up to maxGain.
    e.gain = std::clamp(total * 1024 / e.timeUs, l.minGain, l.maxGain);
    return e;
}

// Calls the AE callbacks for an exposure: integration time, analog and digital gain tables, gains.
void applyExposure(int p, const AE_SENSOR_EXP_FUNC_S &fn, const Expo &e, const Limits &l, Isp &out,
                   std::unique_lock<std::mutex> &lk) {
    const double lineUs = l.lineUs;
    // Rounds time to whole lines, for example 5000 µs at 10 µs per line gives 500. The line count
    // is clamped to the sensor's min and max integration times; a zero maximum leaves the upper
    // bound at the rounded count itself.
    uint32_t lines = static_cast<uint32_t>(std::lround(e.timeUs / lineUs));
    lines = std::clamp<uint32_t>(lines, std::max<uint32_t>(1, out.aeDft.u32MinIntTime),
                                 std::max<uint32_t>(1, out.aeDft.u32MaxIntTime ? out.aeDft.u32MaxIntTime : lines));
    const double maxA = std::max<double>(1024, out.aeDft.u32MaxAgain);
    // Analog gain takes as much as the sensor's analog maximum allows and digital gain takes the
    // rest. Example: gain 40960 with maxA 16384 gives analog 16384 and digital 40960 * 1024 /
    // 16384 = 2560.
    uint32_t again = static_cast<uint32_t>(std::lround(std::min(e.gain, maxA)));
    uint32_t dgain = static_cast<uint32_t>(std::lround(std::max(1024.0, e.gain * 1024 / again)));
    uint32_t againCode = 0, dgainCode = 0;
    // The driver's callbacks run without the world lock, in a fixed order: time, analog table,
    // digital table, then gains. The table calls may rewrite again and dgain, and those rewritten
    // values are what gets stored.
    lk.unlock();
    fn.pfn_cmos_inttime_update(p, lines);
    fn.pfn_cmos_again_calc_table(p, &again, &againCode);
    fn.pfn_cmos_dgain_calc_table(p, &dgain, &dgainCode);
    fn.pfn_cmos_gains_update(p, againCode, dgainCode);
    lk.lock();
    // Stored after relocking, so that QueryExposureInfo, GetExposureAttr and the next frame's
    // oldTotal see the exposure as the sensor quantised it, not as requested.
    out.lines = lines;
    out.againLin = again;
    out.againCode = againCode;
    out.dgainLin = dgain;
    out.dgainCode = dgainCode;
}

// Metered mean (0-255 of the black-to-white range) and saturated share of a band raw frame, from its
// samples on the grid of every 16th pixel.
void meterBand(const uint16_t *grid, const ISP_AE_STATISTICS_CFG_S &w, uint32_t black, double *mean, double *satShare) {
    // The grid is 128 x 96 samples (every 16th pixel from 8) and is weighted by AE zone.
    double sum = 0, wsum = 0;
    uint64_t sat = 0, n = 0;
    for (uint32_t y = 8, j = 0; y < kBandH; y += 16, ++j)
        for (uint32_t x = 8, i = 0; x < kBandW; x += 16, ++i) {
            // Shifting right by 4 turns the 16-bit sample into 12 bits; 4080 and above counts as
            // saturated.
            const uint32_t v = grid[j * kGridW + i] >> 4;
            if (v >= 4080) ++sat;
            ++n;
            // Maps the black-to-4095 range onto 0 to 255. Example: black 256 and v 2176 give 1920
            // / 3839 * 255, about 127.5.
            const double m = std::clamp((static_cast<double>(v) - black) / (4095.0 - black), 0.0, 1.0) * 255;
            // Scales the pixel position down to its zone, so each zone weight covers an equal
            // block of the frame.
            const double wt = w.au8Weight[y * AE_ZONE_ROW / kBandH][x * AE_ZONE_COLUMN / kBandW];
            sum += m * wt;
            wsum += wt;
        }
    *mean = wsum > 0 ? sum / wsum : 0;
    *satShare = n ? 100.0 * sat / n : 0;
}

// The per-frame work of the Run loop for one raw frame; called without the world lock.
void runFrame(int p, const FramePtr &f, std::unique_lock<std::mutex> &lk) {
    World &w = world();
    Isp &i = w.isp[p];
    // A copy of the callback table, so that a concurrent unregister cannot change it while the
    // lock is released for callbacks.
    const IspRegs regs = w.regs[p];
    const uint64_t F = f->counter;
    // 1-2: statistics and the AE decision, once the last setting is in force.
    const bool manual = i.exp.enOpType == OP_TYPE_MANUAL;
    const Limits lim = limitsOf(i, manual);
    // The exposure in force as a total of µs times the gain factor. Example: 500 lines at 10 µs
    // with again 2048 and dgain 1024 gives 5000 * 2048 / 1024 = 10000.
    const double oldTotal = static_cast<double>(i.lines) * lim.lineUs * (static_cast<double>(i.againLin) * i.dgainLin / 1024) / 1024;
    bool change = false;
    Expo next;
    // Manual mode asks for the requested time and the product of the requested analog and digital
    // gains (each at least 1024), both clamped to the sensor limits. change is set on every frame;
    // repeats are filtered out below through reqTimeUs and reqGain.
    if (manual) {
        next.timeUs = std::clamp<double>(i.exp.stManual.u32ExpTime, lim.minTime, lim.maxTime);
        next.gain = std::clamp<double>(static_cast<double>(std::max<uint32_t>(1024, i.exp.stManual.u32AGain)) *
                                           std::max<uint32_t>(1024, i.exp.stManual.u32DGain) / 1024,
                                       lim.minGain, lim.maxGain);
        change = true;
    }
    // Statistics: pipe 0's every frame (its AWB reports them), a band pipe's when its AE decides.
    const bool decide = !manual && F >= i.appliedAtFrame + 2;
    double m = 0, sat = 0;
    if (p == 0 || decide) {
        const ISP_AE_STATISTICS_CFG_S weights = i.stat.stAECfg;
        const uint32_t black = i.black.au16BlackLevel[0];
        // The linear picture's relative exposure, ms times gain over 10; for pipe 0 it serves as
        // the cache key.
        const double rel = f->exposure.timeMs * f->exposure.gain / 10.0;
        const bool band = p != 0 && f->recipe;
        // Frames with noise differ per pulse, so their statistics are stored but marked invalid
        // and never reused.
        const bool keep = p == 0 || (band && !f->recipe->noise);
        const uint64_t key = band ? f->recipe->key : 0;
        Isp::Metered &mm = i.metered;
        // A cached result is reused only when exposure, content key, black level and every weight
        // byte all match.
        if (keep && mm.valid && mm.rel == rel && mm.key == key && mm.black == black &&
            memcmp(&mm.weights, &weights, sizeof weights) == 0) {
            m = mm.mean;
            sat = mm.sat;
        } else {
            RgbStats rs;
            // Metering runs without the world lock; the state read afterwards may have changed
            // meanwhile, and the Metered record is replaced wholesale.
            lk.unlock();
            if (p == 0) {
                // The raw frame of pipe 0 carries no pixels: meter the linear picture it stands for.
                rs = meterRgb(rel, weights);
                m = rs.mean;
                sat = rs.satShare;
            } else if (band) {
                // The grid's samples straight from the recipe: the same values the frame holds once
                // rendered, at 1/256 of the cost, and the frame itself stays unrendered.
                std::vector<uint16_t> grid(static_cast<size_t>(kGridW) * kGridH);
                bandGrid(*f->recipe, grid.data());
                meterBand(grid.data(), weights, black, &m, &sat);
            }
            lk.lock();
            mm = Isp::Metered{keep, rel, key, black, weights, m, sat, rs.awb};
        }
        i.aveLum = static_cast<uint8_t>(std::clamp(m, 0.0, 255.0));
        // Only pipe 0 reports AWB gains; band pipes keep whatever awbGains held before.
        if (p == 0) i.awbGains = mm.awb;
    }
    if (decide) {
        const ISP_AE_ATTR_S &a = i.exp.stAuto;
        // A compensation of 0 means the target mean is 56.
        const double c = a.u8Compensation ? a.u8Compensation : 56;
        double total = oldTotal;
        // The cap is dropped when the scene version or the AE weights differ from those in force
        // at the last back-off.
        if (i.highlightScene != w.sceneVersion || memcmp(&i.highlightWeights, &i.stat.stAECfg, sizeof i.highlightWeights) != 0)
            i.highlightCap = 0;
        // u8MaxHistOffset / 25.5 gives the saturated share allowed, in per cent; for example, 51
        // allows 2 %. Above that share the total backs off to 80 %, and that total becomes the
        // cap.
        if (a.u8MaxHistOffset && sat > a.u8MaxHistOffset / 25.5) {
            total = oldTotal * 0.8;
            i.highlightCap = total;
            i.highlightScene = w.sceneVersion;
            i.highlightWeights = i.stat.stAECfg;
        } else if (std::fabs(m - c) > a.u8Tolerance) {
            // The step is proportional to target over mean but limited to between half and double
            // per decision. Example: mean 28 with target 56 doubles the total, and a mean of 14
            // also only doubles.
            total = std::clamp(oldTotal * c / std::max(m, 1.0), oldTotal * 0.5, oldTotal * 2);
            // Highlight priority: no raise past the highlight rule's last back-off. Within 1 % of the
            // exposure in force counts as no change (the sensor's steps round the total anyway).
            if (i.highlightCap > 0 && total > oldTotal) {
                total = std::min(total, i.highlightCap);
                if (total <= oldTotal * 1.01) total = oldTotal;
            }
        }
        if (total != oldTotal) {
            next = split(i, total, lim);
            // Pinned at a limit, the AE asks for what it asked last: the sensor has nothing new to take.
            change = next.timeUs != i.autoTimeUs || next.gain != i.autoGain;
        }
    }
    // 3: callbacks when something changed.
    if (change) {
        // A manual request already applied is not applied again.
        const bool same = manual && next.timeUs == i.reqTimeUs && next.gain == i.reqGain;
        if (!same) {
            applyExposure(p, regs.aeFn, next, lim, i, lk);
            // Restarts the two-frame wait before the next auto decision.
            i.appliedAtFrame = F;
            i.reqTimeUs = manual ? next.timeUs : -1;
            i.reqGain = manual ? next.gain : -1;
            i.autoTimeUs = manual ? -1 : next.timeUs;
            i.autoGain = manual ? -1 : next.gain;
        }
    }
    // 4: the register set, written at F + its delay through the board's own I2C path; the full set
    // of Init goes first, from the first frame on.
    for (PendingWrite &pw : i.initSet) {
        pw.dueFrame += F;
        i.pending.push_back(pw);
    }
    i.initSet.clear();
    ISP_SNS_REGS_INFO_S info{};
    info.bConfig = HI_TRUE;
    lk.unlock();
    regs.ispFn.pfn_cmos_get_sns_reg_info(p, &info);
    lk.lock();
    // At most ISP_MAX_SNS_REGS entries are read, whatever count the driver reports.
    for (uint32_t n = 0; n < std::min<uint32_t>(info.u32RegNum, ISP_MAX_SNS_REGS); ++n) {
        const ISP_I2C_DATA_S &d = info.astI2cData[n];
        if (!d.bUpdate) continue;
        // Only entries flagged bUpdate are queued. The device address is shifted right by one
        // before it is passed to the I2C write.
        i.pending.push_back({F + d.u8DelayFrmNum, info.unComBus.s8I2cDev, d.u8DevAddr >> 1, static_cast<uint16_t>(d.u32RegAddr),
                             static_cast<uint8_t>(d.u32Data), false, 0, 0});
    }
    if (info.stSlvSync.bUpdate)
        i.pending.push_back({F + info.stSlvSync.u8DelayFrmNum, 0, 0, 0, 0, true, info.stSlvSync.u32SlaveVsTime,
                             info.stSlvSync.u32SlaveBindDev});
    std::vector<PendingWrite> due;
    // Writes due at or before this frame leave the pending list in the order they were queued;
    // later ones wait for their frame.
    for (auto it = i.pending.begin(); it != i.pending.end();) {
        if (it->dueFrame <= F) {
            due.push_back(*it);
            it = i.pending.erase(it);
        } else {
            ++it;
        }
    }
    // Slave-sync entries change the generator's VS time under the lock; I2C writes go out after
    // the lock is released.
    for (const PendingWrite &pw : due)
        if (pw.slave && pw.dev < ISP_MAX_SLAVE_DEV) w.gen[pw.dev].attr.u32VsTime = pw.vsTime;
    lk.unlock();
    for (const PendingWrite &pw : due) {
        if (pw.slave) continue;
        // A failed write is journaled with its errno and is not retried.
        const int rc = zeldev::platformI2cWrite(pw.bus, pw.addr, pw.reg, pw.value, p, F);
        if (rc != 0) Jline("isp-i2c").num("pipe", p).num("frame", static_cast<long long>(F)).num("reg", pw.reg).num("errno", -rc).commit();
    }
    lk.lock();
    // 6: the channel frame.
    ViPipe &vp = w.pipe[p];
    // Without an enabled channel, no channel frame is made and the raw frame's work ends here.
    if (!vp.chnEnabled) return;
    const uint32_t size = p == 0 ? kRgbChnSize : kBandChnSize;
    // The channel frame, recorded: made from the raw frame's recipe (band pipes) or the test picture
    // (pipe 0) when something looks at it. Channel keys never equal raw keys: a block may serve either.
    auto r = std::make_shared<Recipe>();
    if (p == 0) {
        r->kind = Recipe::Kind::RgbChn;
        r->pipe = 0;
        r->pulse = f->pulse;
        r->exposure = f->exposure;
        r->srgb = i.gammaSet && i.gamma.bEnable && !i.mod.bitBypassGamma;
        // Bit 62 marks an RGB channel key. The exposure product times 1000 sits above the low bit,
        // which holds srgb. Example: 10 ms at gain 2 gives 20000 << 1, plus 1 when srgb.
        r->key = 1ull << 62 | static_cast<uint64_t>(std::llround(f->exposure.timeMs * f->exposure.gain * 1000)) << 1 | r->srgb;
    } else if (f->recipe) {
        *r = *f->recipe;
        r->kind = Recipe::Kind::BandChn;
        r->key = 1ull << 63 | f->recipe->key;
    }
    // A band pipe whose raw frame has no recipe takes a block without one.
    const BlockRef b = takeBlockLocked(size, "vi chn " + std::to_string(p), p == 0 || f->recipe ? std::move(r) : nullptr);
    // With no free block, the channel frame is lost, counted both as a VB failure and as a
    // "chn-vb" drop.
    if (!b.valid()) {
        ++vp.vbFail;
        ++w.counters[p].dropped["chn-vb"];
        return;
    }
    uint8_t *dst = blockPtr(b);
    // Copies the raw frame, including its info and exposure, then gives the copy its own id, the
    // channel flag and the new block. The height used below is the raw frame's.
    auto cf = std::make_shared<Frame>(*f);
    cf->id = w.nextFrameId++;
    cf->channel = true;
    cf->block = b;
    VIDEO_FRAME_S &v = cf->info.stVFrame;
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    const uint32_t stride = p == 0 ? kRgbChnStride : kBandW;
    v.u32Stride[0] = v.u32Stride[1] = stride;
    v.u64PhyAddr[0] = blockPhys(b);
    // The chroma plane follows the luma plane at stride times height bytes. For a band pipe that
    // is 2048 * 1536 = 3,145,728.
    v.u64PhyAddr[1] = v.u64PhyAddr[0] + static_cast<uint64_t>(stride) * v.u32Height;
    v.u64VirAddr[0] = reinterpret_cast<uintptr_t>(dst);
    v.u64VirAddr[1] = v.u64VirAddr[0] + static_cast<uint64_t>(stride) * v.u32Height;
    v.u64PrivateData = cf->id;
    cf->info.u32PoolId = b.pool;
    // Keeps only channel times within 2 s of the newest delivery time.
    vp.chnTimes.push_back(f->dueUs);
    while (!vp.chnTimes.empty() && vp.chnTimes.front() + 2000000 < f->dueUs) vp.chnTimes.pop_front();
    ++w.counters[p].channel;
    deliverLocked({HI_ID_VI, p, 0}, cf);  // VPSS group 0, or the display on a bench route
    // With a depth, the queue takes over the block reference from takeBlockLocked and the oldest
    // frames past the depth give theirs back. With depth 0, the reference goes back at once, so
    // the frame lives on only through what deliverLocked handed it to.
    if (vp.chn.u32Depth > 0) {
        vp.chnQ.push_back(cf);  // takes the block's reference
        while (vp.chnQ.size() > vp.chn.u32Depth) {
            unrefBlockLocked(vp.chnQ.front()->block);
            vp.chnQ.pop_front();
        }
    } else {
        unrefBlockLocked(b);
    }
    w.cv.notify_all();
}

// Init steps 6: the initial exposure from u32InitExposure (µs x gain factor).
void initialExposure(int p, std::unique_lock<std::mutex> &lk) {
    World &w = world();
    Isp &i = w.isp[p];
    // The initial exposure uses the auto limits even when the exposure attributes are manual.
    const Limits lim = limitsOf(i, false);
    // u32InitExposure is clamped between the smallest and largest reachable totals. Example: 20 to
    // 30000 µs with gains of 1024 to 65536 allow 20 to 1,920,000.
    const double total = std::clamp<double>(i.aeDft.u32InitExposure, lim.minTime * lim.minGain / 1024, lim.maxTime * lim.maxGain / 1024);
    const Expo e = split(i, total, lim);
    applyExposure(p, w.regs[p].aeFn, e, lim, i, lk);
}

// Registration needs all eight of these ISP slots set; MemInit, SetPubAttr, Init and runFrame call
// them without checking.
bool slotsMissing(const ISP_SENSOR_EXP_FUNC_S &f) {
    return !f.pfn_cmos_sensor_init || !f.pfn_cmos_sensor_exit || !f.pfn_cmos_sensor_global_init || !f.pfn_cmos_set_image_mode ||
           !f.pfn_cmos_set_wdr_mode || !f.pfn_cmos_get_isp_default || !f.pfn_cmos_get_isp_black_level ||
           !f.pfn_cmos_get_sns_reg_info;
}

// Registration needs all six of these AE slots set; Init and applyExposure call them without
// checking.
bool slotsMissing(const AE_SENSOR_EXP_FUNC_S &f) {
    return !f.pfn_cmos_get_ae_default || !f.pfn_cmos_fps_set || !f.pfn_cmos_inttime_update || !f.pfn_cmos_gains_update ||
           !f.pfn_cmos_again_calc_table || !f.pfn_cmos_dgain_calc_table;
}

// Runs fn (a callback) without the world lock, counted so Exit can wait for it.
template <typename F>
void callback(Isp &i, std::unique_lock<std::mutex> &lk, F fn) {
    // The count lets Exit wait until no callback is running. The notify after relocking wakes that
    // wait.
    ++i.callbacksInFlight;
    lk.unlock();
    fn();
    lk.lock();
    --i.callbacksInFlight;
    world().cv.notify_all();
}

}  // namespace

void ispDeliverLocked(int p, const FramePtr &f) {
    if (p < 0 || p >= kPipes) return;
    Isp &i = world().isp[p];
    // Frames are taken only while Run is looping and no Exit has been asked for.
    if (!i.running || i.exitRequested) return;
    // The queue holds its own block reference; Run gives it back after the frame, or when it drops
    // the frame.
    refBlockLocked(f->block);
    i.input.push_back(f);
    // At most 4 frames wait. Older ones are dropped, their references returned, and each counts as
    // lost on the pipe.
    while (i.input.size() > 4) {
        unrefBlockLocked(i.input.front()->block);
        i.input.pop_front();
        ++world().pipe[p].lost;
    }
    // Uses the pipe's own condition, so only its Run loop wakes.
    world().ispWake[p].notify_one();
}

// A snapshot of the pipe's registered driver tables. The id is 0 while no ISP callbacks are
// registered, and a pipe outside 0 to 6 gets an empty result.
SensorCallbacks sensorCallbacks(int pipe) {
    ensureStarted();
    SensorCallbacks c;
    if (pipe < 0 || pipe >= kPipes) return c;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    const IspRegs &r = w.regs[pipe];
    c.id = r.isp ? r.id : 0;
    c.isp = r.ispFn;
    c.ae = r.aeFn;
    c.awb = r.awbFn;
    return c;
}

}  // namespace zelhisi

extern "C" {

HI_S32 HI_MPI_ISP_SensorRegCallBack(VI_PIPE p, ISP_SNS_ATTR_INFO_S *attr, ISP_SENSOR_REGISTER_S *reg) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SensorRegCallBack", p);
    HI_S32 rc;
    // The failure switch is checked before any validation, so a scripted failure fires even for a
    // call that would be rejected.
    if (failFires("ISP_SensorRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    if (attr == nullptr || reg == nullptr || slotsMissing(reg->stSnsExp)) return done(j, HI_ERR_ISP_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    // A pipe registers its ISP callbacks once; a second registration returns EXIST until the first
    // is unregistered.
    if (w.regs[p].isp) return done(j, HI_ERR_ISP_EXIST);
    w.regs[p].isp = true;
    w.regs[p].id = attr->eSensorId;
    w.regs[p].ispFn = reg->stSnsExp;
    j.num("sensor", attr->eSensorId);
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_SensorUnRegCallBack(VI_PIPE p, SENSOR_ID id) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SensorUnRegCallBack", p);
    HI_S32 rc;
    if (failFires("ISP_SensorUnRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    // Unregistering is refused between MemInit and Exit, while the ISP may call these slots.
    if (w.isp[p].memInit) return done(j, HI_ERR_ISP_NOT_PERM);
    if (!w.regs[p].isp) return done(j, HI_ERR_ISP_UNEXIST);
    // The id must match the one given at registration.
    if (w.regs[p].id != id) return done(j, HI_ERR_ISP_ILLEGAL_PARAM);
    w.regs[p].isp = false;
    w.regs[p].ispFn = {};
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_AE_SensorRegCallBack(VI_PIPE p, ALG_LIB_S *lib, ISP_SNS_ATTR_INFO_S *attr, AE_SENSOR_REGISTER_S *reg) {
    ensureStarted();
    Jline j = call("HI_MPI_AE_SensorRegCallBack", p);
    HI_S32 rc;
    if (failFires("AE_SensorRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_AE_NOTREADY);
    // Unlike the ISP registration, a null library is also rejected here.
    if (lib == nullptr || attr == nullptr || reg == nullptr || slotsMissing(reg->stSnsExp)) return done(j, HI_ERR_AE_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.regs[p].ae) return done(j, HI_ERR_AE_EXIST);
    w.regs[p].ae = true;
    w.regs[p].aeFn = reg->stSnsExp;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_AE_SensorUnRegCallBack(VI_PIPE p, ALG_LIB_S *lib, SENSOR_ID id) {
    ensureStarted();
    Jline j = call("HI_MPI_AE_SensorUnRegCallBack", p);
    HI_S32 rc;
    if (failFires("AE_SensorUnRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_AE_NOTREADY);
    if (lib == nullptr) return done(j, HI_ERR_AE_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.isp[p].memInit) return done(j, HI_ERR_AE_NOT_PERM);
    if (!w.regs[p].ae) return done(j, HI_ERR_AE_UNEXIST);
    if (w.regs[p].id != id) return done(j, HI_ERR_AE_ILLEGAL_PARAM);
    w.regs[p].ae = false;
    w.regs[p].aeFn = {};
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_AWB_SensorRegCallBack(VI_PIPE p, ALG_LIB_S *lib, ISP_SNS_ATTR_INFO_S *attr, AWB_SENSOR_REGISTER_S *reg) {
    ensureStarted();
    Jline j = call("HI_MPI_AWB_SensorRegCallBack", p);
    HI_S32 rc;
    if (failFires("AWB_SensorRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_AWB_NOTREADY);
    // Only the AWB default slot is required; Init calls the spec-default slot only when it is set.
    if (lib == nullptr || attr == nullptr || reg == nullptr || !reg->stSnsExp.pfn_cmos_get_awb_default)
        return done(j, HI_ERR_AWB_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.regs[p].awb) return done(j, HI_ERR_AWB_EXIST);
    w.regs[p].awb = true;
    w.regs[p].awbFn = reg->stSnsExp;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_AWB_SensorUnRegCallBack(VI_PIPE p, ALG_LIB_S *lib, SENSOR_ID id) {
    ensureStarted();
    Jline j = call("HI_MPI_AWB_SensorUnRegCallBack", p);
    HI_S32 rc;
    if (failFires("AWB_SensorUnRegCallBack", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_AWB_NOTREADY);
    if (lib == nullptr) return done(j, HI_ERR_AWB_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.isp[p].memInit) return done(j, HI_ERR_AWB_NOT_PERM);
    if (!w.regs[p].awb) return done(j, HI_ERR_AWB_UNEXIST);
    if (w.regs[p].id != id) return done(j, HI_ERR_AWB_ILLEGAL_PARAM);
    w.regs[p].awb = false;
    w.regs[p].awbFn = {};
    return done(j, HI_SUCCESS);
}

// One body for the four AE and AWB library calls. The library name must match the expected one
// within ALG_LIB_NAME_SIZE_MAX bytes. Registering twice returns EXIST, and unregistering is
// refused once Init has run.
static HI_S32 libRegister(VI_PIPE p, ALG_LIB_S *lib, bool ae, bool on) {
    ensureStarted();
    Jline j = call(ae ? (on ? "HI_MPI_AE_Register" : "HI_MPI_AE_UnRegister") : (on ? "HI_MPI_AWB_Register" : "HI_MPI_AWB_UnRegister"), p);
    const MOD_ID_E mod = ae ? HI_ID_AE : HI_ID_AWB;
    HI_S32 rc;
    if (failFires(ae ? (on ? "AE_Register" : "AE_UnRegister") : (on ? "AWB_Register" : "AWB_UnRegister"), p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_DEF_ERR(mod, EN_ERR_NOTREADY));
    if (lib == nullptr) return done(j, HI_DEF_ERR(mod, EN_ERR_NULL_PTR));
    if (strncmp(lib->acLibName, ae ? HI_AE_LIB_NAME : HI_AWB_LIB_NAME, ALG_LIB_NAME_SIZE_MAX) != 0)
        return done(j, HI_DEF_ERR(mod, EN_ERR_ILLEGAL_PARAM));
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    bool &flag = ae ? w.regs[p].aeLib : w.regs[p].awbLib;
    if (on && flag) return done(j, HI_DEF_ERR(mod, EN_ERR_EXIST));
    if (!on && w.isp[p].initialised) return done(j, HI_DEF_ERR(mod, EN_ERR_NOT_PERM));
    if (!on && !flag) return done(j, HI_DEF_ERR(mod, EN_ERR_UNEXIST));
    flag = on;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_AE_Register(VI_PIPE p, ALG_LIB_S *lib) { return libRegister(p, lib, true, true); }
HI_S32 HI_MPI_AE_UnRegister(VI_PIPE p, ALG_LIB_S *lib) { return libRegister(p, lib, true, false); }
HI_S32 HI_MPI_AWB_Register(VI_PIPE p, ALG_LIB_S *lib) { return libRegister(p, lib, false, true); }
HI_S32 HI_MPI_AWB_UnRegister(VI_PIPE p, ALG_LIB_S *lib) { return libRegister(p, lib, false, false); }

HI_S32 HI_MPI_ISP_MemInit(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_MemInit", p);
    HI_S32 rc;
    if (failFires("ISP_MemInit", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    // MemInit needs a created VI pipe and registered ISP callbacks.
    if (!w.pipe[p].created || !w.regs[p].isp) return done(j, HI_ERR_ISP_NOTREADY);
    Isp &i = w.isp[p];
    if (i.memInit) return done(j, HI_ERR_ISP_EXIST);
    // Everything of the previous instance is reset except failAfter, so the isp-run-fail switch
    // survives MemInit.
    const int failAfter = i.failAfter;
    i = Isp{};
    i.failAfter = failAfter;
    i.memInit = true;
    // Defaults: every statistic on, unit weights.
    i.stat.unKey.u64Key = ~0ull;
    memset(i.stat.stAECfg.au8Weight, 1, sizeof i.stat.stAECfg.au8Weight);
    const ISP_SENSOR_EXP_FUNC_S fn = w.regs[p].ispFn;
    callback(i, lk, [&] { fn.pfn_cmos_sensor_global_init(p); });
    lk.unlock();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_SetPubAttr(VI_PIPE p, const ISP_PUB_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SetPubAttr", p);
    HI_S32 rc;
    if (failFires("ISP_SetPubAttr", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    Isp &i = w.isp[p];
    if (!i.memInit) return done(j, HI_ERR_ISP_NOTREADY);
    const VI_PIPE_ATTR_S &pa = w.pipe[p].attr;
    // Frame rate in (0, 240], and a non-empty window; window and sensor sizes within the pipe's
    // maxima. A NaN frame rate fails, since both comparisons are false.
    if (!(a->f32FrameRate > 0 && a->f32FrameRate <= 240) || a->stWndRect.u32Width == 0 || a->stWndRect.u32Height == 0 ||
        a->stWndRect.u32Width > pa.u32MaxW || a->stWndRect.u32Height > pa.u32MaxH || a->stSnsSize.u32Width > pa.u32MaxW ||
        a->stSnsSize.u32Height > pa.u32MaxH || a->enBayer >= BAYER_BUTT)
        return done(j, HI_ERR_ISP_ILLEGAL_PARAM);
    const ISP_SENSOR_EXP_FUNC_S fn = w.regs[p].ispFn;
    HI_S32 wdr = 0, mode = 0;
    // The sensor size is narrowed to 16 bits for the driver's image-mode record.
    ISP_CMOS_SENSOR_IMAGE_MODE_S im{static_cast<HI_U16>(a->stSnsSize.u32Width), static_cast<HI_U16>(a->stSnsSize.u32Height),
                                    a->f32FrameRate, a->u8SnsMode};
    callback(i, lk, [&] {
        wdr = fn.pfn_cmos_set_wdr_mode(p, WDR_MODE_NONE);
        mode = fn.pfn_cmos_set_image_mode(p, &im);
    });
    // WDR mode must succeed; image mode may return 0 or -2. Attributes are stored only after both
    // callbacks.
    if (wdr != 0 || (mode != 0 && mode != -2)) return done(j, HI_ERR_ISP_ILLEGAL_PARAM);
    i.pub = *a;
    i.pubAttr = true;
    lk.unlock();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_GetPubAttr(VI_PIPE p, ISP_PUB_ATTR_S *a) {
    ensureStarted();
    if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].pubAttr) return HI_ERR_ISP_NOTREADY;
    *a = w.isp[p].pub;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Init(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_Init", p);
    HI_S32 rc;
    if (failFires("ISP_Init", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    Isp &i = w.isp[p];
    const IspRegs regs = w.regs[p];
    // Init needs MemInit, public attributes, both libraries and both AE and AWB callback sets; the
    // ISP callbacks follow from MemInit.
    if (!i.memInit || !i.pubAttr || !regs.aeLib || !regs.awbLib || !regs.ae || !regs.awb) return done(j, HI_ERR_ISP_NOTREADY);
    if (i.initialised) return done(j, HI_ERR_ISP_EXIST);
    // 1-2: defaults and black level.
    ISP_CMOS_DEFAULT_S def{};
    ISP_CMOS_BLACK_LEVEL_S black{};
    AE_SENSOR_DEFAULT_S ae{};
    callback(i, lk, [&] {
        regs.ispFn.pfn_cmos_get_isp_default(p, &def);
        regs.ispFn.pfn_cmos_get_isp_black_level(p, &black);
        // 3-4: AE defaults, then the public frame rate.
        regs.aeFn.pfn_cmos_get_ae_default(p, &ae);
        regs.aeFn.pfn_cmos_fps_set(p, i.pub.f32FrameRate, &ae);
        // 5: AWB defaults.
        AWB_SENSOR_DEFAULT_S awb{};
        regs.awbFn.pfn_cmos_get_awb_default(p, &awb);
        if (regs.awbFn.pfn_cmos_get_awb_spec_default) {
            AWB_SPEC_SENSOR_DEFAULT_S spec{};
            regs.awbFn.pfn_cmos_get_awb_spec_default(p, &spec);
        }
    });
    i.sensorId = def.stSensorMode.u32SensorID;
    i.dngBits = def.stSensorMode.stDngRawFormat.u8BitsPerSample;
    i.whiteLevel = def.stSensorMode.stDngRawFormat.u32WhiteLevel;
    i.black = black;
    i.aeDft = ae;
    // The route from the AE defaults is taken only if SetAERouteAttr has not set one.
    if (i.route.u32TotalNum == 0) i.route = ae.stAERouteAttr;
    j.num("line_us", ae.u32HmaxTimes).num("black", black.au16BlackLevel[0]);
    // 6: the initial exposure.
    ++i.callbacksInFlight;
    initialExposure(p, lk);
    --i.callbacksInFlight;
    // 7-8: a full register set, then the sensor's own start.
    ISP_SNS_REGS_INFO_S info{};
    // bConfig false here, against true per frame in runFrame.
    info.bConfig = HI_FALSE;
    callback(i, lk, [&] {
        regs.ispFn.pfn_cmos_get_sns_reg_info(p, &info);
        regs.ispFn.pfn_cmos_sensor_init(p);
    });
    // Delays are kept relative to the start; runFrame adds the first processed frame's counter.
    i.initSet.clear();
    for (uint32_t n = 0; n < std::min<uint32_t>(info.u32RegNum, ISP_MAX_SNS_REGS); ++n) {
        const ISP_I2C_DATA_S &d = info.astI2cData[n];
        if (d.bUpdate)
            i.initSet.push_back({d.u8DelayFrmNum, info.unComBus.s8I2cDev, d.u8DevAddr >> 1, static_cast<uint16_t>(d.u32RegAddr),
                                 static_cast<uint8_t>(d.u32Data), false, 0, 0});
    }
    if (info.stSlvSync.bUpdate)
        i.initSet.push_back({info.stSlvSync.u8DelayFrmNum, 0, 0, 0, 0, true, info.stSlvSync.u32SlaveVsTime, info.stSlvSync.u32SlaveBindDev});
    // 9.
    i.initialised = true;
    lk.unlock();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_Run(VI_PIPE p) {
    ensureStarted();
    // An extra "enter" line is journaled at once because the call's own line is finished only when
    // Run returns, after Exit.
    Jline("call").str("op", "HI_MPI_ISP_Run").num("idx", p).str("state", "enter").commit();
    Jline j = call("HI_MPI_ISP_Run", p);
    HI_S32 rc;
    if (failFires("ISP_Run", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    Isp &i = w.isp[p];
    if (!i.initialised) return done(j, HI_ERR_ISP_NOTREADY);
    // A second Run on the same pipe is refused with BUSY while the first loops.
    if (i.running) return done(j, HI_ERR_ISP_BUSY);
    i.running = true;
    HI_S32 result = HI_SUCCESS;
    for (;;) {
        // Waits on the pipe's own condition. An exit request wins over queued input, and those
        // frames are dropped below.
        w.ispWake[p].wait(lk, [&] { return i.exitRequested || !i.input.empty(); });
        if (i.exitRequested) break;
        // isp-run-fail: after failAfter frames, Run returns NOTREADY once and the switch disarms.
        // With failAfter 3, frames 0 to 2 run and the next wake ends the loop.
        if (i.failAfter >= 0 && i.framesRun >= static_cast<uint64_t>(i.failAfter)) {
            result = HI_ERR_ISP_NOTREADY;
            i.failAfter = -1;
            Jline("fail").str("op", "ISP_Run").num("idx", p).commit();
            break;
        }
        FramePtr f = i.input.front();
        i.input.pop_front();
        ++i.callbacksInFlight;
        runFrame(p, f, lk);
        // Gives back the reference that ispDeliverLocked took.
        unrefBlockLocked(f->block);
        --i.callbacksInFlight;
        ++i.framesRun;
        w.cv.notify_all();
    }
    for (const FramePtr &f : i.input) unrefBlockLocked(f->block);
    i.input.clear();
    i.running = false;
    w.cv.notify_all();
    lk.unlock();
    return done(j, result);
}

HI_S32 HI_MPI_ISP_Exit(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_Exit", p);
    HI_S32 rc;
    if (failFires("ISP_Exit", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    Isp &i = w.isp[p];
    if (!i.memInit) return done(j, HI_ERR_ISP_NOTREADY);
    // Wakes Run on its own condition and any world waiter, then waits until Run has left and no
    // callback is in flight.
    i.exitRequested = true;
    w.ispWake[p].notify_all();
    w.cv.notify_all();
    waitUntilLocked(lk, UINT64_MAX, [&] { return !i.running && i.callbacksInFlight == 0; });
    const ISP_SENSOR_EXP_FUNC_S fn = w.regs[p].ispFn;
    // The sensor's exit runs only if Init completed.
    if (i.initialised && fn.pfn_cmos_sensor_exit) callback(i, lk, [&] { fn.pfn_cmos_sensor_exit(p); });
    const int failAfter = i.failAfter;
    // The reset also clears exitRequested, so a pipe can go through MemInit, Init and Run again;
    // failAfter is kept.
    i = Isp{};
    i.failAfter = failAfter;
    lk.unlock();
    return done(j, HI_SUCCESS);
}

// Get and Set for a plain ISP attribute. Get is not journaled; Set is. Both need MemInit. Set
// validates with CHECK before taking the lock, then stores the record as given.
#define ISP_ATTR_ACCESS(NAME, TYPE, FIELD, CHECK, AFTER)                               \
    HI_S32 HI_MPI_ISP_Get##NAME(VI_PIPE p, TYPE *a) {                                   \
        ensureStarted();                                                                \
        HI_S32 rc;                                                                      \
        if (failFires("ISP_Get" #NAME, p, &rc)) return rc;                              \
        if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;                                    \
        if (a == nullptr) return HI_ERR_ISP_NULL_PTR;                                   \
        World &w = world();                                                             \
        std::lock_guard<std::mutex> lk(w.m);                                            \
        if (!w.isp[p].memInit) return HI_ERR_ISP_NOTREADY;                              \
        *a = w.isp[p].FIELD;                                                            \
        AFTER;                                                                          \
        return HI_SUCCESS;                                                              \
    }                                                                                   \
    HI_S32 HI_MPI_ISP_Set##NAME(VI_PIPE p, const TYPE *a) {                             \
        ensureStarted();                                                                \
        Jline j = call("HI_MPI_ISP_Set" #NAME, p);                                      \
        HI_S32 rc;                                                                      \
        if (failFires("ISP_Set" #NAME, p, &rc)) return done(j, rc);                     \
        if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);                           \
        if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);                          \
        if (!(CHECK)) return done(j, HI_ERR_ISP_ILLEGAL_PARAM);                         \
        World &w = world();                                                             \
        std::lock_guard<std::mutex> lk(w.m);                                            \
        if (!w.isp[p].memInit) return done(j, HI_ERR_ISP_NOTREADY);                     \
        w.isp[p].FIELD = *a;                                                            \
        return done(j, HI_SUCCESS);                                                     \
    }

// Every AE zone weight must be 0 to 15.
static bool weightsOk(const ISP_STATISTICS_CFG_S *a) {
    for (const auto &row : a->stAECfg.au8Weight)
        for (HI_U8 v : row)
            if (v > 15) return false;
    return true;
}

// Op types and strategy must be in range; each auto range needs min at most max, a time minimum of
// at least 1, and gain minimums of at least 1024.
static bool exposureOk(const ISP_EXPOSURE_ATTR_S *a) {
    const ISP_AE_ATTR_S &s = a->stAuto;
    auto range = [](const ISP_AE_RANGE_S &r) { return r.u32Min <= r.u32Max; };
    return a->enOpType < OP_TYPE_BUTT && a->stManual.enExpTimeOpType < OP_TYPE_BUTT && a->stManual.enAGainOpType < OP_TYPE_BUTT &&
           a->stManual.enDGainOpType < OP_TYPE_BUTT && a->stManual.enISPDGainOpType < OP_TYPE_BUTT && range(s.stExpTimeRange) &&
           range(s.stAGainRange) && range(s.stDGainRange) && range(s.stISPDGainRange) && range(s.stSysGainRange) &&
           s.stExpTimeRange.u32Min >= 1 && s.stAGainRange.u32Min >= 1024 && s.stDGainRange.u32Min >= 1024 &&
           s.stISPDGainRange.u32Min >= 1024 && s.enAEStrategyMode < AE_STRATEGY_MODE_BUTT;
}

// 1 to ISP_AE_ROUTE_MAX_NODES nodes, with time times gain never decreasing along the route, the
// order split relies on.
static bool routeOk(const ISP_AE_ROUTE_S *a) {
    if (a->u32TotalNum < 1 || a->u32TotalNum > ISP_AE_ROUTE_MAX_NODES) return false;
    double last = 0;
    for (uint32_t n = 0; n < a->u32TotalNum; ++n) {
        const double v = static_cast<double>(a->astRouteNode[n].u32IntTime) * a->astRouteNode[n].u32SysGain;
        if (v < last) return false;
        last = v;
    }
    return true;
}

static bool ccmOk(const ISP_COLORMATRIX_ATTR_S *a) {
    // Needs 1 to CCM_MATRIX_NUM tables.
    if (a->stAuto.u16CCMTabNum < 1 || a->stAuto.u16CCMTabNum > CCM_MATRIX_NUM) return false;
    for (uint16_t t = 0; t < a->stAuto.u16CCMTabNum; ++t)
        for (HI_U16 v : a->stAuto.astCCMTab[t].au16CCM)
            if ((v & 0x7FFF) > 0x7FFF) return false;
    return true;
}

// New statistics weights take effect at the next metering; they also end the highlight cap and
// miss the metering cache through the byte compare in runFrame.
ISP_ATTR_ACCESS(StatisticsConfig, ISP_STATISTICS_CFG_S, stat, weightsOk(a), )
ISP_ATTR_ACCESS(WBAttr, ISP_WB_ATTR_S, wb, a->enOpType < OP_TYPE_BUTT, )
ISP_ATTR_ACCESS(AERouteAttr, ISP_AE_ROUTE_S, route, routeOk(a), )
ISP_ATTR_ACCESS(CCMAttr, ISP_COLORMATRIX_ATTR_S, ccm, ccmOk(a), )
ISP_ATTR_ACCESS(SaturationAttr, ISP_SATURATION_ATTR_S, sat, a->enOpType < OP_TYPE_BUTT, )

HI_S32 HI_MPI_ISP_GetModuleControl(VI_PIPE p, ISP_MODULE_CTRL_U *a) {
    ensureStarted();
    if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].memInit) return HI_ERR_ISP_NOTREADY;
    *a = w.isp[p].mod;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetModuleControl(VI_PIPE p, const ISP_MODULE_CTRL_U *a) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SetModuleControl", p);
    HI_S32 rc;
    if (failFires("ISP_SetModuleControl", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].memInit) return done(j, HI_ERR_ISP_NOTREADY);
    // bitBypassGamma from this record decides, together with the gamma attributes, whether pipe
    // 0's channel frames are made as sRGB.
    w.isp[p].mod = *a;
    j.str("key", std::to_string(a->u64Key));
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_GetGammaAttr(VI_PIPE p, ISP_GAMMA_ATTR_S *a) {
    ensureStarted();
    if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].memInit) return HI_ERR_ISP_NOTREADY;
    *a = w.isp[p].gamma;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetGammaAttr(VI_PIPE p, const ISP_GAMMA_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SetGammaAttr", p);
    HI_S32 rc;
    if (failFires("ISP_SetGammaAttr", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);
    if (a->enCurveType >= ISP_GAMMA_CURVE_BUTT) return done(j, HI_ERR_ISP_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].memInit) return done(j, HI_ERR_ISP_NOTREADY);
    w.isp[p].gamma = *a;
    // srgb needs gammaSet, bEnable and no gamma bypass.
    w.isp[p].gammaSet = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_GetExposureAttr(VI_PIPE p, ISP_EXPOSURE_ATTR_S *a) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("ISP_GetExposureAttr", p, &rc)) return rc;
    if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    const Isp &i = w.isp[p];
    if (!i.memInit) return HI_ERR_ISP_NOTREADY;
    *a = i.exp;
    // Time is lines times µs per line; ISP digital gain is always reported as 1024.
    if (i.exp.enOpType == OP_TYPE_AUTO) {
        // In auto mode the manual values mirror the exposure in force.
        a->stManual.u32ExpTime = static_cast<HI_U32>(i.lines * std::max<uint32_t>(1, i.aeDft.u32HmaxTimes));
        a->stManual.u32AGain = i.againLin;
        a->stManual.u32DGain = i.dgainLin;
        a->stManual.u32ISPDGain = 1024;
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetExposureAttr(VI_PIPE p, const ISP_EXPOSURE_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SetExposureAttr", p);
    HI_S32 rc;
    if (failFires("ISP_SetExposureAttr", p, &rc)) return done(j, rc);
    if (!ispPipe(p)) return done(j, HI_ERR_ISP_NOTREADY);
    if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);
    if (!exposureOk(a)) return done(j, HI_ERR_ISP_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.isp[p].memInit) return done(j, HI_ERR_ISP_NOTREADY);
    w.isp[p].exp = *a;
    // New exposure attributes end the highlight cap.
    w.isp[p].highlightCap = 0;
    j.num("op_type", a->enOpType).num("time", a->stManual.u32ExpTime).num("again", a->stManual.u32AGain);
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_ISP_QueryExposureInfo(VI_PIPE p, ISP_EXP_INFO_S *a) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("ISP_QueryExposureInfo", p, &rc)) return rc;
    if (!ispPipe(p)) return HI_ERR_ISP_NOTREADY;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    const Isp &i = w.isp[p];
    // Needs Init rather than MemInit, since the exposure is only known from then on.
    if (!i.initialised) return HI_ERR_ISP_NOTREADY;
    *a = ISP_EXP_INFO_S{};
    a->u32ExpTime = static_cast<HI_U32>(i.lines * std::max<uint32_t>(1, i.aeDft.u32HmaxTimes));
    a->u32AGain = i.againLin;
    a->u32DGain = i.dgainLin;
    a->u32ISPDGain = 1024;
    // Integer steps: for example, 5000 µs, again 2048 and dgain 1536 give 5000 * 2048 / 1024 =
    // 10000, then 10000 * 1536 / 1024 = 15000.
    a->u32Exposure = static_cast<HI_U32>(static_cast<uint64_t>(a->u32ExpTime) * i.againLin / 1024 * i.dgainLin / 1024);
    a->u8AveLum = i.aveLum;
    // The frame rate in hundredths, from the public attributes.
    a->u32Fps = static_cast<HI_U32>(i.pub.f32FrameRate * 100);
    // ISO 100 at unit gain; 2048 and 1536 give 200, then 300.
    a->u32ISO = 100 * i.againLin / 1024 * i.dgainLin / 1024;
    a->stAERoute = i.route;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_GetSnsSlaveAttr(SLAVE_DEV d, ISP_SLAVE_SNS_SYNC_S *a) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("ISP_GetSnsSlaveAttr", d, &rc)) return rc;
    // Slave attributes need no ISP state, only a device below ISP_MAX_SLAVE_DEV.
    if (d < 0 || d >= ISP_MAX_SLAVE_DEV) return HI_ERR_ISP_INVALID_DEVID;
    if (a == nullptr) return HI_ERR_ISP_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    *a = w.gen[d].attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetSnsSlaveAttr(SLAVE_DEV d, const ISP_SLAVE_SNS_SYNC_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_ISP_SetSnsSlaveAttr", d);
    HI_S32 rc;
    if (failFires("ISP_SetSnsSlaveAttr", d, &rc)) return done(j, rc);
    if (d < 0 || d >= ISP_MAX_SLAVE_DEV) return done(j, HI_ERR_ISP_INVALID_DEVID);
    if (a == nullptr) return done(j, HI_ERR_ISP_NULL_PTR);
    // Journaled before the lock, straight from the caller's record.
    j.hex("cfg", a->unCfg.u32Bytes).num("vs", a->u32VsTime).num("hs", a->u32HsTime);
    World &w = world();
    {
        std::lock_guard<std::mutex> lk(w.m);
        // Pulses follow the shared epoch, so a new record keeps the phase.
        w.gen[d].attr = *a;
        w.gen[d].written = true;
    }
    // Called after the lock is released, so waiters see the new generator timing at once.
    wakeAll();
    return done(j, HI_SUCCESS);
}

}  // extern "C"
