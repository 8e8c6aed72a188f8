// The storage size the pilot chooses with widget 10 is kept in the settings database: read back with
// the sqlite3 tool, one row, the decimal text of the item; a choice made while an XPort mode locks
// the widget, or a value that is no size type, writes nothing.
#include <gtest/gtest.h>

#include "../capture_controls_double.h"
#include "camera_root.h"
#include "widget/test_widget.h"

TEST(WidgetStorage, ChosenSizeTypeIsStoredInTheTriggerTable) {
    zeltest::ScopedRoot root;
    ASSERT_EQ(zeltest::buildCameraRoot(root.path(), "VEX2207").status, 0);
    zeltest::registerSettingsDbs(vex2207Settings);
    const std::string db = zeltest::configDb(root.path());
    const std::string query = "select value from trigger where item='StorageSizeType';";
    ASSERT_EQ(zeltest::sqliteOutput(db, query), "0\n");
    for (int32_t type : {2, 1, 0, 2}) {
        ASSERT_EQ(DjiTestWidget_SetWidgetValue(DJI_WIDGET_TYPE_LIST, 10, type, nullptr), DJI_RC_SUCCESS);
        EXPECT_EQ(zeltest::sqliteOutput(db, query), std::to_string(type) + "\n");
    }
    xportMode = 1;
    ASSERT_EQ(DjiTestWidget_SetWidgetValue(DJI_WIDGET_TYPE_LIST, 10, 1, nullptr), DJI_RC_SUCCESS);
    xportMode = 0;
    EXPECT_EQ(zeltest::sqliteOutput(db, query), "2\n");
    // A raw value that is no size type stores nothing either.
    for (int32_t type : {-1, 3}) {
        ASSERT_EQ(DjiTestWidget_SetWidgetValue(DJI_WIDGET_TYPE_LIST, 10, type, nullptr), DJI_RC_SUCCESS);
        EXPECT_EQ(zeltest::sqliteOutput(db, query), "2\n") << type;
    }
    // The row was updated in place; the table keeps its other rows.
    EXPECT_EQ(zeltest::sqliteOutput(db, "select count(*) from trigger where item='StorageSizeType';"), "1\n");
    EXPECT_EQ(zeltest::sqliteOutput(db, "select value from trigger where item='FlyAltitude';"), "1.000000\n");
}
