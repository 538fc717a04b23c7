// The Receipt block list of an Order, checked on the blocks themselves.

#include <gtest/gtest.h>

#include <filesystem>

#include "order/order_test_util.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/system/build_config.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "image/test_images_support.hpp"

namespace tallyslip {
namespace {

using testing::example_order;
using testing::json;
using testing::with;
using testing::without;

using ImagerFunction = std::string (*)(const std::string&, const Options&);

// Each test builds an order, passes it to order_to_blocks and checks the returned list by
// position: head text, body text, an optional band of extra attributes, the QR link, the receipt
// number and the footer link. The helpers make the expected file paths, orders with a chosen
// attachment text and the full check of a text block. Without the optional band the later blocks
// move up by one, so a test that indexes past the body has to know whether the band is there.
class OrderToBlocksTest : public ::testing::Test {
protected:
    // googletest constructs a new fixture for each test, so no two tests share this environment.
    // The checks on the working folder's parent and the path of the drawn receipt both depend on
    // it.
    testing::IsolatedEnv env;
    // The expected texts hold clock times such as 2024-05-01 12:00, so the zone is pinned before
    // each test instead of being taken from the machine.
    void SetUp() override { testing::set_local_zone("UTC"); }

    // Compared as a plain string with the image_file_name option, so folder and name must match
    // exactly.
    std::string band(const std::string& name) const {
        return (std::filesystem::path(working_folder()) / name).string();
    }

    // The attribute list travels as text that itself holds JSON, not as a nested array. That is
    // why a case can hand in broken text such as [{"label" and still have a well-formed order
    // around it. The order's whole attachment list is replaced by this one attachment.
    static Value attributes(const char* json_text) {
        Object attachment;
        attachment.set("additionalAttributes", Value(json_text));
        Array list;
        list.push_back(Value(std::move(attachment)));
        return with(example_order(), "/orderAttachments", Value(std::move(list)));
    }

