// Settings store: where the file lies, its default text, the dialect it is
// read in, the form it is written back in, and what a failed or interrupted
// save leaves behind.

#include <csignal>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tallyslip/system/build_config.hpp"
#include "tallyslip/system/user_folders.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/file_access.hpp"
#include "system/test_config_support.hpp"

using settings_test::CoreTest;
using SettingsTest = CoreTest;
using settings_test::read_text;
using settings_test::write_text;
namespace fs = std::filesystem;
namespace hooks = tallyslip::test_hooks;

namespace {

// The text opens with an empty line and counts twelve line ends. The two [general] entries stand
// behind a semicolon, so they read as comments and their keys are absent from the store.
const std::string kDefaultText = std::string("\n[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = ") +
                                 tallyslip::build_config::default_network_ip +
                                 "\n\n[general]\n;log_file = /tallyslip.log\n;log_level = INFO\n\n[websocket]\nurl = " +
                                 tallyslip::build_config::default_relay_url + "\n";

// --- Location --------------------------------------------------------------

struct PathCase {
    const char* system;
    const char* expected;  // "@HOME", "@APPDATA" stand for the variables' values
};

// CoreTest supplies the environment (`env`) and WithParamInterface the case, so a TEST_P on this
// class can use both. The other parameterised fixtures below are built the same way.
class SettingsPath : public CoreTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SettingsPath, FollowsTheSystemName) {
    ::setenv("APPDATA", (env.root() / "appdata").c_str(), 1);
    // The hook replaces the system name the path is chosen by, which lets one machine go through
    // the paths of all the systems listed.
    hooks::set_platform_system_name(GetParam().system);
    std::string expected = GetParam().expected;
    // The placeholder is cut off by its length, 5 characters for @HOME and 8 for @APPDATA:
    // "@HOME/.config/tallyslip.ini" becomes the home folder followed by "/.config/tallyslip.ini".
    if (expected.starts_with("@HOME")) expected = env.home().string() + expected.substr(5);
    if (expected.starts_with("@APPDATA")) expected = (env.root() / "appdata").string() + expected.substr(8);
    EXPECT_EQ(tallyslip::get_config_file_path_by_platform(), expected);
}

// A name that is not known, the empty one included, gives the bare file name, a path relative to
// the working directory.
INSTANTIATE_TEST_SUITE_P(SettingsSystems, SettingsPath,
                         ::testing::Values(PathCase{"Darwin", "@HOME/Library/Preferences/tallyslip.ini"},
                                           PathCase{"Linux", "@HOME/.config/tallyslip.ini"},
                                           PathCase{"Windows", "@APPDATA/tallyslip.ini"},
                                           PathCase{"FreeBSD", "tallyslip.ini"}, PathCase{"", "tallyslip.ini"}));

TEST_F(SettingsTest, SettingsPathIsPlainConcatenationAndNeedsItsVariable) {
    ::setenv("HOME", "/srv/shop/", 1);
    // The slash that ends HOME is kept, hence the double slash: the path is joined as text and not
    // normalised.
    EXPECT_EQ(tallyslip::get_config_file_path_by_platform(), "/srv/shop//.config/tallyslip.ini");
    ::unsetenv("HOME");
    EXPECT_THROW(tallyslip::get_config_file_path_by_platform(), tallyslip::ConfigError);
    // HOME is still unset here, yet the message has to name APPDATA, the variable the Windows path
    // is built from.
    hooks::set_platform_system_name("Windows");
    ::unsetenv("APPDATA");
    EXPECT_THROW_MSG(tallyslip::get_config_file_path_by_platform(), tallyslip::ConfigError,
                     "cannot locate the settings file: the environment variable APPDATA is not set");
}

TEST_F(SettingsTest, OnAnUnknownSystemTheFileLiesInTheWorkingDirectory) {
    hooks::set_platform_system_name("Plan9");
    // The bare file name is resolved against the working directory of the process, so the test
    // moves into its own root first. Otherwise the default file would land wherever the run was
    // started.
    fs::current_path(env.root());
    tallyslip::reload_config();
    EXPECT_EQ(read_text(env.root() / "tallyslip.ini"), kDefaultText);
    EXPECT_FALSE(fs::exists(env.settings_file()));
}

// --- Default file ----------------------------------------------------------

TEST_F(SettingsTest, FirstLoadWritesTheTwelveDefaultLines) {
    // With a file in place the reload would read it and write no defaults, and the comparisons
    // below would test something else.
    ASSERT_FALSE(fs::exists(env.settings_file()));
    tallyslip::reload_config();
    std::string text = read_text(env.settings_file());
    EXPECT_EQ(text, kDefaultText);
    EXPECT_EQ(tallyslip::default_config(), kDefaultText);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);

    EXPECT_EQ(tallyslip::get_config_value("printer", "vendor_id"), "0x1fc9");
    EXPECT_EQ(tallyslip::get_config_value("printer", "product_id"), "0x2016");
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), tallyslip::build_config::default_network_ip);
    EXPECT_EQ(tallyslip::get_config_value("websocket", "url"), tallyslip::build_config::default_relay_url);
    // Both keys appear in the text just written, but as comments, so a lookup finds nothing.
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), std::nullopt);
    EXPECT_EQ(tallyslip::get_config_value("general", "log_level"), std::nullopt);
}

