// Named loggers: where the log file lies, the record format, levels, the
// registry, failures attached to records and writes from many threads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/expect_throw_msg.hpp"
#include "support/other_user.hpp"
#include "system/test_config_support.hpp"

using settings_test::CoreTest;
using LoggingTest = CoreTest;
using settings_test::log_records;
using settings_test::read_text;
namespace fs = std::filesystem;
namespace hooks = tallyslip::test_hooks;

namespace {

// Both start-up records are written at ERROR, so they reach the file at every level but CRITICAL.
// One call of get_logger on a fresh core leaves exactly these two, which is why tests below count
// records in twos.
std::vector<std::string> startup_records(const std::string& name, const std::string& level) {
    return {name + " - ERROR - " + name + " Logger is initialized", name + " - ERROR - Log level is " + level};
}

// Holds only while TEMP still names the folder that env made. Tests that point TEMP elsewhere
// build the expected path themselves.
fs::path default_log(const tallyslip::testing::IsolatedEnv& env) { return env.temp() / "tallyslip.log"; }

// --- Record layout ----------------------------------------------------------

// The C library's local time zone, changed for a scope.
class ScopedTimeZone {
public:
    // Changing TZ alone is not enough: the C library takes the zone over when tzset reads the
    // variable. The member is built before the body runs, so tzset already sees the new value.
    explicit ScopedTimeZone(const char* zone) : tz_("TZ", zone) { ::tzset(); }
    ~ScopedTimeZone() {
        // Members are destroyed after this body has run, so leaving the restore to tz_ would make
        // the tzset below read the scoped zone again and keep it for later tests.
        tz_.restore();
        ::tzset();
    }

private:
    tallyslip::testing::ScopedEnv tz_;
};

TEST(LoggingFormat, TimeIsLocalWithMilliseconds) {
    using namespace std::chrono;
    // sys_days counts in UTC, so this is one fixed instant, 15:30:59.999 UTC. Only its printed
    // form depends on the zone in force.
    auto when = sys_days{year{2024} / 5 / 1} + hours{15} + minutes{30} + seconds{59} + milliseconds{999};
    {
        // The inner block ends this zone before the next one is set, so the two changes of TZ
        // never overlap.
        ScopedTimeZone zone("UTC");
        EXPECT_EQ(tallyslip::format_log_time(when), "2024-05-01 15:30:59,999");
        // 999 - 994 leaves 5 ms, which has to be padded to three digits as 005.
        EXPECT_EQ(tallyslip::format_log_time(when - milliseconds{994}), "2024-05-01 15:30:59,005");
    }
    // Seoul is nine hours ahead of UTC: 15:30 becomes 00:30, and the date moves on from 1 to 2
    // May.
    ScopedTimeZone zone("Asia/Seoul");
    EXPECT_EQ(tallyslip::format_log_time(when), "2024-05-02 00:30:59,999");
    tallyslip::LogRecord record{"tallyslip.print", tallyslip::LogLevel::Warning, "paper low", nullptr};
    EXPECT_EQ(tallyslip::format_log_record(record, when),
              "2024-05-02 00:30:59,999 - tallyslip.print - WARNING - paper low");
}

// Not derived from std::exception, so it has no what() and a description can give nothing but its
// type. The unnamed namespace around these tests is part of the type's name and so shows up in the
// expected text.
struct PrinterJam {};

// Builds a chain of three exceptions from the inside out and expects it described from the outside
// in, each cause indented two spaces more than the one it explains.
TEST(LoggingFormat, FailureDescriptionNamesTypesAndNestedCauses) {
    std::exception_ptr failure;
    try {
        try {
            try {
                throw std::system_error(ECONNREFUSED, std::generic_category(), "connect 127.0.0.1:9100");
            } catch (...) {
                // throw_with_nested stores the exception being handled at that moment, so it has
                // to be called inside the catch block. Anywhere else the cause would be missing
                // from the chain.
                std::throw_with_nested(std::runtime_error("printer off-line"));
            }
        } catch (...) {
            std::throw_with_nested(std::logic_error("receipt 3 not printed"));
        }
    } catch (...) {
        // Holds the outermost exception, the logic_error thrown last. The two causes are reached
        // only through it.
        failure = std::current_exception();
    }
    // The text "Connection refused" is not in the string passed above: system_error adds the
    // message of its error code to what().
    EXPECT_EQ(tallyslip::describe_failure(failure),
              "std::logic_error: receipt 3 not printed\n"
              "  caused by std::runtime_error: printer off-line\n"
              "    caused by std::system_error: connect 127.0.0.1:9100: Connection refused");
    EXPECT_EQ(tallyslip::describe_failure(std::make_exception_ptr(PrinterJam{})), "(anonymous namespace)::PrinterJam");
    EXPECT_EQ(tallyslip::describe_failure(std::make_exception_ptr(42)), "int");
    // A null pointer means a record without a failure and gives empty text, not an error.
    EXPECT_EQ(tallyslip::describe_failure(nullptr), "");
}

// A failure is written below its record as plain lines without a stamp, and a line break in its
// message stays a line break in the file.
TEST_F(LoggingTest, FailureTraceFollowsItsRecord) {
    tallyslip::Logger& logger = tallyslip::get_logger("tallyslip.print");
    logger.error("Printing failed", std::make_exception_ptr(std::runtime_error("printer off-line\nsecond line")));
    logger.error("next");
    // Read with lines_of rather than log_records, which expects a stamp on each line and would
    // mark the trace lines as UNSTAMPED.
    auto lines = settings_test::lines_of(read_text(default_log(env)));
    // Two start-up records, "Printing failed", two lines of trace and "next" make six, so the
    // record under test is at index 2.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[2].ends_with(" - tallyslip.print - ERROR - Printing failed")) << lines[2];
    EXPECT_EQ(lines[3], "std::runtime_error: printer off-line");
    EXPECT_EQ(lines[4], "second line");
    EXPECT_TRUE(lines[5].ends_with(" - tallyslip.print - ERROR - next")) << lines[5];
}

// --- Log file path --------------------------------------------------------

struct TempDirCase {
    const char* system;
    const char* temp_dir;
};

// The system name is overridden through the hook, so the Windows answer can be tested on any
// machine. TearDown takes the override away again.
TEST_F(LoggingTest, OperatingSystemTempPathFollowsTheSystemName) {
    for (auto [system, dir] : {TempDirCase{"Darwin", "/tmp"}, TempDirCase{"Linux", "/tmp"},
                               TempDirCase{"Windows", "C:\\Windows\\Temp"}, TempDirCase{"SunOS", "/tmp"}}) {
        hooks::set_platform_system_name(system);
        EXPECT_EQ(tallyslip::get_operatingsystem_temp_path(), dir) << system;
    }
}

TEST_F(LoggingTest, DefaultLogPathComesFromTemp) {
    ::setenv("TEMP", "/var/tmp/shop", 1);
    // TEMP with and without a trailing slash must give the same path, with one separator. An empty
    // TEMP counts as set and gives a bare file name, while an unset one leads to a different
    // folder.
    EXPECT_EQ(tallyslip::default_log_path(), "/var/tmp/shop/tallyslip.log");
    ::setenv("TEMP", "/var/tmp/shop/", 1);
    EXPECT_EQ(tallyslip::default_log_path(), "/var/tmp/shop/tallyslip.log");
    ::setenv("TEMP", "", 1);
    EXPECT_EQ(tallyslip::default_log_path(), "tallyslip.log");
    // Without TEMP: the user's own state folder, never the shared /tmp.
    ::unsetenv("TEMP");
    EXPECT_EQ(tallyslip::default_log_path(), (env.home() / ".local/state/tallyslip/tallyslip.log").string());
    hooks::set_platform_system_name("Windows");
    EXPECT_EQ(tallyslip::default_log_path(),
              std::string("C:\\Windows\\Temp") + tallyslip::path_separator() + "tallyslip.log");
}

TEST_F(LoggingTest, FirstLoggerSavesTheDefaultLogPath) {
    tallyslip::reload_config();
    // Asking for the handler is enough to choose the path, save it and create the file. No named
    // logger is involved, so the file exists without start-up records.
    auto handler = tallyslip::file_log_handler();
    EXPECT_EQ(handler->path(), default_log(env).string());
    EXPECT_TRUE(fs::exists(default_log(env)));
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), default_log(env).string());
    // Looks at the raw file, not the value read back: the entry has to stand directly below its
    // section header, with a blank line after it.
    EXPECT_TRUE(read_text(env.settings_file()).find("[general]\nlog_file = " + default_log(env).string() + "\n\n") !=
                std::string::npos);
}

