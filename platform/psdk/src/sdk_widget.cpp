// Widgets of the pilot's app: the description files the payload registers, its handler list checked
// against them, the pilot's widget actions ("sim_pilot"), the app's reads of every widget
// ("sim_app_poll"), and the floating window with its history.
#include <cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Upper bound on both the poll record and the floating-text history; when a push would exceed it,
// the oldest entry is dropped.
constexpr size_t kHistory = 20000;
constexpr uint64_t kPollUs = 1000000;      // the app reads every widget once a second
constexpr uint64_t kButtonUpUs = 100000;   // a press sends 1, then 0 this much later
constexpr size_t kFloatingMaxBytes = 300;
constexpr const char *kDescriptionFile = "widgets.json";
// Indexed by widget type, so kTypeNames[d.type] gives the file's name for a type that readWidget
// already accepted.
constexpr const char *kTypeNames[] = {"", "button", "switch", "scale", "list", "int_input_box"};
constexpr int kScaleMax = 100;  // ours: a scale runs 0-100

using Layout = std::vector<WidgetDesc>;

// All widget state is shared between the SDK entry points, the pilot's actions and the poll pass,
// and every field is read or written under m.
struct WidgetSim {
    std::mutex m;
    bool inited = false;
    std::optional<Layout> defaultLayout;
    // Per-language layouts, indexed by the app language as DjiWidget_RegUiConfigByDirPath and
    // shownLayout use it.
    std::optional<Layout> layouts[2];
    std::vector<T_DjiWidgetHandlerListItem> handlers;
    // Last value each widget returned to a successful poll, keyed by widget index; a failed read
    // leaves the earlier value in place.
    std::map<uint32_t, int32_t> view;
    std::deque<WidgetPoll> polls;
    // Simulated microsecond time before which widgetPoll does nothing; widgetReset sets it back to
    // 0 so the next pass polls at once.
    uint64_t nextPoll = 0;
    // Text shown in the floating window now, empty until the first accepted message.
    std::optional<std::string> current;
    std::deque<FloatingText> history;
};

WidgetSim &W() {
    // The heap object is never deleted, so it stays valid for any caller at any point in the
    // process's life.
    static WidgetSim &w = *new WidgetSim;
    return w;
}

int typeNamed(std::string_view name) {
    // Returns 0 when no name matches, and readWidget treats 0 as an unknown type.
    for (int t = DJI_WIDGET_TYPE_BUTTON; t <= DJI_WIDGET_TYPE_INT_INPUT_BOX; ++t)
        if (name == kTypeNames[t]) return t;
    return 0;
}

// Accepts only a JSON number that is a whole value within [lo, hi]; for example 3.5 or 1e12
// against a 32-bit range fail, and v still holds the read value even on failure.
bool integral(const cJSON *item, double lo, double hi, double &v) {
    if (!cJSON_IsNumber(item)) return false;
    v = item->valuedouble;
    return v >= lo && v <= hi && std::floor(v) == v;
}