    // A failed ASSERT here returns from this helper only, so the calling test goes on to its next
    // check.
    static void expect_text_block(const Block& b, const std::string& text, const Options& options) {
        ASSERT_TRUE(b.type.has_value());
        EXPECT_EQ(*b.type, "text");
        EXPECT_EQ(b.text, text);
        ASSERT_TRUE(b.imager);
        // target() gives a pointer only when the stored callable has exactly this function pointer
        // type. A lambda that merely forwards to create_image would yield null and fail the next
        // line, so the check pins the function itself and not just its effect.
        auto* target = b.imager.target<ImagerFunction>();
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(*target, &create_image);
        // Whole option sets are compared, so an option too many fails as surely as a missing one.
        // Body and extra bands, for instance, must have no font_size.
        EXPECT_EQ(b.options, options);
        EXPECT_FALSE(b.image.has_value());
    }
};

TEST_F(OrderToBlocksTest, TheExampleOrderAsReceiptTwelve) {
    const std::string base = build_config::shop_web_base_url;
    // The size is asserted before any element is read, because indexing past the end of a vector
    // is undefined.
    std::vector<Block> blocks = order_to_blocks(example_order(), 12);
    ASSERT_EQ(blocks.size(), 6u);
    expect_text_block(blocks[0], " 성 함 : Kim\n 연락처 : 010-****-5678\n 확정일시 : 2024-05-01 12:00",
                      {{"wrap", 1LL}, {"width", 580LL}, {"image_file_name", band("12-head.png")}, {"font_size", 40LL}});
    // The amounts agree with each other: 9000 + 500 + 12000 + 1000 = 22500 in total, and 22500 -
    // 20000 by card - 1000 in points leaves the balance of 1500.
    expect_text_block(blocks[1],
                      "  예약메모 : window seat\n"
                      "  등록일시 : 2024-05-01 08:30(확정)\n"
                      "  주문내역 :\n"
                      "    Americano 4500원 x 2 = 9000원\n"
                      "    -- Extra shot 500원 x 1 = 500원\n"
                      "  Fruit platter, large 12000원\n"
                      "   >> x 1 = 12000원\n"
                      "    -- Seasonal topping set 1000원\n"
                      "    >> x 1 = 1000원\n"
                      "  결제내역 :\n"
                      "      카드 :  20000원\n"
                      "  포인트 : app 1000원\n"
                      "  총액 : 22500원,  잔액 : 1500원",
                      {{"wrap", 1LL}, {"width", 580LL}, {"image_file_name", band("12-body.png")}});
    expect_text_block(blocks[2], "  Table : 7\n  Allergy : nuts",
                      {{"wrap", 1LL}, {"width", 580LL}, {"image_file_name", band("12-additional.png")}});
    EXPECT_EQ(blocks[3].type, "qr");
    // The order id has 25 digits, more than a 64-bit integer can hold, so it reaches the link
    // unchanged only if it is never narrowed to such a type.
    EXPECT_EQ(blocks[3].text, base + "/shop/shop-77/orders/1234567890123456789012345");
    EXPECT_FALSE(blocks[3].imager);
    // The QR block is the one block here without options, so code that reads image_file_name
    // across the list must test for options first.
    EXPECT_FALSE(blocks[3].options.has_value());
    EXPECT_FALSE(blocks[3].image.has_value());
    expect_text_block(blocks[4], "12",
                      {{"wrap", 1LL}, {"image_file_name", band("12-no.png")}, {"width", 580LL}, {"font_size", 40LL}});
    expect_text_block(
        blocks[5], base + "/guest/shop-77",
        {{"wrap", 1LL}, {"image_file_name", band("12-footer.png")}, {"width", 580LL}, {"font_size", 24LL}});
    // The list is only made: nothing is written; the band files' folder is
    // the process's own, owner-only (receipts carry customers' names and
    // phone numbers), and the only thing in TEMP_PATH.
    EXPECT_TRUE(std::filesystem::is_empty(working_folder()));
    // Equality with owner_all also demands that every group and other bit is clear.
    EXPECT_EQ(std::filesystem::status(working_folder()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::path(working_folder()).parent_path(), env.temp_path());
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(env.temp_path()), std::filesystem::directory_iterator{}), 1);
}

// Links are made by appending paths that begin with a slash, so the base must end with its host. A
// base with a trailing slash would give "//shop/...".
TEST_F(OrderToBlocksTest, TheShopWebBaseUrlIsAnHttpsOrigin) {
    const std::string base = build_config::shop_web_base_url;
    EXPECT_EQ(base.rfind("https://", 0), 0u);
    EXPECT_GT(base.size(), std::string("https://").size());
    // The search starts at offset 8, behind the scheme's own two slashes, so a slash found there
    // could only belong to a path.
    EXPECT_EQ(base.find('/', std::string("https://").size()), std::string::npos);
}

TEST_F(OrderToBlocksTest, TheExtraAttributesBand) {
    struct Case {
        const char* name;
        Value order;
        // An empty string is not the same as nullopt: it expects the band to be present with empty
        // text. Missing or empty attachments give that empty band, while an attachment whose
        // attribute list is empty gives no band.
        std::optional<std::string> third;  // nullopt: five blocks
    };
    const Value ex = example_order();
    const Case cases[] = {
        {"no attachments", without(ex, "/orderAttachments"), ""},
        {"empty attachments", with(ex, "/orderAttachments", json("[]")), ""},
        {"empty attribute list", attributes("[]"), std::nullopt},
        {"attribute text not JSON", attributes("[{\"label\""), std::nullopt},
        {"last attachment null", with(ex, "/orderAttachments", json(R"([{"additionalAttributes": "[]"}, null])")),
         std::nullopt},
        {"one attribute", attributes(R"([{"label": "주차", "value": "B2"}])"), "  주차 : B2"},
        {"two attributes", attributes(R"([{"label": "a", "value": 1}, {"label": "b", "value": 2.50}])"),
         "  a : 1\n  b : 2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks = order_to_blocks(c.order, 3);
        ASSERT_EQ(blocks.size(), c.third ? 6u : 5u);
        // With the band left out, the QR block takes its place at index 2.
        EXPECT_EQ(blocks[2].type, c.third ? "text" : "qr");
        if (c.third)
            expect_text_block(blocks[2], *c.third,
                              {{"wrap", 1LL}, {"width", 580LL}, {"image_file_name", band("3-additional.png")}});
        EXPECT_EQ(blocks.back().options->at("image_file_name"), OptionValue(band("3-footer.png")));
    }
}

// attributes() wraps its argument as text, so a JSON null in that place needs its own builder; a
// default-made Value is null.
Value attributes_null_value() {
    Object attachment;
    attachment.set("additionalAttributes", Value());
    Array list;
    list.push_back(Value(std::move(attachment)));
    return with(example_order(), "/orderAttachments", Value(std::move(list)));
}

// A null inside an attachment only drops the band, whereas a null in place of the whole attachment
// list is refused with an OrderError, as the fault cases further down show.
TEST_F(OrderToBlocksTest, NullAttributesMeanNoBand) {
    std::vector<Block> blocks = order_to_blocks(attributes_null_value(), 1);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].type, "qr");
}