// A folder whose name holds "%" (or even "%(x)s") is stored with its percent
// signs doubled, so it reads back as the very path and the start goes on.
TEST_F(LoggingTest, TempWithPercentSignsWorks) {
    // The first name ends in a lone percent sign. The second holds something shaped like a
    // reference to another setting, plus a pair that is already doubled.
    for (const char* name : {"50%", "a%(b)s%%c"}) {
        SCOPED_TRACE(name);
        // The core still holds the path and handler of the previous name, so each pass starts it
        // anew.
        hooks::reset_core_state();
        const fs::path temp = env.root() / name;
        fs::create_directories(temp);
        ::setenv("TEMP", temp.c_str(), 1);
        std::error_code ec;
        // The previous pass saved its log_file here, and a saved path wins over TEMP. If the file
        // stayed, the second name would never be tried.
        fs::remove(env.settings_file(), ec);
        tallyslip::reload_config();
        tallyslip::get_logger("tallyslip.print");
        const std::string path = (temp / "tallyslip.log").string();
        EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), path);
        EXPECT_EQ(log_records(temp / "tallyslip.log"), startup_records("tallyslip.print", "ERROR"));
        // The value read back is the plain path, while the file holds the doubled form: a folder
        // "50%" is stored as "50%%".
        EXPECT_NE(read_text(env.settings_file()).find("log_file = " + tallyslip::literal_config_value(path) + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(tallyslip::literal_config_value("/home/shop/50%"), "/home/shop/50%%");
    EXPECT_EQ(tallyslip::literal_config_value("%(x)s"), "%%(x)s");
}

TEST_F(LoggingTest, EmptyTempPutsTheLogInTheWorkingDirectory) {
    ::setenv("TEMP", "", 1);
    // The log path is relative in this test, so the working directory decides where the file
    // lands. TearDown goes back to the original directory.
    fs::current_path(env.root());
    tallyslip::reload_config();
    tallyslip::get_logger("tallyslip.print");
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), "tallyslip.log");
    EXPECT_EQ(log_records(env.root() / "tallyslip.log"), startup_records("tallyslip.print", "ERROR"));
}