// One entry of the file, or the fault in err.
std::optional<WidgetDesc> readWidget(const cJSON *w, std::string &err) {
    WidgetDesc d;
    double v = 0;
    // The index is checked first because every later message is prefixed with it.
    if (!cJSON_IsObject(w) || !integral(cJSON_GetObjectItemCaseSensitive(w, "index"), 0, UINT32_MAX, v)) {
        err = "a widget without an index";
        return std::nullopt;
    }
    d.index = static_cast<uint32_t>(v);
    const std::string which = "widget " + std::to_string(d.index) + ": ";
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(w, "type");
    d.type = cJSON_IsString(type) ? typeNamed(type->valuestring) : 0;
    if (d.type == 0) {
        err = which + "type is none of button, switch, scale, list, int_input_box";
        return std::nullopt;
    }
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(w, "name");
    if (!cJSON_IsString(name)) {
        err = which + "no name";
        return std::nullopt;
    }
    d.name = name->valuestring;
    if (d.type == DJI_WIDGET_TYPE_LIST) {
        const cJSON *items = cJSON_GetObjectItemCaseSensitive(w, "items");
        // A list accepts any array items; only their count is kept, which bounds the values the
        // app may send (0 to items-1).
        int n = cJSON_IsArray(items) ? cJSON_GetArraySize(items) : 0;
        if (n == 0) {
            err = which + "a list needs its items";
            return std::nullopt;
        }
        d.items = static_cast<uint32_t>(n);
    } else if (d.type == DJI_WIDGET_TYPE_INT_INPUT_BOX) {
        double lo = 0, hi = 0;
        // Bounds are checked as whole 32-bit numbers before the casts below, so the casts cannot
        // overflow; min equal to max is allowed.
        if (!integral(cJSON_GetObjectItemCaseSensitive(w, "min"), INT32_MIN, INT32_MAX, lo) ||
            !integral(cJSON_GetObjectItemCaseSensitive(w, "max"), INT32_MIN, INT32_MAX, hi) || lo > hi) {
            err = which + "an integer box needs min <= max";
            return std::nullopt;
        }
        d.min = static_cast<int32_t>(lo);
        d.max = static_cast<int32_t>(hi);
    }
    return d;
}

// The layout in dir's description file, or the fault in err.
std::optional<Layout> readLayout(const char *dir, std::string &err) {
    struct stat st {};
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = std::string("no directory ") + dir;
        return std::nullopt;
    }
    const std::string path = std::string(dir) + "/" + kDescriptionFile;
    std::ifstream in(path);
    if (!in) {
        err = "no " + path;
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A parse failure yields a null root, which cJSON_GetObjectItemCaseSensitive returns null for,
    // so malformed text ends in the "not an object" error below.
    cJSON *root = cJSON_Parse(text.str().c_str());
    const cJSON *widgets = cJSON_GetObjectItemCaseSensitive(root, "widgets");
    std::optional<Layout> layout;
    if (!cJSON_IsArray(widgets)) {
        err = path + ": not an object with a \"widgets\" array";
    } else {
        layout.emplace();
        const cJSON *w = nullptr;
        cJSON_ArrayForEach(w, widgets) {
            std::optional<WidgetDesc> d = readWidget(w, err);
            // A duplicate index overwrites err here, so the message names the repeat and not any
            // fault of readWidget.
            bool dup = d && std::any_of(layout->begin(), layout->end(),
                                        [&](const WidgetDesc &e) { return e.index == d->index; });
            if (dup) err = "widget " + std::to_string(d->index) + " twice";
            if (!d || dup) {
                err = path + ": " + err;
                // Any bad entry discards the whole layout, so a registration keeps either every
                // widget of the file or none.
                layout.reset();
                break;
            }
            layout->push_back(*d);
        }
    }
    cJSON_Delete(root);
    return layout;
}

// Registration of a layout: 228 before DjiWidget_Init, 227 for a missing or bad file.
T_DjiReturnCode registerLayout(const char *dir, std::optional<Layout> &slot, std::string &note) {
    // The caller holds W().m. The init check comes before the null check, so a null path before
    // DjiWidget_Init still reports the state error.
    if (!W().inited) return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    if (dir == nullptr) return DJI_RC_INVALID_PARAMETER;
    std::optional<Layout> layout = readLayout(dir, note);
    if (!layout) return DJI_RC_INVALID_PARAMETER;
    // The slot is replaced only on success, so a bad file leaves an earlier registration of that
    // slot intact.
    slot = std::move(layout);
    return DJI_RC_SUCCESS;
}