TEST(SettingsDefaultConfig, DeploymentValuesHaveTheirRequiredShape) {
    std::string url = tallyslip::build_config::default_relay_url;
    EXPECT_TRUE(url.starts_with("wss://")) << url;
    EXPECT_TRUE(url.ends_with("/dev")) << url;
    unsigned a, b, c, d;
    char tail;
    ASSERT_EQ(std::sscanf(tallyslip::build_config::default_network_ip, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4);
    bool is_private = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    EXPECT_TRUE(is_private && b < 256 && c < 256 && d < 256) << tallyslip::build_config::default_network_ip;
}

TEST_F(SettingsTest, WriteDefaultConfigEmptiesAnExistingFile) {
    // The extra section shows that the old content is replaced as a whole and not merged with the
    // defaults.
    write_settings(settings_test::kLoopbackSettings + "[extra]\nkey = value\n");
    tallyslip::write_default_config(env.settings_file().string());
    EXPECT_EQ(read_text(env.settings_file()), kDefaultText);
}

// --- Reading ---------------------------------------------------------------

struct ReadCase {
    // It doubles as the suffix of the test's name, for which GoogleTest takes letters, digits and
    // underscores only.
    const char* name;
    std::string file;
    std::string section;
    std::string key;
    std::optional<std::string> expected;  // nullopt: absent
    bool fails = false;                   // reading the key raises ConfigValueError
};

// GoogleTest prints a parameter through this operator. Without it a failing case would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class Dialect : public CoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Dialect, ReadsTheValue) {
    const ReadCase& c = GetParam();
    write_settings(c.file);
    // The reload stands outside the EXPECT_THROW on purpose: a bad percent form does not stop the
    // file from loading, it comes to light when that key is looked up.
    tallyslip::reload_config();
    if (c.fails) {
        EXPECT_THROW(tallyslip::get_config_value(c.section, c.key), tallyslip::ConfigValueError);
    } else {
        // The comparison is between optionals, so an absent key and a present but empty value
        // would not pass for each other.
        EXPECT_EQ(tallyslip::get_config_value(c.section, c.key), c.expected);
    }
}

// The text ends inside [printer], so whatever a case appends belongs to that section until another
// header follows.
const std::string kPrinter = "[printer]\nnetwork_ip = 127.0.0.1\n";

// Blank lines between continuation lines are kept and those after the last are dropped: "first",
// "second", blank, "third", blank, then "next = x" at the margin gives "first\nsecond\n\nthird".
// References expand step by step: with a = x%%, b = %(a)s-y and c = %(b)s-z, a reads "x%", b
// "x%-y" and c "x%-y-z", and the percent sign that came out of a is not taken for a new form. An
// empty result counts as absent, whether it was written so or came from a reference.
INSTANTIATE_TEST_SUITE_P(
    SettingsCases, Dialect,
    ::testing::Values(
        ReadCase{"KeyWrittenInUpperCase", kPrinter + "VENDOR_ID = 0x0416\n", "printer", "vendor_id", "0x0416"},
        ReadCase{"KeyLookedUpInUpperCase", kPrinter + "vendor_id = 0x0416\n", "printer", "VENDOR_ID", "0x0416"},
        ReadCase{"SectionNamesAreCaseSensitive", kPrinter, "Printer", "network_ip", std::nullopt},
        ReadCase{"UpperCaseSectionIsAnotherSection", "[PRINTER]\nnetwork_ip = 127.0.0.2\n" + kPrinter, "PRINTER",
                 "network_ip", "127.0.0.2"},
        ReadCase{"SemicolonAfterValueBelongsToIt", "[websocket]\nurl = wss://127.0.0.1/dev ; staging\n", "websocket",
                 "url", "wss://127.0.0.1/dev ; staging"},
        ReadCase{"HashAfterValueBelongsToIt", kPrinter + "vendor_id = 0x0416 # shop A\n", "printer", "vendor_id",
                 "0x0416 # shop A"},
        ReadCase{"IndentedCommentIsAComment", kPrinter + "   ; vendor_id = 1\n  # vendor_id = 2\n", "printer",
                 "vendor_id", std::nullopt},
        ReadCase{"ColonSeparates", kPrinter + "vendor_id: 0x0416\n", "printer", "vendor_id", "0x0416"},
        ReadCase{"FirstSeparatorWins", "[websocket]\nurl = wss://127.0.0.1:9/dev\n", "websocket", "url",
                 "wss://127.0.0.1:9/dev"},
        ReadCase{"ColonBeforeEquals", "[websocket]\nurl: a = b\n", "websocket", "url", "a = b"},
        ReadCase{"BlanksAroundKeyAndValueGo", "[printer]\n  vendor_id \t=\t 0x0416  \n", "printer", "vendor_id",
                 "0x0416"},
        ReadCase{"ContinuationLines", "[general]\nmemo = first\n  second\n\n\tthird\n\nnext = x\n", "general", "memo",
                 "first\nsecond\n\nthird"},
        ReadCase{"CommentInsideContinuation", "[general]\nmemo = first\n; aside\n  second\n", "general", "memo",
                 "first\nsecond"},
        ReadCase{"SameIndentIsANewEntry", "[general]\n  memo = first\n  next = second\n", "general", "memo", "first"},
        ReadCase{"WindowsLineEnds", "[printer]\r\nvendor_id = 0x0416\r\n  more\r\n", "printer", "vendor_id",
                 "0x0416\nmore"},
        ReadCase{"DefaultSectionLendsItsKeys", "[DEFAULT]\nport = 9100\n" + kPrinter, "printer", "port", "9100"},
        ReadCase{"SectionOverridesDefault", "[DEFAULT]\nnetwork_ip = 127.0.0.9\n" + kPrinter, "printer", "network_ip",
                 "127.0.0.1"},
        ReadCase{"DefaultDoesNotMakeASection", "[DEFAULT]\nport = 9100\n", "printer", "port", std::nullopt},
        ReadCase{"LowerCaseDefaultIsAPlainSection", "[default]\nport = 9100\n" + kPrinter, "printer", "port",
                 std::nullopt},
        ReadCase{"DoublePercentReadsAsOne", "[general]\nmemo = 10%% off, 100%%\n", "general", "memo", "10% off, 100%"},
        ReadCase{"ReferenceInTheSection", kPrinter + "url = tcp://%(network_ip)s:9100\n", "printer", "url",
                 "tcp://127.0.0.1:9100"},
        ReadCase{"ReferenceIntoDefault", "[DEFAULT]\nbase = /srv/shop\n[general]\nlog_file = %(base)s/t.log\n",
                 "general", "log_file", "/srv/shop/t.log"},
        ReadCase{"ReferenceNameIsCaseInsensitive", kPrinter + "url = %(Network_IP)s\n", "printer", "url", "127.0.0.1"},
        ReadCase{"ChainedReferences", "[general]\na = x%%\nb = %(a)s-y\nc = %(b)s-z\n", "general", "c", "x%-y-z"},
        ReadCase{"EscapedReferenceIsText", "[general]\nmemo = %%(a)s\n", "general", "memo", "%(a)s"},
        ReadCase{"LonePercent", "[general]\nmemo = 5% off\n", "general", "memo", std::nullopt, true},
        ReadCase{"TrailingPercent", "[general]\nmemo = 5%\n", "general", "memo", std::nullopt, true},
        ReadCase{"ReferenceToMissingKey", "[general]\nmemo = %(nothing)s\n", "general", "memo", std::nullopt, true},
        ReadCase{"ReferenceWithoutS", "[general]\na = 1\nmemo = %(a)\n", "general", "memo", std::nullopt, true},
        ReadCase{"EmptyReference", "[general]\nmemo = %()s\n", "general", "memo", std::nullopt, true},
        ReadCase{"SelfReference", "[general]\nmemo = %(memo)s\n", "general", "memo", std::nullopt, true},
        ReadCase{"BadPercentOnlyHurtsItsKey", "[general]\nmemo = 5%\nok = fine\n", "general", "ok", "fine"},
        ReadCase{"EmptyValueIsAbsent", kPrinter + "vendor_id =\n", "printer", "vendor_id", std::nullopt},
        ReadCase{"EmptyAfterExpansionIsAbsent", "[general]\na =\nb = %(a)s\n", "general", "b", std::nullopt},
        ReadCase{"MissingKeyIsAbsent", kPrinter, "printer", "vendor_id", std::nullopt},
        ReadCase{"MissingSectionIsAbsent", kPrinter, "general", "log_file", std::nullopt},
        ReadCase{"Utf8Value", "[general]\nmemo = 영수증\n", "general", "memo", "영수증"}),
    [](const auto& param) { return std::string(param.param.name); });