// Three starts under one HOME. The second has a new TEMP but keeps the saved path, and the third,
// with the entry emptied, takes its path from the new TEMP and saves that.
TEST_F(LoggingTest, SavedLogFileStaysWhereItWasUntilEmptied) {
    tallyslip::reload_config();
    tallyslip::get_logger("tallyslip.print");
    const fs::path first_log = default_log(env);

    hooks::reset_core_state();
    fs::path other_temp = env.root() / "other_temp";
    fs::create_directory(other_temp);
    ::setenv("TEMP", other_temp.c_str(), 1);
    tallyslip::reload_config();
    tallyslip::get_logger("tallyslip.print");
    EXPECT_FALSE(fs::exists(other_temp / "tallyslip.log"));
    // Two start-up records from each of the two starts: the second start appended to the file and
    // did not begin it again.
    EXPECT_EQ(log_records(first_log).size(), 4u);

    hooks::reset_core_state();
    tallyslip::reload_config();
    // An empty entry counts as none. It has to be emptied after the reload and before the first
    // logger, since that logger is what reads the path and opens the file.
    tallyslip::set_config_value("general", "log_file", "");
    tallyslip::get_logger("tallyslip.print");
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), (other_temp / "tallyslip.log").string());
    EXPECT_EQ(log_records(other_temp / "tallyslip.log"), startup_records("tallyslip.print", "ERROR"));
}

TEST_F(LoggingTest, UnopenableLogFileFailsAfterTheDefaultPathWasSaved) {
    // Never created, so the log cannot be opened in it. The last check makes sure that the failed
    // start did not create it either.
    fs::path missing = env.root() / "no_such_dir";
    ::setenv("TEMP", missing.c_str(), 1);
    tallyslip::reload_config();
    // Caught by hand because both the path and the message of the error are checked.
    try {
        tallyslip::get_logger("tallyslip.print");
        FAIL() << "log file opened";
    } catch (const tallyslip::LogFileError& e) {
        EXPECT_EQ(e.path(), (missing / "tallyslip.log").string());
        EXPECT_EQ(std::string(e.what()),
                  "cannot open the log file " + (missing / "tallyslip.log").string() + ": No such file or directory");
    }
    // A logger whose file could not be opened is not left in the registry.
    EXPECT_TRUE(tallyslip::loggers().empty());
    // The path is saved before the file is opened, so it stays in the settings even though the
    // open failed.
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), (missing / "tallyslip.log").string());
    EXPECT_FALSE(fs::exists(missing));
}