// The head holds three lines in both cases. Normally these are name, phone and schedule; a name
// that takes up two lines pushes the schedule out, and it becomes the first line of the body.
TEST_F(OrderToBlocksTest, ALineBreakInTheNameMovesTheScheduleIntoTheBody) {
    std::vector<Block> blocks = order_to_blocks(with(example_order(), "/customer/name", Value("Kim\nMinji")), 1);
    EXPECT_EQ(blocks[0].text, " 성 함 : Kim\nMinji\n 연락처 : 010-****-5678");
    EXPECT_EQ(blocks[1].text->rfind(" 확정일시 : 2024-05-01 12:00\n  예약메모 : window seat\n", 0), 0u);
}

TEST_F(OrderToBlocksTest, IdsPrintByTheValueToTextRule) {
    const std::string base = build_config::shop_web_base_url;
    // Both ids are JSON source text, so "42" stands for a number and "\"s-1\"" for a string. A
    // null id prints as nothing, which leaves an empty path segment.
    struct Case {
        const char* shop_uid;
        const char* order_id;
        const char* path;
    };
    const Case cases[] = {
        {"42", "12345678901234567890", "/shop/42/orders/12345678901234567890"},
        {"\"s-1\"", "\"ord_9\"", "/shop/s-1/orders/ord_9"},
        {"7", "1.5", "/shop/7/orders/1.5"},
        {"-3", "0", "/shop/-3/orders/0"},
        {"null", "null", "/shop//orders/"},  // not guarded
        // Ids are path segments: all but letters, digits and "-._~" is
        // percent-encoded, so no id leads the link anywhere else.
        {"\"../../x?\"", "\"1 2#frag\"", "/shop/..%2F..%2Fx%3F/orders/1%202%23frag"},
        {"\"가게\"", "\"a/b%c~d\"", "/shop/%EA%B0%80%EA%B2%8C/orders/a%2Fb%25c~d"},
        {"\"...\"", "\".x\"", "/shop/.../orders/.x"},
    };
    for (const auto& c : cases) {
        Value order = with(example_order(), "/shop/shopUid", json(c.shop_uid));
        order = with(order, "/orderId", json(c.order_id));
        std::vector<Block> blocks = order_to_blocks(order, 1);
        EXPECT_EQ(blocks[3].text, base + c.path) << c.path;
        // Cuts the shop part out of the expected path: "/shop/" is 6 characters long, so in
        // "/shop/42/orders/..." the marker is found at 8 and 8 - 6 = 2 characters remain. For a
        // null id the marker is at 6, the part is empty and the footer link ends in "/guest/".
        const std::string shop_part = std::string(c.path).substr(6, std::string(c.path).find("/orders/") - 6);
        EXPECT_EQ(blocks[5].text, base + "/guest/" + shop_part) << c.path;
    }
}

