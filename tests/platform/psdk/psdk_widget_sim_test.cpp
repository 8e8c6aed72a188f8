// The simulated aircraft's widget service: its state and argument rules, the description files it
// reads and checks the handler list against, the floating window's limits and history, the pilot's
// widget actions as the app checks them, and the app's reads of every widget, against handlers of
// the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"

namespace {

using psdksim::action;

// Three widgets; the Chinese layout offers one more XPort mode than the English one.
constexpr const char *kEnglish = R"({"widgets": [
  {"index": 0, "type": "switch", "name": "Sweep"},
  {"index": 1, "type": "list", "name": "Mode", "items": ["A", "B"]},
  {"index": 2, "type": "int_input_box", "name": "Height", "min": 0, "max": 10},
  {"index": 3, "type": "button", "name": "Apply"}]})";
// Same indices and types as kEnglish. Only the names and the list's third item differ, which is
// what lets 'widget 1 2' pass once the language is Chinese.
constexpr const char *kChinese = R"({"widgets": [
  {"index": 0, "type": "switch", "name": "摆扫"},
  {"index": 1, "type": "list", "name": "模式", "items": ["甲", "乙", "丙"]},
  {"index": 2, "type": "int_input_box", "name": "高度", "min": 0, "max": 10},
  {"index": 3, "type": "button", "name": "应用"}]})";

// One SetWidgetValue call as recordSet saw it, stamped with simulated time so the button's release
// delay can be measured.
struct SetCall {
    int type;
    uint32_t index;
    int32_t value;
    uint64_t simUs;
};
// recordSet and sets both lock it, so the simulator's handler calls can land while the test reads.
std::mutex g_m;
std::vector<SetCall> g_sets;

T_DjiReturnCode recordSet(E_DjiWidgetType type, uint32_t index, int32_t value, void *) {
    std::lock_guard<std::mutex> lk(g_m);
    g_sets.push_back({type, index, value, psdksim::simTimeUs()});
    return DJI_RC_SUCCESS;
}

// Answers index × 10, e.g. 30 for widget 3, so each read can be matched to the widget asked.
T_DjiReturnCode answerGet(E_DjiWidgetType, uint32_t index, int32_t *value, void *) {
    *value = static_cast<int32_t>(index) * 10;
    return DJI_RC_SUCCESS;
}

std::vector<SetCall> sets() {
    std::lock_guard<std::mutex> lk(g_m);
    return g_sets;
}

// The layout's four widgets, and index 4, which no file shows.
std::vector<T_DjiWidgetHandlerListItem> handlerList() {
    std::vector<T_DjiWidgetHandlerListItem> list;
    const E_DjiWidgetType types[] = {DJI_WIDGET_TYPE_SWITCH, DJI_WIDGET_TYPE_LIST, DJI_WIDGET_TYPE_INT_INPUT_BOX,
                                     DJI_WIDGET_TYPE_BUTTON, DJI_WIDGET_TYPE_SWITCH};
    // Every item gets the same setter and getter, and its index equals its position. The spoilers
    // in the list cases rely on this: l[4] is the extra widget.
    for (uint32_t i = 0; i < 5; ++i) list.push_back({i, types[i], recordSet, answerGet, nullptr});
    return list;
}

// Creates ui/<name> under the root and writes widgets.json only for non-empty json, so an empty
// string yields a directory without a file.
std::string layoutDir(const psdktest::Aircraft &a, const std::string &name, const std::string &json) {
    std::string dir = a.root() + "/ui/" + name;
    std::filesystem::create_directories(dir);
    if (!json.empty()) zeltest::writeFile(dir + "/widgets.json", json);
    return dir;
}

// Returns an empty string when the operation has no journal entries.
std::string lastNote(const char *op) {
    std::vector<psdksim::JournalEntry> j = psdksim::journal(op);
    return j.empty() ? "" : j.back().note;
}

}  // namespace

