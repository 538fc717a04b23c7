// Opening an export file: by receive_file directly, by a drop as a file
// manager makes it, by the file dialog. Which box, which text, what changed.

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QtTest>

#include "gui/main_window/app.hpp"
#include "gui/main_window/file_drop_zone.hpp"
#include "support/gui_test_env.hpp"
#include "support/gui_test_util.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using Shown = gui::ScriptedDialogs::Shown;

namespace {

// The sample behind most tests here: the checks count on five orders in it, with the From and To
// fields reading 1 and 5 once it is open.
fs::path five() { return test_data("sample/five.vendora"); }

// The window after five.vendora opened: From 1, To 5, first receipt shown.
struct Opened {
    // The member initializer builds the window before the constructor body runs, so the body can
    // hand it the file at once. The window lives as long as the struct.
    std::unique_ptr<gui::App> app = std::make_unique<gui::App>(1106);
    Opened() { app->receive_file(five().string()); }
};

}  // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the table for its
// namesake. Each test builds its own window or zone; what they share is the scripted dialogs, the
// log file and the scratch folder.
class GuiOpen : public QObject {
    Q_OBJECT
    gui::ScriptedDialogs& dialogs() { return gui_test_env().dialogs(); }
    // One folder serves all tests and rows of the class, so a file written by one row is still
    // there for the next. File names must therefore not clash with missing.vendora, which has to
    // stay absent.
    QTemporaryDir scratch_;
    fs::path scratch() const { return scratch_.path().toStdString(); }

private Q_SLOTS:
    // Qt Test calls this before each test and each data row. The exact counts of boxes below rely
    // on starting from none.
    void init() { dialogs().reset(); }

    void opens_the_first_order() {
        gui::App app(1106);
        // Started after the window is built and before the open, because the test expects exactly
        // two lines from the open itself.
        LogWatch log(gui_test_env().log_file());
        app.receive_file(five().string());
        QVERIFY(dialogs().shown().empty());
        QCOMPARE(app.from_entry()->text(), QString("1"));
        QCOMPARE(app.to_entry()->text(), QString("5"));
        // The pointer is tested first: it is null until a file has been loaded, and && then keeps
        // as_array from being reached.
        QVERIFY(app.orders() && app.orders()->as_array().size() == 5);
        QVERIFY(same_pixels(shown_preview(), expected_preview(five(), 0, 1, 860, scratch())));
        QCOMPARE(preview_labels(app).size(), 1);
        const auto lines = log.lines();
        QCOMPARE(lines.size(), size_t(2));
        QCOMPARE(QString::fromStdString(lines[0]),
                 "WARNING - File received: " + QString::fromStdString(five().string()));
        QVERIFY(lines[1].rfind("WARNING - Image created: ", 0) == 0);
        // "WARNING - Image created: " is 25 characters long, so substr(25) is the path alone. The
        // size check demands a path after the prefix before the file is looked for on disk.
        QVERIFY(lines[1].size() > 25 && fs::exists(lines[1].substr(25)));
    }

