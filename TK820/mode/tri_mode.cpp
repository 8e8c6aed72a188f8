// Trigger modes: the table reader that start-up runs, and the overlap distance.
#include "mode/tri_mode.h"

#include <sqlite3.h>

#include <cstdio>

#include "Database/db_row.h"
#include "logger/logger.h"

modeConfigInfo modeConfig;
MODE_TYPE mode_type = TRI_MODE_OFF;
double distanceARB = 0;

namespace {

constexpr const char *CONFIG_DB = "/opt/zel/config/config.db";

// PhotoMode, or -1 after the log line when the query failed or the row is missing.
int readPhotoMode(sqlite3 *db) {
    DbRowText v;
    if (readDbRow(db, "trigger", "PhotoMode", v) != SQLITE_OK || v[0] == '\0') {
        kx_printf(KX_LOG_ERROR, "load parameter error: PhotoMode\n");
        return -1;
    }
    return rowToInt(v.data());
}

}  // namespace

double calcOverlapDistance(float fAltitude, float fOverlapRate) {
    double f = fOverlapRate > 95 ? 264960.0 : (1 - fOverlapRate / 100.0) * 5299200;
    return fAltitude * f / 7840000;
}

int loadSwitchModeFromDB(modeConfigInfo *info) {
    if (info == nullptr) return -1;
    SettingsDb db(CONFIG_DB);
    if (!db) return -1;
    int mode = readPhotoMode(db.get());
    auto real = [&](const char *item) {
        DbRowText v;
        readDbRow(db.get(), "trigger", item, v);
        return rowToFloat(v.data());
    };
    float fTime = real("TimeInterval");
    info->time_mode.fTime = fTime < 1 ? 1 : fTime;
    info->time_mode.fLowLtdHeight = real("MinValidAltitude");
    DbRowText v;
    readDbRow(db.get(), "trigger", "SignalTrigType", v);
    info->out_mode.cSignalTrigType = static_cast<uint8_t>(rowToInt(v.data()));
    info->out_mode.fPwmThreshold = real("PwmThreshold");
    info->ovlp_mode.fOverlapRate = real("Overlap");
    info->ovlp_mode.fAltitude = real("FlyAltitude");
    return mode;
}

int initTrimodePara() {
    mode_type = static_cast<MODE_TYPE>(loadSwitchModeFromDB(&modeConfig));
    float rate = modeConfig.ovlp_mode.fOverlapRate;
    float altitude = modeConfig.ovlp_mode.fAltitude;
    printf("ovlp: %f, altitude: %f\n", rate, altitude);
    if (mode_type == TRI_MODE_OVLP) distanceARB = calcOverlapDistance(altitude, rate);
    return 0;
}

int getTriggerMode() {
    SettingsDb db(CONFIG_DB);
    if (!db) return -1;
    return readPhotoMode(db.get());
}