TEST(PsdkSimWidgets, StateArgumentsAndDescriptionFiles) {
    psdktest::Aircraft aircraft;
    const std::string en = layoutDir(aircraft, "en", kEnglish);
    // Widget init is refused before start.
    EXPECT_EQ(DjiWidget_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    ASSERT_EQ(aircraft.startQuiet(), 0);
    EXPECT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(en.c_str()), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    EXPECT_EQ(DjiWidgetFloatingWindow_ShowMessage("x"), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    ASSERT_EQ(DjiWidget_Init(), DJI_RC_SUCCESS);
    // A second init is accepted rather than refused for state.
    EXPECT_EQ(DjiWidget_Init(), DJI_RC_SUCCESS);

    struct Bad {
        const char *name;
        const char *json;  // nullptr: no file in the directory
        const char *note;
    };
    // Each layout is refused, and its journal note contains the given fragment.
    const Bad bad[] = {
        {"nofile", nullptr, "no "},
        {"notjson", "{widgets", "not an object"},
        {"noarray", R"({"widgets": 3})", "not an object"},
        {"type", R"({"widgets": [{"index": 0, "type": "slider", "name": "a"}]})", "type is none of"},
        {"noindex", R"({"widgets": [{"type": "switch", "name": "a"}]})", "without an index"},
        {"noname", R"({"widgets": [{"index": 0, "type": "switch"}]})", "no name"},
        {"noitems", R"({"widgets": [{"index": 0, "type": "list", "name": "a", "items": []}]})", "needs its items"},
        {"range", R"({"widgets": [{"index": 0, "type": "int_input_box", "name": "a", "min": 5, "max": 4}]})",
         "min <= max"},
        {"twice", R"({"widgets": [{"index": 0, "type": "switch", "name": "a"},
                                  {"index": 0, "type": "button", "name": "b"}]})", "twice"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        // A null json becomes "", which layoutDir turns into a directory without a file.
        std::string dir = layoutDir(aircraft, b.name, b.json ? b.json : "");
        EXPECT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(dir.c_str()), DJI_RC_INVALID_PARAMETER);
        EXPECT_NE(lastNote("DjiWidget_RegDefaultUiConfigByDirPath").find(b.note), std::string::npos)
            << lastNote("DjiWidget_RegDefaultUiConfigByDirPath");
    }
    const std::string missing = aircraft.root() + "/ui/none";
    // A directory that does not exist is refused just like one without a file.
    EXPECT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(missing.c_str()), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(nullptr), DJI_RC_INVALID_PARAMETER);
    // Both calls are refused even with a valid directory, so the language value and the
    // screen-type value are each checked on their own.
    EXPECT_EQ(DjiWidget_RegUiConfigByDirPath(static_cast<E_DjiMobileAppLanguage>(2),
                                             DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN, en.c_str()),
              DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiWidget_RegUiConfigByDirPath(DJI_MOBILE_APP_LANGUAGE_ENGLISH,
                                             static_cast<E_DjiMobileAppScreenType>(2), en.c_str()),
              DJI_RC_INVALID_PARAMETER);
    // The refused calls left no default layout behind.
    EXPECT_FALSE(psdksim::widgetRegistration().defaultLayout);

    ASSERT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(en.c_str()), DJI_RC_SUCCESS);
    ASSERT_EQ(DjiWidget_RegUiConfigByDirPath(DJI_MOBILE_APP_LANGUAGE_ENGLISH, DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN,
                                             en.c_str()),
              DJI_RC_SUCCESS);
    psdksim::WidgetRegistration r = psdksim::widgetRegistration();
    ASSERT_TRUE(r.defaultLayout);
    ASSERT_EQ(r.defaultLayout->size(), 4u);
    EXPECT_EQ((*r.defaultLayout)[1].type, DJI_WIDGET_TYPE_LIST);
    EXPECT_EQ((*r.defaultLayout)[1].items, 2u);
    EXPECT_EQ((*r.defaultLayout)[2].max, 10);

    // The handler list: its own faults, then checked against the layouts.
    const std::vector<T_DjiWidgetHandlerListItem> good = handlerList();
    struct ListCase {
        const char *what;
        std::function<void(std::vector<T_DjiWidgetHandlerListItem> &)> spoil;
        T_DjiReturnCode expected;
    };
    // Each case spoils its own copy of the good list. Only the last, unchanged copy succeeds,
    // because an extra handler for index 4 is allowed.
    const ListCase lists[] = {
        {"index twice", [](auto &l) { l[4].widgetIndex = 0; }, DJI_RC_INVALID_PARAMETER},
        {"type 0", [](auto &l) { l[4].widgetType = static_cast<E_DjiWidgetType>(0); }, DJI_RC_INVALID_PARAMETER},
        {"type 6", [](auto &l) { l[4].widgetType = static_cast<E_DjiWidgetType>(6); }, DJI_RC_INVALID_PARAMETER},
        {"no getter", [](auto &l) { l[2].GetWidgetValue = nullptr; }, DJI_RC_INVALID_PARAMETER},
        {"type other than the file's", [](auto &l) { l[1].widgetType = DJI_WIDGET_TYPE_INT_INPUT_BOX; },
         DJI_RC_INVALID_PARAMETER},
        {"a widget of the file without a handler", [](auto &l) { l.erase(l.begin() + 3); }, DJI_RC_INVALID_PARAMETER},
        {"a handler the file does not show", [](auto &) {}, DJI_RC_SUCCESS},
    };
    for (const ListCase &c : lists) {
        SCOPED_TRACE(c.what);
        std::vector<T_DjiWidgetHandlerListItem> l = good;
        c.spoil(l);
        EXPECT_EQ(DjiWidget_RegHandlerList(l.data(), static_cast<uint32_t>(l.size())), c.expected);
    }
    // A null list and a zero count are both refused.
    EXPECT_EQ(DjiWidget_RegHandlerList(nullptr, 5), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiWidget_RegHandlerList(good.data(), 0), DJI_RC_INVALID_PARAMETER);
    // The last accepted registration holds all five handlers. The strict check refuses instead of
    // reporting, so there are no findings.
    EXPECT_EQ(psdksim::widgetRegistration().handlers.size(), 5u);
    EXPECT_TRUE(psdksim::findings().empty());

    // Without the strict check a mismatch is kept and reported.
    psdksim::config().widgetStrict = false;
    std::vector<T_DjiWidgetHandlerListItem> mismatched = good;
    mismatched[1].widgetType = DJI_WIDGET_TYPE_SWITCH;
    EXPECT_EQ(DjiWidget_RegHandlerList(mismatched.data(), 5), DJI_RC_SUCCESS);
    EXPECT_EQ(psdksim::widgetRegistration().handlers[1].widgetType, DJI_WIDGET_TYPE_SWITCH);
    ASSERT_EQ(psdksim::findings().size(), 1u);
    EXPECT_EQ(psdksim::findings()[0].detail, "default layout: widget 1 (list) is registered as type 2");

    // The floating window: at most 300 bytes of valid UTF-8, read no further than the 301st byte.
    const std::string three00(300, 'a');
    // Four characters of three bytes each, 12 bytes in all. Its first 4 bytes end one byte into
    // the second character.
    const std::string chinese = "相机正常";
    struct TextCase {
        const char *what;
        std::string text;
        T_DjiReturnCode expected;
    };
    const TextCase texts[] = {
        {"300 bytes", three00, DJI_RC_SUCCESS},
        {"301 bytes", three00 + "b", DJI_RC_INVALID_PARAMETER},
        {"Chinese", chinese, DJI_RC_SUCCESS},
        {"cut in a character", chinese.substr(0, 4), DJI_RC_INVALID_PARAMETER},
        {"stray byte", "a\xff", DJI_RC_INVALID_PARAMETER},
        {"overlong form", "\xc0\x80", DJI_RC_INVALID_PARAMETER},
        {"surrogate", "\xed\xa0\x80", DJI_RC_INVALID_PARAMETER},
        {"empty", "", DJI_RC_SUCCESS},
    };
    for (const TextCase &c : texts) EXPECT_EQ(DjiWidgetFloatingWindow_ShowMessage(c.text.c_str()), c.expected) << c.what;
    EXPECT_EQ(DjiWidgetFloatingWindow_ShowMessage(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(lastNote("DjiWidgetFloatingWindow_ShowMessage"), "");
    EXPECT_EQ(action("language 1"), "ok");
    // Shown after switching to Chinese, so this entry is tagged with language 1.
    ASSERT_EQ(DjiWidgetFloatingWindow_ShowMessage(chinese.c_str()), DJI_RC_SUCCESS);
    std::vector<psdksim::FloatingText> history = psdksim::floatingHistory();
    // Only accepted texts enter the history: the 300 bytes, the Chinese text, the empty text, then
    // this one.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].text, three00);
    EXPECT_EQ(history[3].text, chinese);
    EXPECT_EQ(history[2].language, 0);
    EXPECT_EQ(history[3].language, 1);
    EXPECT_EQ(psdksim::floatingText(), chinese);
    // Each shown text is also appended to floating_window.jsonl as a JSON line ending with
    // language and text.
    std::string file = zeltest::readFile(aircraft.out("floating_window.jsonl"));
    EXPECT_NE(file.find("\"language\":1,\"text\":\"相机正常\"}\n"), std::string::npos) << file;
}

TEST(PsdkSimWidgets, PilotActionsAsTheAppSendsThemAndTheAppsReads) {
    // Scale 10 makes the once-a-second app reads arrive quickly in real time.
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    const std::string en = layoutDir(aircraft, "en", kEnglish), cn = layoutDir(aircraft, "cn", kChinese);
    ASSERT_EQ(DjiWidget_Init(), DJI_RC_SUCCESS);
    // Before any handler is registered, the action is refused.
    EXPECT_EQ(action("widget 0 1"), "error no handler registered for widget 0");
    ASSERT_EQ(DjiWidget_RegDefaultUiConfigByDirPath(en.c_str()), DJI_RC_SUCCESS);
    ASSERT_EQ(DjiWidget_RegUiConfigByDirPath(DJI_MOBILE_APP_LANGUAGE_CHINESE, DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN,
                                             cn.c_str()),
              DJI_RC_SUCCESS);
    std::vector<T_DjiWidgetHandlerListItem> list = handlerList();
    ASSERT_EQ(DjiWidget_RegHandlerList(list.data(), 5), DJI_RC_SUCCESS);

    // What the app refuses never reaches a handler; the raw form reaches any registered widget.
    const char *refused[] = {"widget 0 2", "widget 1 2", "widget 1 -1", "widget 2 11", "widget 4 1",
                             "widget 9 0", "widget 1", "button x", "widget_raw 0 2147483648"};
    for (const char *line : refused) EXPECT_EQ(action(line).substr(0, 6), "error ") << line;
    EXPECT_TRUE(sets().empty());
    // widget_raw bypasses the layout: -5 reaches the list, and 7 reaches index 4.
    for (const char *line : {"widget 0 1", "widget 1 1", "widget 2 10", "widget_raw 1 -5", "widget_raw 4 7"})
        EXPECT_EQ(action(line), "ok") << line;
    // The Chinese app offers a third mode.
    ASSERT_EQ(action("language 1"), "ok");
    // The Chinese list's third item, value 2, is now in range.
    EXPECT_EQ(action("widget 1 2"), "ok");
    // The rule fails the call before recordSet sees it, so widget 2's value 3 never appears among
    // the recorded sets.
    ASSERT_EQ(action("fail SetWidgetValue 258 next 1 arg 2"), "ok");
    EXPECT_EQ(action("widget 2 3"), "error handler returned 258");
    // A press sends 1 and then 0, the last two recorded sets.
    EXPECT_EQ(action("button 3"), "ok");

    std::vector<SetCall> s = sets();
    ASSERT_EQ(s.size(), 8u);
    const std::pair<uint32_t, int32_t> want[] = {{0, 1}, {1, 1}, {2, 10}, {1, -5}, {4, 7}, {1, 2}, {3, 1}, {3, 0}};
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].index, want[i].first) << i;
        EXPECT_EQ(s[i].value, want[i].second) << i;
        // Each set carries the type the handler list gave its index.
        EXPECT_EQ(s[i].type, list[s[i].index].widgetType) << i;
    }
    // A press comes back up 100 ms later.
    EXPECT_GE(s[7].simUs - s[6].simUs, 100000u);

    // The app reads every registered widget once a second.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::widgetPolls(4).size() >= 2; }));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(psdksim::widgetValue(i), static_cast<int32_t>(i) * 10) << i;
    std::vector<psdksim::WidgetPoll> reads = psdksim::widgetPolls(2);
    // The two reads fall in different simulated seconds.
    EXPECT_GT(reads[1].simUs / 1000000, reads[0].simUs / 1000000);
    std::string view = zeltest::readFile(aircraft.out("app_view.jsonl"));
    // Each read is logged as a JSON line; widget 3 answered 30, from answerGet.
    EXPECT_NE(view.find(R"("service":"widget","getter":"GetWidgetValue","index":3,"result":0,"value":30})"),
              std::string::npos);
}