    // A file refused before or while reading changes nothing: the list, the
    // fields and the preview stay those of the file opened before.
    void refused_files_change_nothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("box");  // the text; "~" + prefix for a beginning
        QTest::addColumn<QString>("logged");
        // The content is valid JSON in this row and the next, so the name alone causes the
        // refusal. It comes before reading, hence no error line is expected in the log.
        QTest::newRow("extension in capitals") << "orders.VENDORA" << QByteArray("[]") << "Invalid file format"
                                               << "";
        QTest::newRow("no extension") << "orders.json" << QByteArray("[]") << "Invalid file format"
                                      << "";
        QTest::newRow("bad JSON") << "bad.vendora" << QByteArray("[{\"orderId\": 1,") << "Invalid JSON format"
                                  << "WARNING - Error: ";
        // Without its first three bytes this would be a valid empty array, so the row pins the
        // refusal on the mark itself.
        QTest::newRow("byte-order mark") << "bom.vendora" << QByteArray("\xEF\xBB\xBF[]") << "Invalid JSON format"
                                         << "WARNING - Error: ";
        // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the closing
        // quote after it breaks off. The offset is not compared: the expected text stops just
        // before the number.
        QTest::newRow("not UTF-8") << "latin1.vendora" << QByteArray("[\"caf\xE9\"]")
                                   << "~Cannot read {file}: invalid UTF-8 at byte offset "
                                   << "WARNING - Error: ";
        QTest::newRow("missing") << "missing.vendora" << QByteArray() << "Cannot read {file}: No such file or directory"
                                 << "WARNING - Error: ";
        QTest::newRow("a folder") << "folder.vendora" << QByteArray() << "~Cannot read {file}: "
                                  << "WARNING - Error: ";
    }
    void refused_files_change_nothing() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, box);
        QFETCH(QString, logged);
        const fs::path file = scratch() / name.toStdString();
        // Three set-ups by name: a directory bearing the right extension, nothing at all for the
        // missing file, and for the other rows a file with the row's bytes.
        if (name == "folder.vendora") fs::create_directories(file);
        else if (name != "missing.vendora") write_file(file, bytes.toStdString());

        // The sample is opened first so that there is a list, a range and a preview to lose. The
        // picture, the log watch and the cleared boxes come after it, otherwise the traces of this
        // good open would be counted against the refused file.
        Opened w;
        const RgbImage before = shown_preview();
        // Kept as a pointer to prove later that the very same label is still in place, which equal
        // pixels alone would not show.
        QLabel* label = w.app->image_label();
        LogWatch log(gui_test_env().log_file());
        dialogs().clear_shown();
        w.app->receive_file(file.string());

        // QCOMPARE leaves the function when it fails, so front() below is not reached with an
        // empty list.
        QCOMPARE(dialogs().shown().size(), size_t(1));
        const Shown& s = dialogs().shown().front();
        QCOMPARE(s.kind, QString("error"));
        QCOMPARE(s.title, QString("Error"));
        // The path is filled in before the form of the text is looked at, so it works for both
        // forms. "~Cannot read {file}: " thus becomes a beginning to match, with mid(1) dropping
        // the tilde.
        box.replace("{file}", QString::fromStdString(file.string()));
        if (box.startsWith("~")) QVERIFY2(s.text.startsWith(box.mid(1)), qPrintable(s.text));
        else QCOMPARE(s.text, box);

        QCOMPARE(w.app->orders()->as_array().size(), size_t(5));
        QCOMPARE(w.app->from_entry()->text(), QString("1"));
        QCOMPARE(w.app->to_entry()->text(), QString("5"));
        QCOMPARE(w.app->image_label(), label);
        QVERIFY(same_pixels(shown_preview(), before));
        QVERIFY(log.with_prefix("WARNING - Image created").empty());
        const auto errors = log.with_prefix("WARNING - Error: ");
        // Only whether the row's text is empty matters here: empty asks for no error line,
        // anything else for exactly one.
        QCOMPARE(errors.size(), size_t(logged.isEmpty() ? 0 : 1));
    }

    // A file that parses but whose first order cannot become a receipt: the
    // list is replaced, preview and fields stay.
    void first_order_failing_replaces_only_the_list_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("count");  // of the new list; -1: not a list
        QTest::newRow("empty array") << QByteArray("[]") << "Error: the file holds no orders" << 0;
        // Well-formed JSON, so it still replaces the old list, although it is no array; -1 selects
        // the is_array check in the test.
        QTest::newRow("object") << QByteArray("{\"orderId\": 1}") << "Error: the file does not hold a list of orders"
                                << -1;
        // One order, so the new list has size 1. The wording after "Error: " is left open, but the
        // test insists that there is some.
        QTest::newRow("order without fields") << QByteArray("[{\"orderId\": 7}]") << "~Error: " << 1;
    }
    void first_order_failing_replaces_only_the_list() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, box);
        QFETCH(int, count);
        const fs::path file = scratch() / "failing.vendora";
        write_file(file, bytes.toStdString());
        Opened w;
        const RgbImage before = shown_preview();
        LogWatch log(gui_test_env().log_file());
        dialogs().clear_shown();
        w.app->receive_file(file.string());

        QCOMPARE(dialogs().shown().size(), size_t(1));
        const Shown& s = dialogs().shown().front();
        QCOMPARE(s.title, QString("Error"));
        if (box.startsWith("~")) QVERIFY2(s.text.startsWith(box.mid(1)) && s.text.size() > 7, qPrintable(s.text));
        else QCOMPARE(s.text, box);
        // "WARNING - " is 10 characters long; what follows it in the log must equal the text of
        // the box, "Error: " included.
        QCOMPARE(QString::fromStdString(log.with_prefix("WARNING - Error: ").at(0)).mid(10), s.text);

        QVERIFY(w.app->orders());
        // For -1 the size is not asked for, since as_array would be applied to something that is
        // not an array.
        if (count < 0) QVERIFY(!w.app->orders()->is_array());
        else QCOMPARE(w.app->orders()->as_array().size(), size_t(count));
        // The fields keep the range of the earlier file even though the new list holds one order
        // at most.
        QCOMPARE(w.app->from_entry()->text(), QString("1"));
        QCOMPARE(w.app->to_entry()->text(), QString("5"));
        QVERIFY(same_pixels(shown_preview(), before));
        QCOMPARE(preview_labels(*w.app).size(), 1);

        // Next, Prev and Print now work on the new list: on an empty one
        // (or none) they do nothing.
        if (count == 0) {
            w.app->next();
            w.app->prev();
            // A yes is queued so that a declined question cannot be the reason why nothing is
            // printed.
            dialogs().set_next_answer(true);
            w.app->print();
            QCOMPARE(w.app->from_entry()->text(), QString("1"));
            QVERIFY(same_pixels(shown_preview(), before));
            QVERIFY(log.with_prefix("INFO - Printing order").empty());
        }
    }

    void empty_array_leaves_buttons_idle_on_a_fresh_window() {
        gui::App app(1106);
        app.receive_file(test_data("orders/empty.vendora").string());
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QCOMPARE(dialogs().shown().front().text, QString("Error: the file holds no orders"));
        // No earlier file has filled the fields, so here the failure leaves them empty rather than
        // at 1 and 5.
        QVERIFY(app.from_entry()->text().isEmpty());
        QVERIFY(app.to_entry()->text().isEmpty());
        QCOMPARE(preview_labels(app).size(), 1);
    }

    // ---- drops ----

    void drop_of_a_file_manager_opens_the_file_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain name") << "five.vendora";
        QTest::newRow("space and Hangul in the name") << QStringLiteral("주문 목록 five.vendora");
        // In the URI the sign travels as %25. Decoding must happen exactly once to give back
        // 100%.vendora.
        QTest::newRow("percent sign in the name") << "100%.vendora";
    }
    void drop_of_a_file_manager_opens_the_file() {
        QFETCH(QString, name);
        const fs::path file = scratch() / name.toStdString();
        fs::copy_file(five(), file, fs::copy_options::overwrite_existing);
        gui::App app(1106);
        // As a file manager sends it: text/uri-list, percent-encoded, CRLF.
        QMimeData data;
        data.setData("text/uri-list", QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded() + "\r\n");
        // Its text is the URI, not a path: opened as it stands it would name no file.
        QVERIFY(data.text().startsWith("file:///"));
        LogWatch log(gui_test_env().log_file());
        // Enter first: Qt hands a drop only to the widget the drag entered.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers the event before it returns, so its acceptance can be read on the
        // next line.
        QCoreApplication::sendEvent(app.drop_zone(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(app.drop_zone(), &drop);
        QVERIFY(drop.isAccepted());
        QVERIFY(!log.with_prefix("WARNING - File received: ").empty());
        // The logged path must be the decoded one, equal to the file's real name and not to its
        // URI.
        QCOMPARE(log.with_prefix("WARNING - File received: ").at(0), "WARNING - File received: " + file.string());
        QVERIFY(dialogs().shown().empty());
        QCOMPARE(app.to_entry()->text(), QString("5"));
    }

    void drop_of_several_files_opens_the_first() {
        gui::App app(1106);
        QMimeData data;
        // This file is never created. It only has to be named in the log as ignored, and an
        // attempt to open it could not succeed.
        const fs::path other = scratch() / "other.vendora";
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(five().string())),
                      QUrl::fromLocalFile(QString::fromStdString(other.string()))});
        LogWatch log(gui_test_env().log_file());
        // Calls the handler directly, without the drag events, since only the choice among several
        // URLs is tested here.
        app.drop_zone()->drop(data);
        QCOMPARE(log.with_prefix("WARNING - File received: ").size(), size_t(1));
        QCOMPARE(log.with_prefix("WARNING - File received: ").at(0), "WARNING - File received: " + five().string());
        QCOMPARE(log.with_prefix("WARNING - File ignored: ").size(), size_t(1));
        QVERIFY(log.with_prefix("WARNING - File ignored: ").at(0).find(other.string()) != std::string::npos);
        QCOMPARE(app.to_entry()->text(), QString("5"));
    }

    void dropped_paths_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("uri list") << "text/uri-list" << QByteArray("file:///srv/a%20b.vendora\r\n")
                                  << QStringList{"/srv/a b.vendora"};
        // In text/uri-list a line beginning with # is a comment and must not turn into a path.
        QTest::newRow("uri list with comment")
            << "text/uri-list" << QByteArray("# from a file manager\r\nfile:///x.vendora\r\n")
            << QStringList{"/x.vendora"};
        // A URL that names no local file gives no path at all, rather than a path cut out of the
        // URL.
        QTest::newRow("remote uri only") << "text/uri-list" << QByteArray("https://example.invalid/a.vendora\r\n")
                                         << QStringList{};
        QTest::newRow("plain path") << "text/plain" << QByteArray("/srv/orders.vendora")
                                    << QStringList{"/srv/orders.vendora"};
        // Text that is a file URI is decoded as well: %ED%95%9C are the three UTF-8 bytes of 한.
        QTest::newRow("file uri as text") << "text/plain" << QByteArray("file:///srv/%ED%95%9C.vendora")
                                          << QStringList{QStringLiteral("/srv/한.vendora")};
    }
    void dropped_paths() {
        QFETCH(QString, format);
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, paths);
        QMimeData data;
        data.setData(format, payload);
        QStringList got;
        for (const auto& p : gui::FileDropZone::dropped_paths(data)) got << QString::fromStdString(p);
        QCOMPARE(got, paths);
    }

    void drop_without_a_handler_is_ignored() {
        QWidget parent;
        // Built outside the main window and given no handler, so the drop has nobody to report to
        // and must not leave a log line either.
        gui::FileDropZone zone(&parent, "Drop file here", "white");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(five().string()))});
        LogWatch log(gui_test_env().log_file());
        zone.drop(data);
        QVERIFY(log.lines().empty());
    }

    // ---- the file dialog ----

    void click_opens_the_dialog_with_one_filter() {
        gui::App app(1106);
        // Queued before the click, because the dialog takes its scripted answer while the click is
        // being handled.
        dialogs().set_next_file(QString::fromStdString(five().string()));
        QTest::mouseClick(app.drop_zone(), Qt::LeftButton);
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QCOMPARE(dialogs().shown().front(), (Shown{"open_file", "", "TallySlip files (*.vendora)"}));
        QCOMPARE(app.to_entry()->text(), QString("5"));
    }

    void cancelled_dialog_does_nothing() {
        gui::App app(1106);
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app.drop_zone(), Qt::LeftButton);  // no file queued: cancelled
        // Shows that the click did reach the dialog; without this the checks below would also pass
        // if nothing had happened.
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QVERIFY(log.with_prefix("WARNING - File received").empty());
        QVERIFY(!app.orders());
    }
};

// The class with Q_OBJECT stands in this source file and not in a header, so the .moc file has to
// be included after it.
TALLYSLIP_QTEST_MAIN(GuiOpen)
#include "test_gui_open.moc"