// The first way the list fails the layout (a widget of the file without a handler of its index and
// type), or "".
std::string mismatch(const Layout &layout, const char *which, const std::vector<T_DjiWidgetHandlerListItem> &list) {
    // The check runs only from file widgets to handlers: a handler for an index absent from the
    // file is not reported.
    for (const WidgetDesc &d : layout) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const T_DjiWidgetHandlerListItem &h) { return h.widgetIndex == d.index; });
        std::string w = std::string(which) + " layout: widget " + std::to_string(d.index) + " (" +
                        kTypeNames[d.type] + ") ";
        if (it == list.end()) return w + "has no handler";
        if (it->widgetType != d.type) return w + "is registered as type " + std::to_string(it->widgetType);
    }
    return "";
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool validUtf8(std::string_view s) {
    // Bytes below 0x80 pass alone. Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused because they
    // can only start overlong or out-of-range forms. lo and hi narrow the second byte's range for
    // the leads that could otherwise start an overlong form, a surrogate, or a value past
    // U+10FFFF.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The length test comes first so that the second-byte read, and the continuation-byte
        // reads after it, never go past n.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The layout the app shows now: that of its language when registered, else the default.
std::optional<Layout> shownLayout() {
    // The language is read before the lock, and the layout is returned as a copy so callers can
    // walk it without holding W().m.
    uint8_t language = config().appLanguage;
    std::lock_guard<std::mutex> lk(W().m);
    // Only languages 0 and 1 have slots; any other value, or an unregistered slot, falls back to
    // the default layout, which may itself be empty.
    if (language < 2 && W().layouts[language]) return W().layouts[language];
    return W().defaultLayout;
}

std::optional<T_DjiWidgetHandlerListItem> handlerOf(uint32_t index) {
    std::lock_guard<std::mutex> lk(W().m);
    for (const T_DjiWidgetHandlerListItem &h : W().handlers)
        if (h.widgetIndex == index) return h;
    return std::nullopt;
}

// Why the app would not send v to d, or "".
std::string refusal(const WidgetDesc &d, int64_t v) {
    // Buttons and switches keep the default range 0-1. A scale runs 0 to kScaleMax, and a list
    // runs 0 to items-1, so 3 items allow 0-2. An integer box uses its own min and max.
    int64_t lo = 0, hi = 1;
    if (d.type == DJI_WIDGET_TYPE_SCALE) hi = kScaleMax;
    if (d.type == DJI_WIDGET_TYPE_LIST) hi = d.items - 1;
    if (d.type == DJI_WIDGET_TYPE_INT_INPUT_BOX) lo = d.min, hi = d.max;
    if (v >= lo && v <= hi) return "";
    return "the app sends " + std::to_string(lo) + "-" + std::to_string(hi) + " to widget " +
           std::to_string(d.index) + " (" + d.name + "), not " + std::to_string(v);
}

// One call of a widget handler under the service's mutex; a failure rule on op (argument: the
// widget index) stands in for the handler's answer.
template <class F>
T_DjiReturnCode callHandler(const char *op, uint32_t index, Args &args, bool counted, F &&call) {
    // A matching failure rule returns its code without calling the handler, and the journal marks
    // that entry "rule".
    if (auto code = failRule(op, index)) {
        journalCall(true, op, args, *code, counted, "rule");
        return *code;
    }
    T_DjiReturnCode rc;
    {
        // The handler runs inside the ServiceCall scope, which ends before the call is journalled.
        ServiceCall service(SVC_WIDGET);
        rc = call();
    }
    journalCall(true, op, args, rc, counted);
    return rc;
}

T_DjiReturnCode callSet(const T_DjiWidgetHandlerListItem &h, int32_t value) {
    Args a;
    a.u("index", h.widgetIndex).i("type", h.widgetType).i("value", value);
    return callHandler("SetWidgetValue", h.widgetIndex, a, false,
                       [&] { return h.SetWidgetValue(h.widgetType, h.widgetIndex, value, h.userData); });
}

// One app read of one widget: it journals the call, appends a line to app_view.jsonl, then records
// the poll under the lock. The caller must not hold W().m, because the lock is taken here.
void pollOne(const T_DjiWidgetHandlerListItem &h, uint64_t now) {
    WidgetPoll p;
    p.simUs = now;
    p.index = h.widgetIndex;
    Args a;
    a.u("index", h.widgetIndex);
    if (auto code = failRule("GetWidgetValue", h.widgetIndex)) {
        p.result = *code;
        journalCall(true, "GetWidgetValue", a, p.result, true, "rule");
    } else {
        {
            ServiceCall service(SVC_WIDGET);
            p.result = h.GetWidgetValue(h.widgetType, h.widgetIndex, &p.value, h.userData);
        }
        // The value is journalled even when the getter failed, but it goes into the output line
        // and the view only on success.
        a.i("value", p.value);
        journalCall(true, "GetWidgetValue", a, p.result, true);
    }
    Args line;
    line.u("simUs", p.simUs).s("service", "widget").s("getter", "GetWidgetValue").u("index", p.index);
    line.u("result", p.result);
    if (p.result == DJI_RC_SUCCESS) line.i("value", p.value);
    appendOutput("app_view.jsonl", "{" + line.text() + "}\n");
    std::lock_guard<std::mutex> lk(W().m);
    if (p.result == DJI_RC_SUCCESS) W().view[p.index] = p.value;
    W().polls.push_back(p);
    // Bounded like the history: once the deque is past kHistory, the oldest poll is dropped.
    if (W().polls.size() > kHistory) W().polls.pop_front();
}

}  // namespace