// A link that decodes from the printed QR code to the encoded address.
TEST_F(OrderToBlocksTest, QrCodeOfOddIdsDecodesToTheEncodedLink) {
    Value order = with(example_order(), "/shop/shopUid", Value("숍/1?"));
    order = with(order, "/orderId", Value("a b#c"));
    const std::vector<Block> blocks = order_to_blocks(order, 1);
    const std::string link = build_config::shop_web_base_url + std::string("/shop/%EC%88%8D%2F1%3F/orders/a%20b%23c");
    EXPECT_EQ(blocks[3].text, link);
    const std::string receipt = (env.temp() / "receipt.png").string();
    // The QR code is read back from the complete receipt image, with the text bands around it, and
    // not from a picture of the code alone.
    create_full_image(blocks, receipt);
    const testing::DecodeResult decoded = testing::zbar_decode(receipt);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.text, link);
}

TEST_F(OrderToBlocksTest, NumbersChangeOnlyTheNumberBandAndFileNames) {
    std::vector<Block> one = order_to_blocks(example_order(), 1);
    std::vector<Block> two = order_to_blocks(example_order(), 2);
    ASSERT_EQ(one.size(), two.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(one[i].type, two[i].type);
        if (i == 4) {
            EXPECT_EQ(one[i].text, "1");
            EXPECT_EQ(two[i].text, "2");
        } else {
            EXPECT_EQ(one[i].text, two[i].text);
        }
        // Skips the QR block, which has no options to read a file name from.
        if (one[i].options) {
            std::string name_one = std::get<std::string>(one[i].options->at("image_file_name"));
            std::string name_two = std::get<std::string>(two[i].options->at("image_file_name"));
            // Dropping one character removes the whole number, "1-head.png" becoming "-head.png".
            // This works only because both receipt numbers have a single digit.
            EXPECT_EQ(std::filesystem::path(name_one).filename().string().substr(1),
                      std::filesystem::path(name_two).filename().string().substr(1));
            EXPECT_EQ(name_one.substr(0, name_one.size() - std::filesystem::path(name_one).filename().string().size()),
                      name_two.substr(0, name_two.size() - std::filesystem::path(name_two).filename().string().size()));
        }
    }
    std::vector<Block> big = order_to_blocks(example_order(), 1000000);
    EXPECT_EQ(big[4].text, "1000000");
    EXPECT_EQ(big[0].options->at("image_file_name"), OptionValue(band("1000000-head.png")));
}

// Each message names one fault, so a case with two faults shows which step runs first. Attribute
// text that is valid JSON of the wrong shape is an error here, while text that does not parse
// merely drops the band.
TEST_F(OrderToBlocksTest, FaultsInTheOrderOfTheSteps) {
    struct Case {
        const char* name;
        Value order;
        const char* error;
    };
    const Value ex = example_order();
    const Case cases[] = {
        {"shop missing", without(ex, "/shop"), "missing key 'shop'"},
        {"shop null", with(ex, "/shop", Value()), "'shop' must be an object, not null"},
        {"shopUid missing", without(ex, "/shop/shopUid"), "missing key 'shopUid' in shop"},
        {"orderId missing", without(ex, "/orderId"), "missing key 'orderId'"},
        {"shopUid a dot-segment", with(ex, "/shop/shopUid", Value("..")),
         "'shopUid' in shop \"..\" cannot stand in a link to the order"},
        {"orderId a dot-segment", with(ex, "/orderId", Value(".")),
         "'orderId' \".\" cannot stand in a link to the order"},
        {"attachments null", with(ex, "/orderAttachments", Value()), "'orderAttachments' must be an array, not null"},
        {"attribute text of the wrong shape", attributes("{\"label\": \"a\"}"),
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not an object"},
        // Text faults come first, then shop and ids, then the attachments.
        {"text before shop", without(without(ex, "/shop"), "/items"), "missing key 'items'"},
        {"shop before orderId", without(without(ex, "/shop"), "/orderId"), "missing key 'shop'"},
        {"shopUid before orderId", without(without(ex, "/shop/shopUid"), "/orderId"), "missing key 'shopUid' in shop"},
        {"orderId before attachments", with(without(ex, "/orderId"), "/orderAttachments", Value(5)),
         "missing key 'orderId'"},
    };
    for (const auto& c : cases) EXPECT_THROW_MSG(order_to_blocks(c.order, 1), OrderError, c.error) << c.name;
}

}  // namespace
}  // namespace tallyslip
