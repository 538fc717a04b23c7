// Receipt lines longer than the paper is wide: whatever an order holds, every
// character reaches the paper. The text bands of a receipt wrap their long
// lines; receipts whose lines fit come out exactly as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "order/order_test_util.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "image/test_images_support.hpp"

namespace tallyslip {
namespace {

using testing::example_order;
using testing::json;
using testing::with;

constexpr int kSmallLine = 28 + 7;

std::string memo_order_line(const std::string& memo) { return "  예약메모 : " + memo; }

Value with_memo(const std::string& memo) { return with(example_order(), "/orderLogs/1/memo", Value(memo)); }

// True when `line` is the pieces one after another, each break having taken
// out at most the one space it stood on: no character is lost but spaces at
// the breaks.
bool pieces_make_line(const std::vector<std::string>& pieces, const std::string& line) {
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && line.compare(at, 1, " ") == 0 && line.compare(at + 1, pieces[i].size(), pieces[i]) == 0) ++at;
        if (line.compare(at, pieces[i].size(), pieces[i]) != 0) return false;
        at += pieces[i].size();
    }
    return at == line.size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

struct LongLine {
    const char* name;
    std::function<Value()> order;
    std::string line;                  // the line of the receipt text, as composed
    std::vector<std::string> wrapped;  // the lines it is printed as
};

std::string digits_word(int length) {
    std::string word;
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + i % 10);
    return word;
}

const std::vector<LongLine>& long_lines() {
    static const std::vector<LongLine> cases = {
        {"memo",
         [] { return with_memo("견과류 알레르기가 있어요. 땅콩 소스는 꼭 빼 주시고 창가 자리로 부탁드립니다"); },
         memo_order_line("견과류 알레르기가 있어요. 땅콩 소스는 꼭 빼 주시고 창가 자리로 부탁드립니다"),
         {"  예약메모 : 견과류 알레르기가 있어요. 땅콩 소스는 꼭 빼", "주시고 창가 자리로 부탁드립니다"}},
        {"item name",
         [] {
             return with(example_order(), "/items/1/name",
                         Value("Fruit platter, extra large with seasonal berries and honey yogurt dip"));
         },
         "  Fruit platter, extra large with seasonal berries and honey yogurt dip 12000원",
         {"  Fruit platter, extra large with seasonal berries and", "honey yogurt dip 12000원"}},
        {"item option name",
         [] {
             return with(example_order(), "/items/1/itemOptions/0/name",
                         Value("Seasonal topping set with candied walnuts and mint"));
         },
         "    -- Seasonal topping set with candied walnuts and mint 1000원",
         {"    -- Seasonal topping set with candied walnuts and", "mint 1000원"}},
        {"total with a 30-digit balance",
         [] { return with(example_order(), "/total", json("123456789012345678901234567890")); },
         "  총액 : 123456789012345678901234567890원,  잔액 : 123456789012345678901234546890원",
         {"  총액 : 123456789012345678901234567890원,  잔액 :", "123456789012345678901234546890원"}},
        {"unbreakable word of 100 characters",
         [] { return with_memo(digits_word(100)); },
         memo_order_line(digits_word(100)),
         {"  예약메모 :", digits_word(100).substr(0, 47), digits_word(100).substr(47, 48),
          digits_word(100).substr(95)}},
    };
    return cases;
}

class ReceiptWrapping : public ::testing::Test {
protected:
    testing::IsolatedEnv env;
    void SetUp() override { testing::set_local_zone("UTC"); }
    std::string band(const std::string& name) const {
        return (std::filesystem::path(working_folder()) / name).string();
    }
    std::string receipt(const std::string& name) const { return (env.temp() / name).string(); }
};

TEST_F(ReceiptWrapping, EveryCharacterOfALongLineReachesThePaper) {
    for (const LongLine& c : long_lines()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pieces_make_line(c.wrapped, c.line));
        const std::vector<Block> blocks = order_to_blocks(c.order(), 3);
        const std::string& body = *blocks[1].text;
        const size_t at = (body + "\n").find(c.line + "\n");  // a whole line, the last one too
        ASSERT_NE(at, std::string::npos) << body;
        create_full_image(blocks, receipt("3.png"));

        // The band is the body with the long line replaced by its pieces,
        // drawn as it is: continuation lines at x = 0, the band one line
        // taller for each of them.
        const std::string expected_text = std::string(body).replace(at, c.line.size(), joined(c.wrapped));
        const RgbImage printed = read_png(band("3-body.png"));
        const RgbImage expected = read_png(create_image(expected_text, {{"image_file_name", band("expected.png")}}));
        const long long body_lines = std::count(body.begin(), body.end(), '\n') + 1;
        EXPECT_EQ(printed.height, (body_lines + static_cast<long long>(c.wrapped.size()) - 1) * kSmallLine);
        EXPECT_EQ(printed.width, 580);
        EXPECT_TRUE(printed.pixels == expected.pixels);
    }
}

// A memo of 28,000 lines would be 981,041 rows and gigabytes of pixels: the
// order fails with a clear error instead, and nothing is drawn.
TEST_F(ReceiptWrapping, AnOrderTallerThanThePaperBoundFails) {
    std::string memo;
    for (int i = 0; i < 28000; ++i) memo += "line\n";
    const std::vector<Block> blocks = order_to_blocks(with_memo(memo), 1);
    ASSERT_THROW_MSG(create_full_image(blocks, receipt("1.png")), std::length_error,
                     "text of 28013 lines needs a band 980455 pixels tall; a receipt is at most 20000 pixels (2.5 m of "
                     "paper) tall");
    EXPECT_FALSE(std::filesystem::exists(receipt("1.png")));
}

TEST_F(ReceiptWrapping, AReceiptWhoseLinesFitIsUnchangedByteForByte) {
    std::vector<Block> blocks = order_to_blocks(example_order(), 5);
    const std::string wrapped = testing::read_file(create_full_image(blocks, receipt("wrapped.png")));
    for (Block& b : blocks) {
        if (b.options) b.options->erase("wrap");
    }
    const std::string cut = testing::read_file(create_full_image(blocks, receipt("cut.png")));
    EXPECT_FALSE(wrapped.empty());
    EXPECT_TRUE(wrapped == cut);
}

}  // namespace
}  // namespace tallyslip