// Returns a copy of the registration state taken under the lock, so it stays consistent even while
// the SDK calls run.
WidgetRegistration widgetRegistration() {
    std::lock_guard<std::mutex> lk(W().m);
    const WidgetSim &w = W();
    return {w.inited, w.defaultLayout, {w.layouts[0], w.layouts[1]}, w.handlers};
}

// Empty until a successful poll of that index, and again after widgetReset.
std::optional<int32_t> widgetValue(uint32_t index) {
    std::lock_guard<std::mutex> lk(W().m);
    auto it = W().view.find(index);
    if (it == W().view.end()) return std::nullopt;
    return it->second;
}

// With no index, every kept poll is returned, oldest first; with an index, only that widget's
// polls.
std::vector<WidgetPoll> widgetPolls(std::optional<uint32_t> index) {
    std::lock_guard<std::mutex> lk(W().m);
    std::vector<WidgetPoll> out;
    for (const WidgetPoll &p : W().polls)
        if (!index || p.index == *index) out.push_back(p);
    return out;
}

std::optional<std::string> floatingText() {
    std::lock_guard<std::mutex> lk(W().m);
    return W().current;
}

std::vector<FloatingText> floatingHistory() {
    std::lock_guard<std::mutex> lk(W().m);
    return {W().history.begin(), W().history.end()};
}

// Verbs: "widget" is checked against the shown layout and the value range; "widget_raw" sends any
// 32-bit value; "button" takes no value and presses with 1. An empty return means the verb belongs
// elsewhere.
std::string widgetAction(std::string_view verb, std::string_view rest) {
    if (verb != "widget" && verb != "button" && verb != "widget_raw") return "";
    int64_t index = 0, value = 1;
    if (!parseInt(nextWord(rest), index) || index < 0 || index > UINT32_MAX ||
        (verb != "button" && (!parseInt(nextWord(rest), value) || value < INT32_MIN || value > INT32_MAX)))
        return "error " + std::string(verb) + (verb == "button" ? " needs an index" : " needs an index and a value");
    if (!applicationStarted()) return "error the application has not started";
    // A copy of the handler entry is used, so the call runs without W().m held even if the list is
    // replaced meanwhile.
    std::optional<T_DjiWidgetHandlerListItem> h = handlerOf(static_cast<uint32_t>(index));
    if (!h) return "error no handler registered for widget " + std::to_string(index);
    if (verb == "widget") {
        std::optional<Layout> layout = shownLayout();
        const WidgetDesc *d = nullptr;
        if (layout)
            for (const WidgetDesc &e : *layout)
                if (e.index == index) d = &e;
        if (d == nullptr) return "error widget " + std::to_string(index) + " is not in the app's layout";
        std::string why = refusal(*d, value);
        if (!why.empty()) return "error " + why;
    }
    T_DjiReturnCode rc = callSet(*h, static_cast<int32_t>(value));
    // The release with 0 is sent only if the press succeeded. It follows kButtonUpUs of simulated
    // time later, or sooner if simNap returns false first.
    if (rc == DJI_RC_SUCCESS && verb == "button") {
        const uint64_t up = simNowUs() + kButtonUpUs;
        while (simNowUs() < up && simNap(up)) {
        }
        rc = callSet(*h, 0);
    }
    return rc == DJI_RC_SUCCESS ? "ok" : "error handler returned " + std::to_string(rc);
}