// A first start without TEMP makes the state folder, owner-only, and the
// log in it, owner-only too.
TEST_F(LoggingTest, WithoutTempTheLogIsInTheUsersOwnStateFolder) {
    ::unsetenv("TEMP");
    tallyslip::reload_config();
    tallyslip::get_logger("tallyslip.print");
    const fs::path log = env.home() / ".local/state/tallyslip/tallyslip.log";
    EXPECT_EQ(tallyslip::get_config_value("general", "log_file"), log.string());
    EXPECT_EQ(log_records(log), startup_records("tallyslip.print", "ERROR"));
    // The mask leaves only the nine read, write and execute bits, so a set-group-ID bit taken over
    // from the parent folder would not upset the comparison. The folder has to be 0700 and the
    // file 0600.
    EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What may stand at the log's name in a folder other users can write into
// (a TEMP of /tmp): only a regular file of this user's is written into, made
// owner-only; anything else is refused at once, naming why, with nothing
// written and nothing waited for.
struct PlantedLog {
    const char* name;
    // Makes what stands at `path`; gives false where this machine cannot.
    bool (*plant)(const fs::path& path);
    const char* refusal;  // nullptr: accepted
};

// Each row differs from an acceptable log in file type, link or owner. The last row would fit two
// refusals, a foreign owner and a wrong type, and expects the type to be the one named.
const PlantedLog kPlantedLogs[] = {
    {"OwnFileReadableByOthers",
     [](const fs::path& p) {
         // The unnamed stream is destroyed at the end of this statement, so the text is in the
         // file before its permissions change.
         std::ofstream(p) << "earlier\n";
         // Opened wide on purpose, so that the test can see the logger narrow it to owner-only.
         fs::permissions(p, fs::perms::all);
         return true;
     },
     nullptr},
    {"FifoWithoutReader", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, "it is not a regular file"},
    {"FifoWithAReader",
     [](const fs::path& p) {
         if (::mkfifo(p.c_str(), 0666) != 0) return false;
         // The planter listens: opening for writing would now succeed.
         static int reader = -1;
         // O_NONBLOCK lets a read-only open of a FIFO return at once; without it the call would
         // wait for a writer that this thread has yet to become. The descriptor is left open on
         // return, so the pipe still has a reader when the logger comes to it.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
         return reader >= 0;
     },
     "it is not a regular file"},
    {"LinkToAnotherFile",
     [](const fs::path& p) {
         // The target is an ordinary file of this user's in the same folder, so the link itself is
         // the only ground for refusal.
         std::ofstream(p.string() + ".target") << "";
         fs::create_symlink(p.string() + ".target", p);
         return true;
     },
     "it is a symbolic link"},
    {"FolderAtItsName", [](const fs::path& p) { return fs::create_directory(p); }, "it is not a regular file"},
    {"AnotherUsersFileAnyoneMayWrite",
     [](const fs::path& p) {
         // Mode 666 lets this user write to the file, so its permissions are no obstacle and the
         // refusal has to come from the owner. The result is false where no other user can be
         // used, and the case is then skipped.
         return tallyslip::testing::as_another_user(p, ": > " + p.string() + "; chmod 666 " + p.string());
     },
     "it belongs to another user"},
    {"AnotherUsersFifo",
     [](const fs::path& p) { return tallyslip::testing::as_another_user(p, "mkfifo -m 666 " + p.string()); },
     "it is not a regular file"},
};

// Adds a table row as parameter to CoreTest, so each row gets a fresh core and a folder of its
// own.
class PlantedLogFile : public CoreTest, public ::testing::WithParamInterface<PlantedLog> {};

TEST_P(PlantedLogFile, IsWrittenOnlyWhenARegularFileOfThisUser) {
    const PlantedLog& c = GetParam();
    const fs::path shared = env.root() / "shared";
    tallyslip::testing::make_shared_folder(shared);
    const fs::path log = shared / "tallyslip.log";
    // Planted before TEMP points here and before any logger exists, so the very first open meets
    // the planted entry.
    if (!c.plant(log)) GTEST_SKIP() << "cannot plant it here (another user needs root)";
    ::setenv("TEMP", shared.c_str(), 1);
    tallyslip::reload_config();
    if (!c.refusal) {
        tallyslip::get_logger("tallyslip.print");
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // "earlier\n" is eight characters. Finding them at the start shows that an accepted file
        // is appended to, not emptied.
        EXPECT_EQ(read_text(log).substr(0, 8), "earlier\n");
        return;
    }
    ASSERT_THROW_MSG(tallyslip::get_logger("tallyslip.print"), tallyslip::LogFileError,
                     "cannot open the log file " + log.string() + ": " + c.refusal);
    EXPECT_TRUE(tallyslip::loggers().empty());
}

// The row's name becomes part of the test's name, so names in the table have to be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PlantedLogFile, ::testing::ValuesIn(kPlantedLogs),
                         [](const auto& param) { return std::string(param.param.name); });

