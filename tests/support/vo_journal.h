// The HDMI output as the media stand-in's journal shows it: the VO and HDMI calls in order, and the
// output switches they stand for.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "hisim.h"

namespace zeltest {

// One VO or HDMI call: its name without "HI_MPI_" and its result (0 on success).
struct VoOp {
    std::string op;
    long long result;
    bool operator==(const VoOp &o) const { return op == o.op && result == o.result; }
};

inline std::vector<VoOp> voOps() {
    std::vector<VoOp> out;
    for (const std::string &l : zelhisi::journalLines()) {
        cJSON *j = cJSON_Parse(l.c_str());
        if (j == nullptr) continue;
        const cJSON *ev = cJSON_GetObjectItemCaseSensitive(j, "event");
        const cJSON *op = cJSON_GetObjectItemCaseSensitive(j, "op");
        const cJSON *rc = cJSON_GetObjectItemCaseSensitive(j, "result");
        if (cJSON_IsString(ev) && std::string(ev->valuestring) == "call" && cJSON_IsString(op)) {
            const std::string name = op->valuestring;
            if (name.rfind("HI_MPI_VO_", 0) == 0 || name.rfind("HI_MPI_HDMI_", 0) == 0) {
                long long r = 0;
                if (cJSON_IsNumber(rc)) r = static_cast<long long>(rc->valuedouble);
                if (cJSON_IsString(rc)) r = std::stoll(rc->valuestring, nullptr, 0);
                out.push_back({name.substr(7), r});
            }
        }
        cJSON_Delete(j);
    }
    return out;
}

// "voControl(1)" for each start of the output (its device set-up, refused or not) and "voControl(0)"
// for each stop (its HDMI stop), in order.
inline std::vector<std::string> voSwitches() {
    std::vector<std::string> out;
    for (const VoOp &o : voOps()) {
        if (o.op == "VO_SetPubAttr") out.push_back("voControl(1)");
        if (o.op == "HDMI_Stop") out.push_back("voControl(0)");
    }
    return out;
}

}  // namespace zeltest