struct MalformedCase {
    const char* name;
    std::string file;
    // Counted from 1, with blank lines and comments included.
    std::size_t line;
    // The problem alone; the path and the line number are put before it in what().
    std::string problem;
};

class Malformed : public CoreTest, public ::testing::WithParamInterface<MalformedCase> {};

// A plain try block is used because the line, problem and path carried by the exception are
// checked one by one, which EXPECT_THROW gives no access to.
TEST_P(Malformed, LoadingFailsNamingTheProblem) {
    const MalformedCase& c = GetParam();
    write_settings(c.file);
    try {
        tallyslip::reload_config();
        // FAIL returns from the test and throws nothing, so the handler below does not see it. An
        // exception of another type would pass the handler by and be reported by GoogleTest.
        FAIL() << "loaded";
    } catch (const tallyslip::ConfigFormatError& e) {
        EXPECT_EQ(e.line(), c.line);
        EXPECT_EQ(e.problem(), c.problem);
        EXPECT_EQ(e.path(), env.settings_file().string());
        EXPECT_EQ(std::string(e.what()),
                  env.settings_file().string() + ", line " + std::to_string(c.line) + ": " + c.problem);
    }
}

// The line reported is that of the second appearance: in DuplicateSection the blank third line
// counts, which makes it 4. A repeated key is named in lower case however it was written. In
// InvalidUtf8 the byte e9 opens a three-byte sequence that a line end cuts short, and ed a0 80
// would encode a surrogate, which UTF-8 forbids. A byte order mark is not skipped: it stands
// before the bracket, so the line is no section header.
INSTANTIATE_TEST_SUITE_P(
    SettingsCases, Malformed,
    ::testing::Values(
        MalformedCase{"DuplicateSection", "[printer]\n[general]\n\n[printer]\n", 4, "section [printer] appears twice"},
        MalformedCase{"DuplicateDefault", "[DEFAULT]\n[DEFAULT]\n", 2, "section [DEFAULT] appears twice"},
        MalformedCase{"DuplicateKeyInAnyCase", "[printer]\nvendor_id = 1\nVendor_Id = 2\n", 3,
                      "key vendor_id appears twice in section [printer]"},
        MalformedCase{"EntryBeforeAnySection", "; settings\nnetwork_ip = 127.0.0.1\n[printer]\n", 2,
                      "entry before the first section header: \"network_ip = 127.0.0.1\""},
        MalformedCase{"LineWithoutSeparator", "[printer]\nnetwork_ip 127.0.0.1\n", 2,
                      "neither a section header, an entry nor a comment: \"network_ip 127.0.0.1\""},
        MalformedCase{"EmptyKey", "[printer]\n = 127.0.0.1\n", 2,
                      "neither a section header, an entry nor a comment: \"= 127.0.0.1\""},
        MalformedCase{"EmptyBrackets", "[printer]\n[]\n", 2,
                      "neither a section header, an entry nor a comment: \"[]\""},
        MalformedCase{"InvalidUtf8", "[printer]\nvendor_id = 0x1fc9\nmemo = caf\xe9\n", 3,
                      "text that is not valid UTF-8"},
        MalformedCase{"Utf8Surrogate", "[printer]\r\nmemo = \xed\xa0\x80\r\n", 2, "text that is not valid UTF-8"},
        MalformedCase{"ByteOrderMark", "\xef\xbb\xbf[printer]\n", 1,
                      "entry before the first section header: \"\xef\xbb\xbf[printer]\""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SettingsTest, MalformedReloadKeepsTheStoreItHad) {
    write_settings(settings_test::kLoopbackSettings);
    tallyslip::reload_config();
    // The second file breaks the rules at its second line. If loading emptied or filled the live
    // store as it went, the address from the first file would be gone by the time the error was
    // thrown.
    write_settings("[printer]\n[printer]\n");
    EXPECT_THROW(tallyslip::reload_config(), tallyslip::ConfigFormatError);
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.1");
}

// A Settings file that is there but cannot be read must not pass for an
// empty one: the next save would replace the shop's printer address with
// whatever the program holds.
struct UnreadableCase {
    const char* name;
    // The system's own text for the error, as Linux words it; the test expects it at the end of
    // the message.
    const char* reason;
    // Turns the good file at this path into one that cannot be read. It is a plain function
    // pointer, so the lambdas in the cases must not capture anything.
    void (*plant)(const fs::path& settings);
};

class UnreadableSettings : public CoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableSettings, EndTheLoadNamingTheFileAndStayAsTheyAre) {
    const fs::path settings = env.settings_file();
    write_settings(settings_test::kLoopbackSettings);
    tallyslip::reload_config();
    // Taken before the case is planted, since the file may be unreadable or gone afterwards.
    const std::string bytes = read_text(settings);
    GetParam().plant(settings);
    // symlink_status looks at the path itself. status() would follow the link and fail on the loop
    // case.
    const auto before = fs::symlink_status(settings).type();
    {
        // Permission bits do not hold root back, so without this the two "Permission denied" cases
        // could not fail as expected in a run as root. The scope ends before the permissions are
        // repaired below.
        const tallyslip::testing::PermissionsApply as_any_user;
        EXPECT_THROW_MSG(tallyslip::reload_config(), std::system_error,
                         "cannot read " + settings.string() + ": " + GetParam().reason);
        // Nothing saves over it either: the store it had stays.
        EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.1");
    }
    // FolderWithoutAccess took all access from the parent folder. It has to come back first, or
    // the file inside could not be examined.
    fs::permissions(settings.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(fs::symlink_status(settings).type(), before);
    // The two permission cases still have the original file, whose bytes must be unchanged. In the
    // other two a folder or a link has taken its place and the type is all there is to compare.
    if (fs::is_regular_file(fs::symlink_status(settings))) {
        fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(settings), bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    ::testing::Values(UnreadableCase{"Folder", "Is a directory",
                                     [](const fs::path& p) {
                                         // The file has to go first, as create_directory does not
                                         // replace a file.
                                         fs::remove(p);
                                         fs::create_directory(p);
                                     }},
                      UnreadableCase{"NoReadPermission", "Permission denied",
                                     [](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
                      UnreadableCase{"LinkLoop", "Too many levels of symbolic links",
                                     [](const fs::path& p) {
                                         fs::remove(p);
                                         // The two links name each other, tallyslip.ini to loop-b
                                         // and loop-b back to tallyslip.ini, so following either
                                         // one never ends and the system gives up with ELOOP.
                                         fs::create_symlink("loop-b", p);
                                         fs::create_symlink(p.filename(), p.parent_path() / "loop-b");
                                     }},
                      UnreadableCase{"FolderWithoutAccess", "Permission denied",
                                     [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms::none); }}),
    [](const auto& param) { return std::string(param.param.name); });

// Dotfiles kept under version control make the Settings file a link; a save
// replaces the file it points to, beside it, and the link stays.
TEST_F(SettingsTest, ALinkedSettingsFileStaysALinkAfterASave) {
    const fs::path dotfiles = env.root() / "dotfiles";
    fs::create_directories(dotfiles / "config");
    const fs::path target = dotfiles / "config" / "tallyslip.ini";
    write_text(target, settings_test::kLoopbackSettings);
    // Two hops, one relative and one absolute.
    fs::create_symlink(target, dotfiles / "current.ini");
    // A relative link target is resolved from the folder that holds the link, not from the working
    // directory, so "../../" climbs two levels from the settings folder. The ASSERT below makes
    // sure that the chain really ends at the target.
    fs::create_symlink("../../dotfiles/current.ini", env.settings_file());
    ASSERT_EQ(fs::canonical(env.settings_file()), fs::canonical(target));
    tallyslip::reload_config();
    tallyslip::set_config_value("printer", "network_ip", "127.0.0.2");
    // A rename onto the settings path itself would replace the link with a regular file. The three
    // type checks show that both links survived and that the target is still a file of its own.
    EXPECT_TRUE(fs::is_symlink(env.settings_file()));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "current.ini"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_NE(read_text(target).find("network_ip = 127.0.0.2\n"), std::string::npos) << read_text(target);
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.2");
    // Nothing else was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles / "config"), fs::directory_iterator{}), 1);
}

TEST_F(SettingsTest, ALinkToAFileNotYetThereGetsTheDefaultFileAtItsTarget) {
    const fs::path target = env.root() / "dotfiles-tallyslip.ini";
    // The link dangles at this point: its target does not exist, so the reload has to treat the
    // settings as missing and create the file at the far end of the link.
    fs::create_symlink(target, env.settings_file());
    tallyslip::reload_config();
    EXPECT_TRUE(fs::is_symlink(env.settings_file()));
    EXPECT_EQ(read_text(target), kDefaultText);
}

// A fresh account: the folder is made owner-only, each missing level of it,
// and the default file is written into it. Folders already there keep
// their mode.
TEST_F(SettingsTest, MissingSettingsFolderIsMadeOwnerOnlyWithTheDefaults) {
    fs::remove_all(env.home() / ".config");
    ::umask(022);
    tallyslip::reload_config();
    // Under the umask of 022 a folder made with the usual mode 0777 would end up as 0755. Finding
    // 0700 shows that the mode was asked for and is no accident of the umask.
    EXPECT_EQ(fs::status(env.home() / ".config").permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_text(env.settings_file()), kDefaultText);

    const fs::path shared = env.root() / "shared";
    fs::create_directory(shared);
    // Mode 0750 differs both from the 0700 of new folders and from the 0755 the umask would give,
    // so any change to this folder would show.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Two levels are missing, so both "a" and "b" have to be created on the way to the file.
    const fs::path nested = shared / "a" / "b";
    ::setenv("XDG_CONFIG_HOME", nested.c_str(), 1);
    tallyslip::reload_config();
    EXPECT_EQ(read_text(nested / "tallyslip.ini"), kDefaultText);
    // The upper level matters as much as the last one: creating parents with the default mode
    // would leave "a" open to other users.
    for (const fs::path& made : {shared / "a", nested})
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(SettingsTest, XdgConfigHomeIsHonouredOnlyWhenAbsolute) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string expected;
    };
    const std::string home_file = env.home().string() + "/.config/tallyslip.ini";
    // A relative or empty value is ignored as if the variable were unset, which is what the XDG
    // base directory specification asks for, and the path falls back to .config under HOME.
    for (const Case& c : {Case{"/srv/settings", "/srv/settings/tallyslip.ini"}, Case{"relative/settings", home_file},
                          Case{"", home_file}, Case{nullptr, home_file}}) {
        // setenv must not be given a null value, so the null case removes the variable instead.
        if (c.value) ::setenv("XDG_CONFIG_HOME", c.value, 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(tallyslip::get_config_file_path_by_platform(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Other systems keep their own places.
    ::setenv("XDG_CONFIG_HOME", "/srv/settings", 1);
    hooks::set_platform_system_name("Darwin");
    EXPECT_EQ(tallyslip::get_config_file_path_by_platform(),
              env.home().string() + "/Library/Preferences/tallyslip.ini");
}

// "blocked" is a regular file, so nothing can be created beneath it and the system answers
// ENOTDIR. The message names the whole folder that was asked for, not the level at which the
// attempt failed.
TEST_F(SettingsTest, AFolderThatCannotBeMadeIsNamedWithItsCause) {
    write_text(env.root() / "blocked", "a file where a folder should be");
    const fs::path folder = env.root() / "blocked" / "config";
    EXPECT_THROW_MSG(tallyslip::make_private_folders(folder.string()), std::system_error,
                     "cannot create the folder " + folder.string() + ": Not a directory");
}

TEST_F(SettingsTest, LookupWarningsGoNowhere) {
    // The added section serves the third kind of miss. The lookups below try an unknown section,
    // an unknown key and a key whose value is empty.
    write_settings(settings_test::kLoopbackSettings + "[extra]\nempty =\n");
    tallyslip::reload_config();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tallyslip::get_config_value("nothing", "key"), std::nullopt);
    EXPECT_EQ(tallyslip::get_config_value("printer", "nothing"), std::nullopt);
    EXPECT_EQ(tallyslip::get_config_value("extra", "empty"), std::nullopt);
    // The capture must be ended by this call, which also gives back whatever was written to stderr
    // since it began.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tallyslip::config_logger().level(), tallyslip::LogLevel::Error);
    // An empty temporary folder shows that the lookups did not start a log file either.
    EXPECT_TRUE(fs::is_empty(env.temp()));
}

// --- Writing ---------------------------------------------------------------

TEST_F(SettingsTest, SavingWritesTheWrittenBackForm) {
    // copy_file throws if the destination exists, so this also relies on the settings file not
    // having been written yet.
    fs::copy_file(TALLYSLIP_TEST_DATA_DIR "/settings/hand_edited.ini", env.settings_file());
    tallyslip::reload_config();
    EXPECT_EQ(tallyslip::get_config_value("printer", "endpoint"), "tcp://127.0.0.1:9100");
    EXPECT_EQ(tallyslip::get_config_value("websocket", "greeting"),
              "Hello\nfrom the counter ; not a comment\n\n100% served");
    // One changed key rewrites the whole file from the store, so the expected file holds this new
    // entry as well as the normalised form of everything else.
    tallyslip::set_config_value("general", "log_file", "/var/log/tallyslip.log");
    EXPECT_EQ(read_text(env.settings_file()), read_text(TALLYSLIP_TEST_DATA_DIR "/settings/hand_edited.saved.ini"));
    // The written-back form reads back to the same store.
    EXPECT_EQ(tallyslip::config_text(), read_text(env.settings_file()));
    EXPECT_EQ(tallyslip::get_config_value("websocket", "greeting"),
              "Hello\nfrom the counter ; not a comment\n\n100% served");
}

// A hand-made file of 100,000 keys and 20,000 sections reads (and writes
// back) whole, in file order, with each key found and a repeated one still
// caught at its line.
TEST_F(SettingsTest, LargeFilesReadWholeInFileOrder) {
    std::string text = "[big]\n", written;
    for (int i = 0; i < 100000; ++i) text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // The written form closes each section with a blank line. That is the only difference from the
    // input here, so the expected text is built alongside it.
    written = text + "\n";
    for (int i = 0; i < 20000; ++i) {
        const std::string section = "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
        text += section;
        written += section + "\n";
    }
    // The text is parsed directly, without a settings file being written first.
    tallyslip::load_config_text(text);
    EXPECT_EQ(tallyslip::get_config_value("big", "key0"), "0");
    EXPECT_EQ(tallyslip::get_config_value("big", "KEY99999"), "99999");
    EXPECT_EQ(tallyslip::get_config_value("s19999", "k"), "19999");
    EXPECT_EQ(tallyslip::get_config_value("big", "key100000"), std::nullopt);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes of them, on
    // a failure.
    EXPECT_TRUE(tallyslip::config_text() == written);

    // The section repeated here is the very first one, with 20,000 others in between, so the check
    // cannot rest on neighbouring headers.
    EXPECT_THROW(tallyslip::load_config_text(text + "[big]\n"), tallyslip::ConfigFormatError);
    EXPECT_THROW(tallyslip::load_config_text(text + "[s3]\nKey77 = 1\nkey77 = 2\n"), tallyslip::ConfigFormatError);
}

TEST_F(SettingsTest, SaveConfigWritesTheStoreAsItIs) {
    tallyslip::reload_config();
    tallyslip::save_config();
    std::string ip = tallyslip::build_config::default_network_ip;
    std::string url = tallyslip::build_config::default_relay_url;
    // Comments and the leading empty line are not part of the store, so they are gone after a
    // save. [general] is left without entries but keeps its header and its closing blank line.
    EXPECT_EQ(read_text(env.settings_file()), "[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = " + ip +
                                                  "\n\n[general]\n\n[websocket]\nurl = " + url + "\n\n");
}

struct SetCase {
    const char* name;
    std::string section, key, value;
    // When false, set_config_value is told not to write the file.
    bool save;
    std::string file_after;  // expected file; "@SAME" for unchanged
    // What a lookup returns afterwards, with references expanded and an empty value read as
    // absent. It can therefore differ from the value that was set.
    std::optional<std::string> read_after;
};

std::ostream& operator<<(std::ostream& out, const SetCase& c) { return out << c.name; }

class SetValue : public CoreTest, public ::testing::WithParamInterface<SetCase> {};

// The mixed-case key, the comment and the missing blank line at the end would all be altered by a
// save, so the file staying equal to this text proves that nothing was written. It ends inside
// [general], so appended lines belong there.
const std::string kSetStart = "[printer]\nVendor_ID = 0x0416\nnetwork_ip = 127.0.0.1\n; note\n\n[general]\n";

// The file is compared byte for byte, then the key is looked up. For the unsaved cases the lookup
// must give the value from the file, since a change made without saving does not stay in the
// store.
TEST_P(SetValue, StoresSavesAndRereads) {
    const SetCase& c = GetParam();
    write_settings(kSetStart);
    tallyslip::reload_config();
    tallyslip::set_config_value(c.section, c.key, c.value, c.save);
    EXPECT_EQ(read_text(env.settings_file()), c.file_after == "@SAME" ? kSetStart : c.file_after);
    EXPECT_EQ(tallyslip::get_config_value(c.section, c.key), c.read_after);
}

INSTANTIATE_TEST_SUITE_P(
    SettingsCases, SetValue,
    ::testing::Values(
        SetCase{"ReplacesInPlace", "printer", "vendor_id", "0x1fc9", true,
                "[printer]\nvendor_id = 0x1fc9\nnetwork_ip = 127.0.0.1\n\n[general]\n\n", "0x1fc9"},
        SetCase{"KeyInAnyCaseIsStoredLower", "printer", "NETWORK_IP", "127.0.0.2", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.2\n\n[general]\n\n", "127.0.0.2"},
        SetCase{"NewKeyGoesLastInItsSection", "general", "log_level", "DEBUG", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\n\n[general]\nlog_level = DEBUG\n\n", "DEBUG"},
        SetCase{"NewSectionGoesLast", "websocket", "url", "wss://127.0.0.1:9/dev", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\n\n[general]\n\n[websocket]\nurl = "
                "wss://127.0.0.1:9/dev\n\n",
                "wss://127.0.0.1:9/dev"},
        SetCase{"DefaultSectionGoesFirst", "DEFAULT", "port", "9100", true,
                "[DEFAULT]\nport = 9100\n\n[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\n\n[general]\n\n",
                "9100"},
        SetCase{"EmptyValueIsWrittenAndReadsAbsent", "printer", "network_ip", "", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = \n\n[general]\n\n", std::nullopt},
        SetCase{"PercentFormsStayRaw", "printer", "memo", "100%% of %(Network_IP)s", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\nmemo = 100%% of %(Network_IP)s\n\n"
                "[general]\n\n",
                "100% of 127.0.0.1"},
        SetCase{"LinesOfAValueContinueWithATab", "general", "memo", "one\ntwo\r\nthree\rfour", true,
                "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\n\n[general]\nmemo = "
                "one\n\ttwo\n\tthree\n\tfour\n\n",
                "one\ntwo\nthree\nfour"},
        SetCase{"WithoutSaveTheChangeIsDiscarded", "printer", "vendor_id", "0x1fc9", false, "@SAME", "0x0416"},
        SetCase{"WithoutSaveANewKeyStaysAbsent", "general", "log_level", "DEBUG", false, "@SAME", std::nullopt},
        SetCase{"WithoutSaveANewSectionStaysAbsent", "websocket", "url", "wss://127.0.0.1/dev", false, "@SAME",
                std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SettingsTest, ReferenceToAMissingKeyIsSetButCannotBeRead) {
    write_settings(kSetStart);
    tallyslip::reload_config();
    // The reference is well formed, so setting and saving it succeed. Whether the named key exists
    // is found out when the value is read.
    tallyslip::set_config_value("general", "memo", "%(nothing)s");
    EXPECT_EQ(read_text(env.settings_file()),
              "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\n\n[general]\nmemo = %(nothing)s\n\n");
    EXPECT_THROW(tallyslip::get_config_value("general", "memo"), tallyslip::ConfigValueError);
}

TEST_F(SettingsTest, BadPercentIsRefusedBeforeAnythingIsWritten) {
    write_settings(kSetStart);
    tallyslip::reload_config();
    // These are a lone percent, a reference without its closing "s" or bracket, one with an empty
    // name, and a bare %s. The last value starts with a valid %%, so the check has to go on past
    // the first form it accepts.
    for (const char* value : {"5%", "5% off", "%(a)", "%(a", "%()s", "%s", "ok %% but % not"}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(tallyslip::set_config_value("general", "memo", value), tallyslip::ConfigValueError);
        // The check does not depend on saving: the same value is refused when no write was asked
        // for.
        EXPECT_THROW(tallyslip::set_config_value("general", "memo", value, false), tallyslip::ConfigValueError);
        EXPECT_EQ(read_text(env.settings_file()), kSetStart);
        // The key is still absent from memory too. A value stored before the check would be
        // written by the next save.
        EXPECT_EQ(tallyslip::get_config_value("general", "memo"), std::nullopt);
    }
}

TEST_F(SettingsTest, HandEditsAreOverwrittenByTheNextSave) {
    write_settings(kSetStart);
    tallyslip::reload_config();
    // This edit comes after the load, so the store does not know of it. A save writes the store
    // and does not merge with the file, and so the added log_level is lost.
    write_settings(kSetStart + "log_level = DEBUG\n");
    tallyslip::set_config_value("printer", "vendor_id", "0x1fc9");
    EXPECT_EQ(tallyslip::get_config_value("general", "log_level"), std::nullopt);
    EXPECT_EQ(read_text(env.settings_file()), "[printer]\nvendor_id = 0x1fc9\nnetwork_ip = 127.0.0.1\n\n[general]\n\n");
}

// --- Failed and interrupted saves -------------------------------------------

// Lowers the file-size limit of this process so that writes beyond it fail,
// as on a full disk; restores it afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // A write past the limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored the write fails with EFBIG instead, an error the code under test can
        // report.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit goes back before the signal handler, so there is no moment at which the low limit
    // and the deadly default action are both in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    // Limit and handler belong to the whole process, not to this object, which is why both former
    // states are kept for the destructor.
    rlimit saved_{};
    void (*old_handler_)(int);
};

TEST_F(SettingsTest, FailedSaveLeavesTheFileAndKeepsTheChangeInMemory) {
    write_settings(kSetStart);
    tallyslip::reload_config();
    // Twice the 4096 bytes allowed below, so the write has to fail partway whatever else the file
    // holds.
    std::string big(8192, 'x');
    {
        // The scope is kept to the one call because the limit applies to any file the process
        // writes, not just to the settings.
        FileSizeLimit limit(4096);
        EXPECT_THROW(tallyslip::set_config_value("general", "memo", big), std::system_error);
    }
    EXPECT_EQ(read_text(env.settings_file()), kSetStart);
    // The failed save does not undo the change: the file has the old text while the store already
    // holds the new value.
    EXPECT_EQ(tallyslip::get_config_value("general", "memo"), big);
    // The folder is listed whole, so a leftover is noticed whatever name the temporary file was
    // given.
    for (const auto& entry : fs::directory_iterator(env.settings_file().parent_path()))
        EXPECT_EQ(entry.path().filename(), "tallyslip.ini") << "temporary file left behind";

    // With the limit gone, a save for another key writes the whole store, and with it the value
    // that could not be saved before.
    tallyslip::set_config_value("printer", "vendor_id", "0x1fc9");
    EXPECT_EQ(read_text(env.settings_file()),
              "[printer]\nvendor_id = 0x1fc9\nnetwork_ip = 127.0.0.1\n\n[general]\nmemo = " + big + "\n\n");
}

TEST_F(SettingsTest, SaveKilledMidwayLeavesTheOldOrTheNewFile) {
    // Two stores of different sizes; a save cut short would show as neither.
    const std::string a(300000, 'a'), b(200000, 'b');
    write_settings(kSetStart);
    tallyslip::reload_config();
    tallyslip::set_config_value("general", "memo", a);
    // The two allowed outcomes are taken from completed saves, so the check at the end compares
    // whole files and not just the value.
    const std::string text_a = read_text(env.settings_file());
    tallyslip::set_config_value("general", "memo", b);
    const std::string text_b = read_text(env.settings_file());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child has its own copy of the store and shares the file. Whatever it sets does not reach
    // the parent's store, which still holds b.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The count is bounded, so a child that is not killed for some reason still comes to an
        // end.
        for (int i = 0; i < 100000; ++i) {
            // Even rounds save a, odd rounds b, so each save changes both the content and the
            // length of the file.
            tallyslip::set_config_value("general", "memo", i % 2 ? b : a);
            // One byte per completed save tells the parent how far the child has come.
            if (::write(ready[1], "s", 1) != 1) break;
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // Forty completed saves are waited for, so that the kill falls while the child is busy saving.
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the loop ends instead of hanging.
    for (int saves = 0; saves < 40 && ::read(ready[0], &c, 1) == 1; ++saves) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // A child that had ended by itself would have interrupted nothing, and the checks below would
    // pass without meaning anything.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string text = read_text(env.settings_file());
    EXPECT_TRUE(text == text_a || text == text_b) << "settings file of " << text.size() << " bytes";
    // The parent's store must be filled from the file again, or the lookup below would answer from
    // its own memory.
    ASSERT_NO_THROW(tallyslip::reload_config());
    auto memo = tallyslip::get_config_value("general", "memo");
    EXPECT_TRUE(memo == a || memo == b);
}

// --- The store and its file ----------------------------------------------------

// A shop's own file: what a save that should not happen would destroy.
const std::string kShopSettings = "[printer]\nnetwork_ip = 10.1.2.3\n[general]\nlog_file = /tmp/mylog.log\n";

TEST_F(SettingsTest, AStoreThatReadNoFileWritesNone) {
    write_settings(kShopSettings);
    // The store as it is before start-up, or after a test's reset: nothing
    // read. A logger then stores its default log path, which saves.
    hooks::reset_config();
    tallyslip::get_logger("tallyslip.print");
    tallyslip::set_config_value("printer", "network_ip", "127.0.0.1");
    // The call for several values at once has to hold back from the file just as the single one
    // does.
    tallyslip::set_config_values({{"printer", "vendor_id", "0x0416"}});
    tallyslip::save_config();
    EXPECT_EQ(read_text(env.settings_file()), kShopSettings);
    // The values live in memory only.
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.1");
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), (env.temp() / "tallyslip.log").string());
    // An empty file() is how the store says that it has read nothing, and with that a save has
    // nowhere to write.
    EXPECT_EQ(tallyslip::settings_store().file(), std::nullopt);

    // A file that fails to read is not the store's file either.
    write_settings("[printer]\nnot an entry\n");
    EXPECT_THROW(tallyslip::reload_config(), tallyslip::ConfigFormatError);
    // The broken text is still there for its owner to repair. A save at this point would have
    // replaced it with the values held in memory.
    tallyslip::save_config();
    EXPECT_EQ(read_text(env.settings_file()), "[printer]\nnot an entry\n");
}

TEST_F(SettingsTest, AStoreWritesBackTheFileItRead) {
    const fs::path own = env.root() / "own.ini", other_home = env.root() / "other";
    write_text(own, kShopSettings);
    // Opens a file by its path, apart from the place the platform would choose. From here on the
    // store is bound to this file.
    hooks::use_settings_file(own.string());
    EXPECT_EQ(tallyslip::settings_store().file(), own.string());
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "10.1.2.3");
    // The platform's path moves (another HOME); the store stays with its file.
    fs::create_directories(other_home / ".config");
    ::setenv("HOME", other_home.c_str(), 1);
    tallyslip::set_config_value("printer", "network_ip", "127.0.0.1");
    // The blank line after each section was not in the original text, so this also shows that the
    // file was really written again.
    EXPECT_EQ(read_text(own), "[printer]\nnetwork_ip = 127.0.0.1\n\n[general]\nlog_file = /tmp/mylog.log\n\n");
    EXPECT_FALSE(fs::exists(other_home / ".config" / "tallyslip.ini"));

    // Two stores, two files: one's change is not the other's.
    tallyslip::SettingsStore second;
    const fs::path second_file = env.root() / "second.ini";
    // The file does not exist yet, so opening it writes the defaults there, as the first load does
    // at the usual place.
    second.open(second_file.string());
    EXPECT_EQ(read_text(second_file), tallyslip::default_config());
    second.set("printer", "network_ip", "127.0.0.2");
    EXPECT_EQ(second.value("printer", "network_ip"), "127.0.0.2");
    // Both stores hold the same section and key with different values, so any state shared between
    // them would show here.
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.1");
}

// Counts the files renamed to `file` while it lives: each save of the
// Settings file is one such rename.
class RenamesTo {
public:
    // The folder is watched and not the file, because a rename puts a new file under the name
    // while a watch on the old file would stay with the old one. Non-blocking mode is what lets
    // count() stop when no events are left.
    explicit RenamesTo(const fs::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename().string()) {
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
    }
    // Closing the descriptor also removes the watch.
    ~RenamesTo() { ::close(fd_); }
    // Reads the events waiting now and returns the total since construction, so a second call
    // includes what the first one counted. When the queue is empty the read fails with EAGAIN and
    // the loop ends.
    int count() {
        // The bytes are read as inotify_event structures below, so the buffer needs their
        // alignment. It must also hold at least one event with the longest possible file name, or
        // the read would fail.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // The name is padded with NUL bytes, and the comparison stops at the first. Files
                // renamed to other names in the same folder are passed over.
                if (event->len && name_ == event->name) ++count_;
                // Events vary in length. `len` includes the padding after the name, so header plus
                // `len` leads exactly to the next event.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

TEST_F(SettingsTest, SeveralSettingsAreWrittenInOneSave) {
    write_settings(kSetStart);
    tallyslip::reload_config();
    // Created after the file is in place and loaded, so that preparing the test does not count as
    // a save.
    RenamesTo saves(env.settings_file());
    tallyslip::set_config_values({{"printer", "vendor_id", "0x0416"},
                                  {"printer", "product_id", "0x5011"},
                                  {"general", "log_level", "INFO"},
                                  {"websocket", "url", "wss://127.0.0.1:8/other"}});
    // Four changes in three sections, one of them new, must end in a single rename. Saving after
    // each change would give 4.
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(read_text(env.settings_file()),
              "[printer]\nvendor_id = 0x0416\nnetwork_ip = 127.0.0.1\nproduct_id = 0x5011\n\n"
              "[general]\nlog_level = INFO\n\n[websocket]\nurl = wss://127.0.0.1:8/other\n\n");

    // A refused value: the changes before it are written, in the same one
    // save, it and the ones after it are not.
    EXPECT_THROW(tallyslip::set_config_values({{"printer", "vendor_id", "0x1fc9"},
                                               {"general", "log_file", "/var/log/%d.log"},
                                               {"general", "log_level", "DEBUG"}}),
                 tallyslip::ConfigValueError);
    // The count is a running total, so 2 means one more save for the refused call.
    EXPECT_EQ(saves.count(), 2);
    EXPECT_EQ(tallyslip::get_config_value("printer", "vendor_id"), "0x1fc9");
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), std::nullopt);
    // INFO comes from the first call. The valid DEBUG stood after the refused value and was not
    // applied.
    EXPECT_EQ(tallyslip::get_config_value("general", "log_level"), "INFO");
}

}  // namespace