// A log over 20 MB is moved aside when a process opens it; the older file
// aside moves one place on, and the new log says where the records went. One
// with room for the start-up records stays, and only one handler moves it.
TEST_F(LoggingTest, OversizedLogIsMovedAsideAtStart) {
    const fs::path log = default_log(env);
    const fs::path aside = log.string() + ".1";
    struct Case {
        // Size given to the log before the start, in bytes.
        std::uintmax_t size;
        bool moved;
    };
    // The first size leaves 1000 bytes for the four start-up records and must stay. The second is
    // one byte over the limit and must move.
    for (const Case c :
         {Case{tallyslip::LOG_FILE_SIZE_LIMIT - 1000, false}, Case{tallyslip::LOG_FILE_SIZE_LIMIT + 1, true}}) {
        SCOPED_TRACE(c.size);
        // Drops the handlers of the previous pass, since the size under test is the one met when
        // the log is opened.
        hooks::reset_loggers();
        settings_test::write_text(aside, "older");
        settings_test::write_text(log, "");
        // Growing a file this way fills it with zero bytes, so a log of over 20 MB is made without
        // writing that much text.
        fs::resize_file(log, c.size);
        tallyslip::reload_config();
        tallyslip::get_logger("tallyslip.print");
        tallyslip::get_logger("tallyslip.order_decoder");
        // After a move the file aside is the old log at its full size. Otherwise it is still
        // "older", five bytes long.
        EXPECT_EQ(fs::file_size(aside), c.moved ? c.size : 5u);
        if (c.moved) {
            EXPECT_EQ(read_text(log.string() + ".2"), "older");
            const auto records = log_records(log);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.front(),
                      "tallyslip.log - INFO - The log file had grown over 20 MB: its earlier records "
                      "are now in " +
                          aside.string());
            EXPECT_EQ(records.size(), 5u);  // the note and the two loggers' start-up records
        } else {
            // Not moved, so the start-up records were added behind the existing bytes.
            EXPECT_GT(fs::file_size(log), c.size);
        }
    }
}

// While the program runs the log stays within its bound: the file is moved
// aside whichever handler finds it full, the handlers of the same file go on
// in the new one, three earlier files are kept and older records go. What is
// kept is the end of what was written, in order, with no record lost or
// split between files.
TEST_F(LoggingTest, TheLogIsMovedAsideWhileRunningKeepingThreeEarlierFiles) {
    const fs::path log = default_log(env);
    tallyslip::reload_config();
    // Lowered before the loggers are made, so that a few hundred records are enough to fill the
    // log many times over.
    hooks::set_log_file_size_limit(4096);
    tallyslip::Logger& print = tallyslip::get_logger("tallyslip.print");
    tallyslip::Logger& decoder = tallyslip::get_logger("tallyslip.order_decoder");
    // A record comes to about 100 bytes with its stamp and name, so these 800 make about 80 KB, or
    // some twenty files of 4 KB. That is far more than the four that are kept, so old ones must
    // have been dropped.
    for (int i = 0; i < 400; ++i) {
        print.error("p" + std::to_string(i) + std::string(40, '.'));
        decoder.error("d" + std::to_string(i) + std::string(40, '.'));
    }
    hooks::set_log_file_size_limit(std::nullopt);

    std::vector<std::string> kept;  // oldest first
    // A higher suffix means an older file and 0 stands for the log itself, so counting down joins
    // the records in the order they were written.
    for (int k = 3; k >= 0; --k) {
        const fs::path file = k ? fs::path(log.string() + "." + std::to_string(k)) : log;
        ASSERT_TRUE(fs::exists(file)) << file;
        // Over the bound by no more than the records that were on their way
        // when it was reached: a few, of both handlers.
        EXPECT_LE(fs::file_size(file), 4096u + 600u) << file;
        for (const std::string& record : log_records(file)) kept.push_back(record);
    }
    EXPECT_FALSE(fs::exists(log.string() + ".4"));
    // Each logger's records: a run without gaps, ending with its last one.
    for (const char* name : {"tallyslip.print - ERROR - p", "tallyslip.order_decoder - ERROR - d"}) {
        std::vector<int> numbers;
        // The prefix ends with the letter before the number, so start-up records and notes do not
        // match. stoi reads the digits and stops at the first dot: "17...." gives 17.
        for (const std::string& record : kept)
            if (record.starts_with(name)) numbers.push_back(std::stoi(record.substr(std::string(name).size())));
        ASSERT_FALSE(numbers.empty()) << name;
        EXPECT_EQ(numbers.back(), 399) << name;
        // A lost record, a repeated one or two out of order would each break the step of one. The
        // first number is left open, since older records are meant to go.
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << name;
    }
    const auto notes = std::count_if(kept.begin(), kept.end(), [](const std::string& r) {
        return r.starts_with("tallyslip.log - INFO - The log file had grown over 4 KB");
    });
    // A lower bound, because the notes in files already dropped are gone and only those in the
    // kept files can be counted.
    EXPECT_GE(notes, 3);
}

