// The core library's start-up: Settings, the two loggers, the batch save
// directory, and how each failure ends it.

#include <regex>

#include "support/expect_throw_msg.hpp"
#include "tallyslip/system/build_config.hpp"
#include "system/test_config_support.hpp"

using settings_test::CoreTest;
using StartupTest = CoreTest;
using settings_test::log_records;
using settings_test::read_text;
using tallyslip::testing::thrown_message;
namespace fs = std::filesystem;
namespace hooks = tallyslip::test_hooks;

namespace {

// What one successful start leaves in a new log, in order: two records for each logger,
// tallyslip.print before tallyslip.order_decoder. They are written at ERROR, so they pass the
// default level but not a stricter one.
const std::vector<std::string> kStartupRecords = {
    "tallyslip.print - ERROR - tallyslip.print Logger is initialized",
    "tallyslip.print - ERROR - Log level is ERROR",
    "tallyslip.order_decoder - ERROR - tallyslip.order_decoder Logger is initialized",
    "tallyslip.order_decoder - ERROR - Log level is ERROR",
};

// The exact text of the settings file after a start that began without one: every section, the
// last included, ends with a blank line, and log_file holds the concrete path of the log. The
// comparison is byte for byte, so a change of key order or spacing in the writer must be made here
// too.
std::string written_back_defaults(const std::string& log_file) {
    return std::string("[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = ") +
           tallyslip::build_config::default_network_ip + "\n\n[general]\nlog_file = " + log_file +
           "\n\n[websocket]\nurl = " + tallyslip::build_config::default_relay_url + "\n\n";
}

// Keeps the order in which loggers() lists them, so a comparison checks the order as well as the
// names.
std::vector<std::string> logger_names() {
    std::vector<std::string> names;
    for (tallyslip::Logger* logger : tallyslip::loggers()) names.push_back(logger->name());
    return names;
}

TEST_F(StartupTest, FreshInstallOnLinux) {
    const fs::path log = env.temp() / "tallyslip.log";
    // Loading the settings with no file present writes the default text. The start below then
    // replaces it with the written-back form, so the two checks of the file must stay on either
    // side of start_core().
    tallyslip::reload_config();
    EXPECT_EQ(read_text(env.settings_file()), tallyslip::default_config());
    EXPECT_EQ(settings_test::lines_of(read_text(env.settings_file())).size(), 12u);

    tallyslip::start_core();
    EXPECT_EQ(read_text(env.settings_file()), written_back_defaults(log.string()));
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), tallyslip::build_config::default_network_ip);
    EXPECT_EQ(log_records(log), kStartupRecords);
    EXPECT_EQ(logger_names(), (std::vector<std::string>{"tallyslip.print", "tallyslip.order_decoder"}));

    // regex_match has to cover the whole string, so the stamp is exactly 14 digits: "20" and
    // twelve more.
    EXPECT_TRUE(std::regex_match(tallyslip::current_timestamp(), std::regex("20[0-9]{12}")))
        << tallyslip::current_timestamp();
    EXPECT_EQ(tallyslip::temp_path(), env.temp_path().string());
    EXPECT_EQ(tallyslip::default_save_to(), (env.temp_path() / tallyslip::current_timestamp()).string());
    EXPECT_TRUE(fs::is_directory(tallyslip::default_save_to()));
}

TEST_F(StartupTest, FreshStartWritesTheDefaultsThenTheWrittenBackForm) {
    tallyslip::start_core();
    EXPECT_EQ(read_text(env.settings_file()), written_back_defaults((env.temp() / "tallyslip.log").string()));
}

TEST_F(StartupTest, LaterStartsAppendToTheSavedLog) {
    tallyslip::start_core();
    const std::string settings = read_text(env.settings_file());
    // Stands in for a new process: without the reset, the second start_core() would do nothing.
    // TEMP then points elsewhere, so the checks below show that the log path comes from the saved
    // settings and not from the environment of the later start.
    hooks::reset_core_state();
    ::setenv("TEMP", (env.root() / "elsewhere").c_str(), 1);
    tallyslip::start_core();
    EXPECT_EQ(read_text(env.settings_file()), settings);
    // Four records from each start make eight in the one file; a log truncated on opening would
    // hold just the last four.
    std::vector<std::string> twice = kStartupRecords;
    twice.insert(twice.end(), kStartupRecords.begin(), kStartupRecords.end());
    EXPECT_EQ(log_records(env.temp() / "tallyslip.log"), twice);
}