void widgetPoll() {
    // Does nothing until the app polls and the application has started, nor while no handler list
    // is registered.
    if (!config().appPolls || !applicationStarted()) return;
    const uint64_t now = simNowUs();
    std::vector<T_DjiWidgetHandlerListItem> list;
    {
        std::lock_guard<std::mutex> lk(W().m);
        if (W().handlers.empty() || now < W().nextPoll) return;
        // Reads fall on the grid of whole seconds; a late pass reads once, not in a burst.
        W().nextPoll = now - now % kPollUs + kPollUs;
        // Handlers are copied and polled after the lock is released, because pollOne takes W().m
        // itself.
        list = W().handlers;
    }
    for (const T_DjiWidgetHandlerListItem &h : list) pollOne(h, now);
}

void widgetReset() {
    WidgetSim &w = W();
    std::lock_guard<std::mutex> lk(w.m);
    w.inited = false;
    w.defaultLayout.reset();
    w.layouts[0].reset();
    w.layouts[1].reset();
    w.handlers.clear();
    w.view.clear();
    w.polls.clear();
    w.nextPoll = 0;
    w.current.reset();
    w.history.clear();
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiWidget_Init(void) {
    const char *op = "DjiWidget_Init";
    // A matching rule returns its code before any checks, and no widget state changes.
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        std::lock_guard<std::mutex> lk(W().m);
        W().inited = true;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiWidget_RegDefaultUiConfigByDirPath(const char *widgetConfigDirPath) {
    const char *op = "DjiWidget_RegDefaultUiConfigByDirPath";
    Args a;
    widgetConfigDirPath ? a.s("dir", widgetConfigDirPath) : a.null("dir");
    if (auto code = ruledCall(op, a)) return *code;
    std::string note;
    T_DjiReturnCode rc;
    {
        std::lock_guard<std::mutex> lk(W().m);
        // The lock is held for registerLayout, which reads inited and writes the slot, including
        // its file read.
        rc = registerLayout(widgetConfigDirPath, W().defaultLayout, note);
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiWidget_RegUiConfigByDirPath(E_DjiMobileAppLanguage appLanguage,
                                               E_DjiMobileAppScreenType appScreenType,
                                               const char *widgetConfigDirPath) {
    const char *op = "DjiWidget_RegUiConfigByDirPath";
    Args a;
    a.i("language", appLanguage).i("screen", appScreenType);
    widgetConfigDirPath ? a.s("dir", widgetConfigDirPath) : a.null("dir");
    if (auto code = ruledCall(op, a, static_cast<int64_t>(appLanguage))) return *code;
    std::string note;
    T_DjiReturnCode rc;
    {
        std::lock_guard<std::mutex> lk(W().m);
        // An out-of-range language or screen gives the state error before DjiWidget_Init and the
        // parameter error after it. The range check also keeps the layouts[appLanguage] index
        // inside the array.
        if (static_cast<unsigned>(appLanguage) > DJI_MOBILE_APP_LANGUAGE_CHINESE ||
            static_cast<unsigned>(appScreenType) > DJI_MOBILE_APP_SCREEN_TYPE_SMALL_SCREEN)
            rc = W().inited ? DJI_RC_INVALID_PARAMETER : DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else
            rc = registerLayout(widgetConfigDirPath, W().layouts[appLanguage], note);
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiWidget_RegHandlerList(const T_DjiWidgetHandlerListItem *widgetHandlerList, uint32_t itemCount) {
    const char *op = "DjiWidget_RegHandlerList";
    Args a;
    a.u("count", itemCount);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    std::string note;
    std::vector<T_DjiWidgetHandlerListItem> list;
    // A null list gives an empty copy whatever the count, and is refused below as an invalid
    // parameter.
    if (widgetHandlerList != nullptr) list.assign(widgetHandlerList, widgetHandlerList + itemCount);
    // Validation stops at the first fault: a bad type, a missing getter or setter, or an index
    // that repeats an earlier item.
    for (size_t i = 0; i < list.size() && note.empty(); ++i) {
        const T_DjiWidgetHandlerListItem &h = list[i];
        if (h.widgetType < DJI_WIDGET_TYPE_BUTTON || h.widgetType > DJI_WIDGET_TYPE_INT_INPUT_BOX)
            note = "item " + std::to_string(i) + ": type " + std::to_string(h.widgetType);
        else if (h.SetWidgetValue == nullptr || h.GetWidgetValue == nullptr)
            note = "item " + std::to_string(i) + ": a handler is missing";
        for (size_t k = 0; k < i && note.empty(); ++k)
            if (list[k].widgetIndex == h.widgetIndex) note = "index " + std::to_string(h.widgetIndex) + " twice";
    }
    {
        std::lock_guard<std::mutex> lk(W().m);
        WidgetSim &w = W();
        if (!w.inited) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (list.empty() || !note.empty()) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else {
            const std::pair<const std::optional<Layout> *, const char *> layouts[] = {
                {&w.defaultLayout, "default"}, {&w.layouts[0], "English"}, {&w.layouts[1], "Chinese"}};
            for (const auto &[layout, which] : layouts)
                if (note.empty() && *layout) note = mismatch(**layout, which, list);
            // Without strict mode, a mismatch still accepts the list, and the note becomes a
            // "widgets" finding. On success the new list replaces the old one entirely.
            if (!note.empty() && config().widgetStrict) rc = DJI_RC_INVALID_PARAMETER;
            if (rc == DJI_RC_SUCCESS) w.handlers = list;
        }
    }
    if (!note.empty() && rc == DJI_RC_SUCCESS) finding("widgets", note);
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiWidgetFloatingWindow_ShowMessage(const char *str) {
    const char *op = "DjiWidgetFloatingWindow_ShowMessage";
    Args a;
    std::string_view text;
    if (str != nullptr) {
        // Never read past the 301st byte: a longer text is refused without its end.
        text = std::string_view(str, strnlen(str, kFloatingMaxBytes + 1));
        a.s("text", text);
    } else {
        a.null("text");
    }
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    std::string note;
    const uint8_t language = config().appLanguage;
    // Language and time are taken before the lock, so the history entry and the output line carry
    // the same values.
    const uint64_t now = simNowUs();
    {
        std::lock_guard<std::mutex> lk(W().m);
        if (!W().inited) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (str == nullptr) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else if (text.size() > kFloatingMaxBytes) {
            rc = DJI_RC_INVALID_PARAMETER;
            note = "longer than 300 bytes";
        } else if (!validUtf8(text)) {
            rc = DJI_RC_INVALID_PARAMETER;
            note = "not valid UTF-8";
        } else {
            FloatingText t{now, language, std::string(text)};
            // current and history change only for accepted text, and the output line below is
            // written only then too.
            W().current = t.text;
            W().history.push_back(t);
            if (W().history.size() > kHistory) W().history.pop_front();
        }
    }
    if (rc == DJI_RC_SUCCESS) {
        Args line;
        line.u("simUs", now).u("language", language).s("text", text);
        appendOutput("floating_window.jsonl", "{" + line.text() + "}\n");
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

}  // extern "C"