// The bound counts bytes and is inclusive: five bytes pass a bound of 5 unchanged. The note about
// the full length comes on top of the bound. With a bound of 7, nine bytes of Korean text are cut
// to 6, two whole characters, because the seventh byte would begin a third.
TEST(LoggingText, WhatOutsidersSendIsCutToTheBound) {
    EXPECT_EQ(tallyslip::bounded_log_text("short", 5), "short");
    EXPECT_EQ(tallyslip::bounded_log_text("longer", 5), "longe ... (6 bytes in all)");
    // "김민지" is three characters of three bytes: no character is split.
    EXPECT_EQ(tallyslip::bounded_log_text("김민지", 7), "김민 ... (9 bytes in all)");
    // Called without a bound, so LOG_TEXT_LIMIT applies.
    EXPECT_EQ(tallyslip::bounded_log_text(std::string(100000, 'x')).size(),
              tallyslip::LOG_TEXT_LIMIT + std::string(" ... (100000 bytes in all)").size());
}

// --- Levels --------------------------------------------------------------

struct LevelCase {
    const char* name;
    std::optional<std::string> log_level;  // nullopt: no log_level entry
    // The level expected to be in force, which is also the word shown in the second start-up
    // record. It differs from log_level where that is not a known name.
    const char* selected;
    std::vector<std::string> written;  // which of the five test records reach the file
};

// GoogleTest prints a parameter with this operator when a case fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& out, const LevelCase& c) { return out << c.name; }

class ConfiguredLevel : public CoreTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ConfiguredLevel, DecidesWhatIsWritten) {
    const LevelCase& c = GetParam();
    std::string settings = "[printer]\nnetwork_ip = 127.0.0.1\n\n[general]\n";
    // An absent entry and an empty one are separate cases: nullopt writes no line at all, while ""
    // writes the key with nothing after it.
    if (c.log_level) settings += "log_level = " + *c.log_level + "\n";
    write_settings(settings);
    tallyslip::reload_config();
    tallyslip::Logger& logger = tallyslip::get_logger("tallyslip.test");
    EXPECT_EQ(tallyslip::level_name(logger.level()), std::string(c.selected));
    logger.debug("d");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
    logger.critical("c");

    std::vector<std::string> expected;
    // The start-up records are ERROR records, so a logger at CRITICAL drops its own.
    if (std::string(c.selected) != "CRITICAL") expected = startup_records("tallyslip.test", c.selected);
    for (const auto& level : c.written) {
        static const std::map<std::string, std::string> message{
            {"DEBUG", "d"}, {"INFO", "i"}, {"WARNING", "w"}, {"ERROR", "e"}, {"CRITICAL", "c"}};
        expected.push_back("tallyslip.test - " + level + " - " + message.at(level));
    }
    // The whole list is compared, so a record that should have been held back fails the test just
    // as a missing one does.
    EXPECT_EQ(log_records(default_log(env)), expected);
}