TEST_F(StartupTest, StartsOncePerProcess) {
    tallyslip::start_core();
    const std::string stamp = tallyslip::current_timestamp();
    // The repeated call adds neither loggers nor records: still two loggers and four records, not
    // four and eight.
    tallyslip::start_core();
    EXPECT_EQ(tallyslip::loggers().size(), 2u);
    EXPECT_EQ(log_records(env.temp() / "tallyslip.log"), kStartupRecords);
    EXPECT_EQ(tallyslip::current_timestamp(), stamp);
}

TEST_F(StartupTest, ConfiguredLevelReachesBothLoggers) {
    write_settings("[printer]\nnetwork_ip = 127.0.0.1\n\n[general]\nlog_level = CRITICAL\n");
    tallyslip::start_core();
    // The start-up records are at ERROR, below CRITICAL, so the configured level filters them out
    // too.
    EXPECT_EQ(read_text(env.temp() / "tallyslip.log"), "");
    for (tallyslip::Logger* logger : tallyslip::loggers()) EXPECT_EQ(logger->level(), tallyslip::LogLevel::Critical);
}

// --- Batch save directory ----------------------------------------------------

TEST_F(StartupTest, BatchDirectoryIsMadeWithItsParents) {
    fs::path deep = env.root() / "a" / "b" / "c";
    ::setenv("TEMP_PATH", deep.c_str(), 1);
    tallyslip::start_core();
    EXPECT_EQ(tallyslip::default_save_to(), (deep / tallyslip::current_timestamp()).string());
    EXPECT_TRUE(fs::is_directory(tallyslip::default_save_to()));
}

TEST_F(StartupTest, EmptyTempPathPutsTheBatchDirectoryInTheWorkingDirectory) {
    ::setenv("TEMP_PATH", "", 1);
    // With an empty TEMP_PATH the directory name is the bare timestamp, a relative path. The
    // working directory therefore has to be set before the start that creates it.
    fs::current_path(env.root());
    tallyslip::start_core();
    EXPECT_EQ(tallyslip::temp_path(), "");
    EXPECT_EQ(tallyslip::default_save_to(), tallyslip::current_timestamp());
    EXPECT_TRUE(fs::is_directory(env.root() / tallyslip::current_timestamp()));
}

TEST_F(StartupTest, TempPathDefaultsToTmpAndIsReadOnce) {
    ::unsetenv("TEMP_PATH");
    EXPECT_EQ(tallyslip::temp_path(), "/tmp");
    EXPECT_EQ(tallyslip::default_save_to(), "/tmp/" + tallyslip::current_timestamp());
    ::setenv("TEMP_PATH", env.temp_path().c_str(), 1);
    // The first call fixed the value, so setting the variable afterwards changes nothing. A test
    // that needs its own TEMP_PATH must set it before anything asks for the path.
    EXPECT_EQ(tallyslip::temp_path(), "/tmp");
}

TEST_F(StartupTest, TakenBatchDirectoryNamesAreSkipped) {
    // As when earlier runs started within the same second, or someone else
    // made the folders first in a shared TEMP_PATH.
    const fs::path taken = tallyslip::default_save_to();
    // The plain name is taken by a folder and the "-2" name by a regular file. Either kind of
    // entry blocks a name, so the start moves on to "-3", and what already stood there stays as it
    // was.
    fs::create_directory(taken);
    settings_test::write_text(taken / "1.png", "png");
    settings_test::write_text(taken.string() + "-2", "a file");
    tallyslip::start_core();
    EXPECT_EQ(tallyslip::default_save_to(), taken.string() + "-3");
    EXPECT_TRUE(fs::is_empty(tallyslip::default_save_to()));
    EXPECT_EQ(read_text(taken / "1.png"), "png");
    EXPECT_EQ(read_text(taken.string() + "-2"), "a file");
}

TEST_F(StartupTest, TheBatchDirectoryIsTheOwnersAlone) {
    tallyslip::start_core();
    // Equality with owner_all means mode 0700: a single permission bit for the group or others
    // fails the test.
    EXPECT_EQ(fs::status(tallyslip::default_save_to()).permissions(), fs::perms::owner_all);
}

// --- Failures ------------------------------------------------------------

struct FailureCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Prepares the environment; returns the expected message, in which "@SAVE"
    // stands for the batch save directory.
    std::string (*prepare)(const tallyslip::testing::IsolatedEnv& env);
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

void write(const fs::path& path, const std::string& text) { settings_test::write_text(path, text); }

