// The main window's sizes, its widgets and the preview, on screens of
// injected heights.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "gui/main_window/app.hpp"
#include "gui/common/desktop_temp.hpp"
#include "gui/main_window/file_drop_zone.hpp"
#include "gui/common/window_size.hpp"
#include "support/gui_test_env.hpp"
#include "support/gui_test_util.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;

// Checks the main window's geometry against worked numbers, first through the pure size functions
// and then through a real App built for a given screen height, so no case depends on the machine's
// monitor. Slots ending in _data fill the table from which Qt Test runs the slot of the same name
// once per row. The preview cases hand the App a white PNG and read back both the preview.png it
// leaves in the temp folder and the label showing it. Each App is local to its case, so no window
// state carries over from one row to the next.
class GuiWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // From 1106 up the window stays 1106 high. Below that it is the screen less 150, and the image
    // limit is the window height less 246: 900 gives 750, then 504. Neither value drops below 1:
    // at 396 the limit would be 0, and at 100 the height would be -50.
    void size_rule_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("max_image_height");
        QTest::addColumn<bool>("too_small");
        QTest::newRow("tall screen") << 1440 << 1106 << 860 << false;
        QTest::newRow("exactly 1106") << 1106 << 1106 << 860 << false;
        QTest::newRow("1105") << 1105 << 955 << 709 << true;
        QTest::newRow("900") << 900 << 750 << 504 << true;
        QTest::newRow("800") << 800 << 650 << 404 << true;
        QTest::newRow("397: one pixel left") << 397 << 247 << 1 << true;
        QTest::newRow("396 keeps one pixel") << 396 << 246 << 1 << true;
        QTest::newRow("100 keeps one pixel") << 100 << 1 << 1 << true;
    }
    void size_rule() {
        QFETCH(int, screen);
        QFETCH(int, height);
        QFETCH(int, max_image_height);
        QFETCH(bool, too_small);
        const gui::WindowSize s = gui::window_size_for_screen(screen);
        QCOMPARE(s.width, 390);
        QCOMPARE(s.height, height);
        QCOMPARE(s.max_image_height, max_image_height);
        QCOMPARE(s.screen_too_small, too_small);
    }

    void window_on_injected_screen_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("max_image_height");
        QTest::newRow("1106") << 1106 << 1106 << 860;
        QTest::newRow("900") << 900 << 750 << 504;
    }
    void window_on_injected_screen() {
        QFETCH(int, screen);
        QFETCH(int, height);
        QFETCH(int, max_image_height);
        gui::App app(screen);
        QCOMPARE(app.size(), QSize(390, height));
        // The screen's height, not the window's: on a 900 screen this is 900 while the window is
        // 750 high.
        QCOMPARE(app.max_height(), screen);
        QCOMPARE(app.max_image_height(), max_image_height);
        QCOMPARE(app.windowTitle(), QStringLiteral("주문서 출력"));
        // The placeholder: blank.png in TEMP, white, as high as the limit.
        const RgbImage blank = read_png(gui::desktop_temp_dir() + "/blank.png");
        QCOMPARE(blank.width, 390);
        QCOMPARE(blank.height, max_image_height);
        QVERIFY(std::all_of(blank.pixels.begin(), blank.pixels.end(), [](auto v) { return v == 255; }));
        QCOMPARE(preview_labels(app).size(), 1);
        QCOMPARE(app.image_label()->height(), max_image_height);
        QVERIFY(app.from_entry()->text().isEmpty());
        QVERIFY(app.to_entry()->text().isEmpty());
    }

    // The height follows from scaling the width to 390, dropping the fraction and capping at the
    // screen's limit. 580x900 gives 900 * 390 / 580 = 605, which a 900 screen cuts to 504. 1278
    // gives 859, just under the limit of 860.
    void preview_sizes_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("preview_height");
        QTest::newRow("580x900, tall screen") << 1106 << 580 << 900 << 605;
        QTest::newRow("580x900, screen 900") << 900 << 580 << 900 << 504;
        QTest::newRow("2000 high squeezed") << 1106 << 580 << 2000 << 860;
        QTest::newRow("1279 high squeezed") << 1106 << 580 << 1279 << 860;
        QTest::newRow("1278 high fits") << 1106 << 580 << 1278 << 859;
        QTest::newRow("narrow is widened") << 1106 << 100 << 50 << 195;
        QTest::newRow("truncated, not rounded") << 1106 << 580 << 3 << 2;
    }
    void preview_sizes() {
        QFETCH(int, screen);
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, preview_height);
        // The limit is worked out again here without the floor of one pixel, so a new row needs a
        // screen above 396.
        QCOMPARE(gui::preview_height(w, h, screen >= 1106 ? 860 : screen - 396), preview_height);

        gui::App app(screen);
        QTemporaryDir dir;
        app.show_preview_image(white_png(dir.filePath("receipt.png").toStdString(), w, h));
        const RgbImage preview = read_png(gui::desktop_temp_dir() + "/preview.png");
        // The width stays 390 even when the height is capped, so a tall receipt is squeezed rather
        // than narrowed.
        QCOMPARE(preview.width, 390);
        QCOMPARE(preview.height, preview_height);
        const auto labels = preview_labels(app);
        QCOMPARE(labels.size(), 1);
        // The accessor must name the label actually in the window, not one left from an earlier
        // image.
        QCOMPARE(labels.front(), app.image_label());
        QCOMPARE(app.image_label()->pixmap().size(), QSize(390, preview_height));
        QCOMPARE(app.image_label()->height(), preview_height);
    }

    void preview_area_keeps_one_label() {
        gui::App app(1106);
        QTemporaryDir dir;
        // Scaled heights of 605, 201 and a capped 860: the area shrinks and grows, and labels must
        // not pile up.
        for (int h : {900, 300, 2000}) {
            app.show_preview_image(white_png(dir.filePath("r.png").toStdString(), 580, h));
            QCOMPARE(preview_labels(app).size(), 1);
        }
    }

    void widgets_in_order() {
        gui::App app(1106);
        QCOMPARE(app.drop_zone()->text(), QString("Drop file here"));
        QCOMPARE(app.prev_button()->text(), QString("Prev"));
        QCOMPARE(app.next_button()->text(), QString("Next"));
        QCOMPARE(app.print_button()->text(), QString("Print"));
        app.show();
        // Positions are read only once the window is exposed, when the layout has placed the
        // widgets.
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Top to bottom, each across the window.
        QList<QWidget*> rows = {app.drop_zone(),  app.prev_button()->parentWidget(),
                                app.imageframe(), app.from_entry(),
                                app.to_entry(),   app.print_button()};
        for (int i = 1; i < rows.size(); ++i) QVERIFY(rows[i]->y() > rows[i - 1]->y());
        for (QWidget* w : rows) QCOMPARE(w->width(), 390);
        QVERIFY(app.prev_button()->x() < app.next_button()->x());
        QCOMPARE(app.prev_button()->x(), 0);
        // QRect::right() is x + width - 1, so 389 is the last pixel of a row 390 wide.
        QCOMPARE(app.next_button()->geometry().right(), 389);
    }
};

TALLYSLIP_QTEST_MAIN(GuiWindow)
#include "test_gui_window.moc"