// Level names match only in their exact upper-case form. The last four rows hold other spellings,
// an unknown word and an empty value, and all of them fall back to ERROR.
INSTANTIATE_TEST_SUITE_P(
    LoggingCases, ConfiguredLevel,
    ::testing::Values(LevelCase{"Absent", std::nullopt, "ERROR", {"ERROR", "CRITICAL"}},
                      LevelCase{"Debug", "DEBUG", "DEBUG", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
                      LevelCase{"Info", "INFO", "INFO", {"INFO", "WARNING", "ERROR", "CRITICAL"}},
                      LevelCase{"Warning", "WARNING", "WARNING", {"WARNING", "ERROR", "CRITICAL"}},
                      LevelCase{"Error", "ERROR", "ERROR", {"ERROR", "CRITICAL"}},
                      LevelCase{"Critical", "CRITICAL", "CRITICAL", {"CRITICAL"}},
                      LevelCase{"LowerCase", "info", "ERROR", {"ERROR", "CRITICAL"}},
                      LevelCase{"MixedCase", "Debug", "ERROR", {"ERROR", "CRITICAL"}},
                      LevelCase{"Unknown", "VERBOSE", "ERROR", {"ERROR", "CRITICAL"}},
                      LevelCase{"Empty", "", "ERROR", {"ERROR", "CRITICAL"}}),
    [](const auto& param) { return std::string(param.param.name); });

// Anything but an exact name gives Error: lower case, surrounding spaces and common short forms
// are not accepted.
TEST(LoggingLevelNames, OnlyTheFiveExactWords) {
    EXPECT_EQ(tallyslip::level_from_name("DEBUG"), tallyslip::LogLevel::Debug);
    EXPECT_EQ(tallyslip::level_from_name("CRITICAL"), tallyslip::LogLevel::Critical);
    for (const char* other : {"debug", " DEBUG", "DEBUG ", "WARN", "FATAL", ""})
        EXPECT_EQ(tallyslip::level_from_name(other), tallyslip::LogLevel::Error) << other;
}

// --- Registry ---------------------------------------------------------------

TEST_F(LoggingTest, AskingTwiceDoublesEveryLaterRecord) {
    tallyslip::reload_config();
    tallyslip::Logger& first = tallyslip::get_logger("tallyslip.print");
    tallyslip::Logger& second = tallyslip::get_logger("tallyslip.print");
    EXPECT_EQ(&first, &second);
    // One object, but two entries: the registry holds registrations, not distinct loggers.
    EXPECT_EQ(tallyslip::loggers(), (std::vector<tallyslip::Logger*>{&first, &first}));
    EXPECT_EQ(first.handler_count(), 2u);
    first.error("Printed receipt 1");
    // The first call writes its two records through one handler. The second call adds a handler to
    // the same logger, so its two records and the later one each appear twice: 2 + 4 + 2 = 8
    // lines.
    EXPECT_EQ(log_records(default_log(env)), (std::vector<std::string>{
                                                 "tallyslip.print - ERROR - tallyslip.print Logger is initialized",
                                                 "tallyslip.print - ERROR - Log level is ERROR",
                                                 "tallyslip.print - ERROR - tallyslip.print Logger is initialized",
                                                 "tallyslip.print - ERROR - tallyslip.print Logger is initialized",
                                                 "tallyslip.print - ERROR - Log level is ERROR",
                                                 "tallyslip.print - ERROR - Log level is ERROR",
                                                 "tallyslip.print - ERROR - Printed receipt 1",
                                                 "tallyslip.print - ERROR - Printed receipt 1",
                                             }));
}

TEST_F(LoggingTest, SetLogLevelReachesEveryRegisteredLogger) {
    tallyslip::reload_config();
    tallyslip::Logger& print = tallyslip::get_logger("tallyslip.print");
    tallyslip::Logger& decoder = tallyslip::get_logger("tallyslip.order_decoder");
    tallyslip::set_log_level("DEBUG");
    EXPECT_EQ(print.level(), tallyslip::LogLevel::Debug);
    EXPECT_EQ(decoder.level(), tallyslip::LogLevel::Debug);
    // An unknown word is not ignored: it moves the loggers from DEBUG to ERROR.
    tallyslip::set_log_level("verbose");
    EXPECT_EQ(print.level(), tallyslip::LogLevel::Error);
    EXPECT_EQ(decoder.level(), tallyslip::LogLevel::Error);
    // The level is not stored, and the loggers outside the registry keep theirs.
    EXPECT_EQ(tallyslip::get_config_value("general", "log_level"), std::nullopt);
    EXPECT_EQ(tallyslip::config_logger().level(), tallyslip::LogLevel::Error);
    EXPECT_EQ(tallyslip::authenticator_logger().level(), tallyslip::LogLevel::Info);

    auto before = log_records(default_log(env));
    // The record announcing the change is an ERROR record and is missing from the file too, which
    // shows that the new level is in force before the announcement is written.
    tallyslip::set_log_level("CRITICAL");
    print.error("Printing failed");
    EXPECT_EQ(log_records(default_log(env)), before);
    print.critical("shown");
    before.push_back("tallyslip.print - CRITICAL - shown");
    EXPECT_EQ(log_records(default_log(env)), before);
}

// The announcement is itself an ERROR record, so it shows at INFO and ERROR alike. It names the
// level that took effect, not the word passed: "verbose" is recorded as ERROR.
TEST_F(LoggingTest, SetLogLevelRecordsOneLinePerRegistration) {
    tallyslip::reload_config();
    tallyslip::get_logger("tallyslip.print");
    tallyslip::get_logger("tallyslip.order_decoder");
    auto before = log_records(default_log(env)).size();
    tallyslip::set_log_level("INFO");
    tallyslip::set_log_level("verbose");
    auto records = log_records(default_log(env));
    // Skips the start-up records counted before the changes, leaving one line per logger for each
    // change, in order of registration.
    EXPECT_EQ(std::vector<std::string>(records.begin() + static_cast<long>(before), records.end()),
              (std::vector<std::string>{"tallyslip.print - ERROR - Log level is set to INFO",
                                        "tallyslip.order_decoder - ERROR - Log level is set to INFO",
                                        "tallyslip.print - ERROR - Log level is set to ERROR",
                                        "tallyslip.order_decoder - ERROR - Log level is set to ERROR"}));
}

TEST_F(LoggingTest, SetLogLevelWithAnEmptyRegistryDoesNothing) {
    tallyslip::reload_config();
    tallyslip::set_log_level("DEBUG");
    EXPECT_TRUE(tallyslip::loggers().empty());
    // No logger was asked for, so no handler was made and not even an empty log was created.
    EXPECT_TRUE(fs::is_empty(env.temp()));
}

// --- Loggers outside the scheme ---------------------------------------------

TEST_F(LoggingTest, ConfigAndSignInLoggersWriteBareMessagesToStandardError) {
    tallyslip::reload_config();
    // Gives the process an open log file, so that a record of the other two loggers straying into
    // it would be noticed.
    tallyslip::get_logger("tallyslip.print");
    auto records_before = log_records(default_log(env));
    ::testing::internal::CaptureStderr();
    tallyslip::config_logger().warning("No option x in config file");
    tallyslip::config_logger().error("config broken");
    tallyslip::authenticator_logger().debug("debug");
    tallyslip::authenticator_logger().info("Opening the browser");
    tallyslip::authenticator_logger().warning("state mismatch");
    tallyslip::authenticator_logger().error("sign-in failed", std::make_exception_ptr(std::runtime_error("timeout")));
    // The config warning is below that logger's ERROR level. "Opening the browser" passes the
    // authenticator's INFO level and is still absent, so standard error takes only records from
    // WARNING up. The messages come without stamp, name or level, and a failure is described on
    // the line after.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "config broken\nstate mismatch\nsign-in failed\nstd::runtime_error: timeout\n");
    EXPECT_EQ(log_records(default_log(env)), records_before);
    // Being outside the registry is what keeps set_log_level from reaching these two.
    for (tallyslip::Logger* logger : tallyslip::loggers()) {
        EXPECT_NE(logger, &tallyslip::config_logger());
        EXPECT_NE(logger, &tallyslip::authenticator_logger());
    }
}

// --- Write failures and threads --------------------------------------------

TEST_F(LoggingTest, RecordThatCannotBeWrittenIsReportedAndTheProgramGoesOn) {
    // On Linux /dev/full can be opened like any file, but each write to it fails for lack of
    // space. That separates a failed write from a failed open, which throws LogFileError.
    write_settings("[printer]\nnetwork_ip = 127.0.0.1\n\n[general]\nlog_file = /dev/full\n");
    tallyslip::reload_config();
    ::testing::internal::CaptureStderr();
    // A pointer, because a reference would have to be bound where it is declared, and that would
    // be inside the macro's statement.
    tallyslip::Logger* logger = nullptr;
    ASSERT_NO_THROW(logger = &tallyslip::get_logger("tallyslip.print"));
    ASSERT_NO_THROW(logger->error("paper out"));
    const std::string report =
        "tallyslip: cannot write a record of tallyslip.print to the log file /dev/full: No space left on device\n";
    // One report for each lost record: the two start-up records and "paper out".
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), report + report + report);
    EXPECT_EQ(tallyslip::loggers().size(), 1u);
}

