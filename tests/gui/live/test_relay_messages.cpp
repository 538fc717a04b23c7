// The auth-request text and the way relay values are written into the log.

#include <QtTest>

#include <string>

#include "gui/live/relay_messages.hpp"
#include "tallyslip/order/value.hpp"

using namespace tallyslip;
using namespace tallyslip::gui;

// Pins the exact bytes of the auth-request text and of JSON values rewritten for the log. Qt Test
// pairs each test slot with the slot of the same name plus _data and runs it once per row. Rows
// hold UTF-8 input and the expected ASCII output, and QFETCH finds a column by its name and type,
// so both must agree with addColumn.
class TestRelayMessages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void auth_request_data() {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("plain") << QByteArray("u-123")
                               << QByteArray("{\"type\": \"auth-request\", \"data\": \"u-123\"}");
        QTest::newRow("quote and backslash")
            << QByteArray("a\"b\\c") << QByteArray("{\"type\": \"auth-request\", \"data\": \"a\\\"b\\\\c\"}");
        QTest::newRow("Hangul") << QByteArray("김철수")
                                << QByteArray("{\"type\": \"auth-request\", \"data\": \"\\uae40\\ucca0\\uc218\"}");
        // U+1F600 less 0x10000 is 0xF600: its high ten bits, 0x3d, give d83d and its low ten,
        // 0x200, give de00. The x and y show that the neighbours survive.
        QTest::newRow("beyond U+FFFF as a surrogate pair")
            << QByteArray("x\xF0\x9F\x98\x80y")
            << QByteArray("{\"type\": \"auth-request\", \"data\": \"x\\ud83d\\ude00y\"}");
        // Five of these have short escapes; the others take four hex digits, 0x7f included,
        // although JSON would allow it bare.
        QTest::newRow("control characters")
            << QByteArray("\b\f\n\r\t\x01\x1f\x7f")
            << QByteArray("{\"type\": \"auth-request\", \"data\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\"}");
        QTest::newRow("two-byte and three-byte forms")
            << QByteArray("\xC3\xA9\xE2\x82\xAC")
            << QByteArray("{\"type\": \"auth-request\", \"data\": \"\\u00e9\\u20ac\"}");
        QTest::newRow("empty") << QByteArray("") << QByteArray("{\"type\": \"auth-request\", \"data\": \"\"}");
    }
    void auth_request() {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(auth_request_text(user.toStdString())), text);
    }

    void data_written_again_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("logged");
        // A string that itself holds JSON stays one string: its inner quotes are escaped again and
        // nothing is indented.
        QTest::newRow("text") << QByteArray("\"{\\\"id\\\": 1, \\\"name\\\": \\\"김\\\"}\"")
                              << QByteArray("\"{\\\"id\\\": 1, \\\"name\\\": \\\"\\uae40\\\"}\"");
        // Each level indents by four spaces, while an empty object or array stays on one line.
        QTest::newRow("object") << QByteArray("{\"a\":1,\"b\":[true,null,\"é\"],\"c\":{},\"d\":[],\"e\":{\"f\":2.5}}")
                                << QByteArray(
                                       "{\n"
                                       "    \"a\": 1,\n"
                                       "    \"b\": [\n"
                                       "        true,\n"
                                       "        null,\n"
                                       "        \"\\u00e9\"\n"
                                       "    ],\n"
                                       "    \"c\": {},\n"
                                       "    \"d\": [],\n"
                                       "    \"e\": {\n"
                                       "        \"f\": 2.5\n"
                                       "    }\n"
                                       "}");
        QTest::newRow("keys escaped too")
            << QByteArray("{\"주문\":false}") << QByteArray("{\n    \"\\uc8fc\\ubb38\": false\n}");
        // About 1.2e29, past the 1.8e19 or so that 64 bits hold, so the digits must not pass
        // through a double.
        QTest::newRow("whole number beyond 64 bits")
            << QByteArray("123456789012345678901234567890") << QByteArray("123456789012345678901234567890");
        // 1.0 keeps its fraction and so still reads as a float; exponents get a sign and at least
        // two digits.
        QTest::newRow("floats as the shortest text")
            << QByteArray("[1.0, 1e16, 0.00001]") << QByteArray("[\n    1.0,\n    1e+16,\n    1e-05\n]");
        QTest::newRow("number") << QByteArray("-7") << QByteArray("-7");
        QTest::newRow("false") << QByteArray("false") << QByteArray("false");
    }
    void data_written_again() {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, logged);
        QCOMPARE(QByteArray::fromStdString(ascii_json_text(parse_json(json.toStdString()))), logged);
    }
};

// The included moc output must come after the class, since Q_OBJECT is used in a source file.
QTEST_MAIN(TestRelayMessages)
#include "test_relay_messages.moc"