// Each row breaks one step of the start: finding or reading the settings, starting a logger,
// opening the log or making the batch directory. The lambdas capture nothing, so they convert to
// the plain function pointer in FailureCase. That conversion needs the exact return type, which is
// why rows returning a bare literal name std::string.
const FailureCase kFailures[] = {
    {"SettingsFolderBehindAFile",
     [](const auto& env) {
         // A regular file in the middle of the path makes the lookup fail with "Not a directory"
         // instead of counting as a missing settings file, which would be created with defaults.
         write(env.root() / "blocked", "a file where a folder should be");
         const fs::path settings = env.root() / "blocked" / "config" / "tallyslip.ini";
         ::setenv("XDG_CONFIG_HOME", settings.parent_path().c_str(), 1);
         return "cannot load the settings file " + settings.string() + ": Not a directory";
     }},
    {"HomeNotSet",
     [](const auto&) -> std::string {
         ::unsetenv("HOME");
         return "cannot load the settings file: cannot locate the settings file: the environment variable HOME is "
                "not set";
     }},
    {"MalformedSettings",
     [](const auto& env) {
         write(env.settings_file(), "[printer]\nnetwork_ip = 127.0.0.1\n[printer]\n");
         return "cannot load the settings file " + env.settings_file().string() +
                ": line 3: section [printer] appears twice";
     }},
    {"LogDirectoryMissing",
     [](const auto& env) {
         // The folder "gone" is not created for the log, unlike the batch directory, whose missing
         // parents are made.
         std::string log = (env.root() / "gone" / "tallyslip.log").string();
         write(env.settings_file(), "[printer]\nnetwork_ip = 127.0.0.1\n[general]\nlog_file = " + log + "\n");
         return "cannot open the log file " + log + ": No such file or directory";
     }},
    {"BadPercentInLogFile",
     [](const auto& env) {
         // The value refers to a key x that the settings lack. It is resolved when the first
         // logger starts, hence tallyslip.print in the message.
         write(env.settings_file(), "[printer]\nnetwork_ip = 127.0.0.1\n[general]\nlog_file = /var/log/%(x)s\n");
         return std::string(
             "cannot start the logger tallyslip.print: cannot read log_file in section [general]: it "
             "refers to the missing key x");
     }},
    {"SettingsFileIsAFolder",
     [](const auto& env) {
         fs::create_directory(env.settings_file());
         return "cannot load the settings file " + env.settings_file().string() + ": Is a directory";
     }},
    {"SettingsLinkLoop",
     [](const auto& env) {
         // A link that points to itself, so resolving the path cannot end.
         fs::create_symlink(env.settings_file(), env.settings_file());
         return "cannot load the settings file " + env.settings_file().string() + ": Too many levels of symbolic links";
     }},
    {"TempPathIsAFile",
     [](const auto& env) {
         // The folder has to go first, as a file cannot be written under the name of an existing
         // directory.
         fs::remove_all(env.temp_path());
         write(env.temp_path(), "not a directory");
         return std::string("cannot create the batch save directory @SAVE: Not a directory");
     }},
};

class StartupFailure : public CoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, EndsStartUpNamingWhatFailed) {
    std::string expected = GetParam().prepare(env);
    const std::string message = thrown_message<tallyslip::StartupError>([] { tallyslip::start_core(); });
    // The batch directory's name contains the timestamp of the run, so the row cannot spell it
    // out; it is filled in here. The 5 is the length of "@SAVE".
    if (auto at = expected.find("@SAVE"); at != std::string::npos)
        expected.replace(at, 5, tallyslip::default_save_to());
    EXPECT_EQ(message, expected);
    // Start-up is not tried again within the process.
    EXPECT_THROW_MSG(tallyslip::start_core(), tallyslip::StartupError, expected);
}

INSTANTIATE_TEST_SUITE_P(StartupCases, StartupFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(StartupTest, FailedStartMakesNoDirectories) {
    write(env.settings_file(), "[printer]\n[printer]\n");
    // With the folder removed beforehand, finding it afterwards would prove that the failed start
    // had made it. The settings error comes before the log is opened, so the temp folder stays
    // empty as well.
    fs::remove_all(env.temp_path());
    EXPECT_THROW(tallyslip::start_core(), tallyslip::StartupError);
    EXPECT_FALSE(fs::exists(env.temp_path()));
    EXPECT_TRUE(fs::is_empty(env.temp()));
}

}  // namespace