TEST_F(LoggingTest, RecordsFromManyThreadsStayWholeLines) {
    tallyslip::reload_config();
    tallyslip::Logger& a = tallyslip::get_logger("tallyslip.print");
    tallyslip::Logger& b = tallyslip::get_logger("tallyslip.order_decoder");
    // The 40,000 records take about 380 bytes each, roughly 15 MB, and so stay under the 20 MB at
    // which the log is moved aside. With much larger numbers the records would be spread over
    // several files and the count below would fail.
    constexpr int kThreads = 4, kRecords = 10000;
    // Makes each line long and its end predictable, so a record broken up by another thread's text
    // is noticed.
    const std::string padding(300, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads share one logger and odd ones the other, so threads compete both within
            // a logger and between two handlers of the same file.
            tallyslip::Logger& logger = t % 2 ? b : a;
            for (int i = 0; i < kRecords; ++i)
                logger.error("thread " + std::to_string(t) + " record " + std::to_string(i) + " " + padding);
        });
    }
    for (auto& thread : threads) thread.join();

    auto records = log_records(default_log(env));
    // The 4 stands for the two start-up records of each logger. They were written before any
    // thread began, so the loop below can start behind them.
    ASSERT_EQ(records.size(), 4u + kThreads * kRecords);
    std::set<std::pair<int, int>> seen;
    for (std::size_t n = 4; n < records.size(); ++n) {
        const std::string& r = records[n];
        int t = -1, i = -1;
        char name[64] = {};
        int consumed = 0;
        // sscanf does not count %n, so a full match gives 3. The blank before %n skips the space
        // after the number, which leaves consumed at the first character of the padding. The width
        // of 63 leaves room for the closing zero in name.
        bool parsed = std::sscanf(r.c_str(), "%63s - ERROR - thread %d record %d %n", name, &t, &i, &consumed) == 3;
        // parsed is tested first, because consumed is set only when the whole pattern matched.
        bool whole = parsed && r.substr(static_cast<std::size_t>(consumed)) == padding &&
                     std::string(name) == (t % 2 ? "tallyslip.order_decoder" : "tallyslip.print");
        ASSERT_TRUE(whole) << "line " << n << ": " << r;
        // insert reports false for a pair already seen. With the number of lines fixed above, no
        // duplicates also means that none is missing.
        ASSERT_TRUE(seen.emplace(t, i).second) << "twice: " << r;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
