#include "tallyslip/system/config.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tallyslip/system/atomic_file.hpp"
#include "tallyslip/system/build_config.hpp"
#include "tallyslip/system/user_folders.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/system/setting_keys.hpp"
#include "tallyslip/system/whole_file.hpp"

namespace tallyslip {

ConfigFormatError::ConfigFormatError(std::string path, std::size_t line, std::string problem)
    : ConfigError(path + ", line " + std::to_string(line) + ": " + problem),
      path_(std::move(path)),
      line_(line),
      problem_(std::move(problem)) {}

namespace {

const std::string kDefaultSection = "DEFAULT";
// Deep enough for any hand-written chain of references, shallow enough to
// stop a value that refers to itself.
constexpr int kMaxReferenceDepth = 10;
// References to values full of references grow exponentially with the
// depth, so a few lines could keep a read busy for hours. Settings are
// addresses, paths and URLs: a value that needs more than this is refused
// like any other bad reference.
constexpr std::size_t kMaxReferencesPerValue = 10000;
constexpr std::size_t kMaxExpandedLength = 1 << 20;

// Sections and keys keep their file order for writing back; the indexes make
// each lookup, and so reading a file of any size, cost the same.
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key (lower case), raw value
    std::unordered_map<std::string, std::size_t> index;        // key -> position in entries

    const std::string* find(const std::string& key) const {
        auto it = index.find(key);
        return it == index.end() ? nullptr : &entries[it->second].second;
    }
    void set(const std::string& key, std::string value) {
        auto [it, added] = index.emplace(key, entries.size());
        if (added) entries.emplace_back(key, std::move(value));
        else entries[it->second].second = std::move(value);
    }
};

struct Store {
    Section defaults{kDefaultSection, {}, {}};
    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> index;  // name -> position in sections

    const Section* find(const std::string& name) const {
        if (name == kDefaultSection) return &defaults;
        auto it = index.find(name);
        return it == index.end() ? nullptr : &sections[it->second];
    }
    Section& find_or_add(const std::string& name) {
        if (name == kDefaultSection) return defaults;
        auto [it, added] = index.emplace(name, sections.size());
        if (added) sections.push_back(Section{name, {}, {}});
        return sections[it->second];
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Byte offset of the first byte that breaks UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string quoted(std::string_view line) { return "\"" + std::string(line) + "\""; }

Store parse_settings(std::string_view text, const std::string& path) {
    if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        std::size_t line = 1;
        for (std::size_t i = 0; i < bad; ++i) {
            if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
        }
        throw ConfigFormatError(path, line, "text that is not valid UTF-8");
    }

    // Values are gathered line by line and joined at the end, because blank
    // lines inside a value only count when a continuation line follows them.
    struct Pending {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> entries;
        std::unordered_set<std::string> keys;
    };
    std::vector<Pending> sections;  // [0] is DEFAULT
    sections.push_back(Pending{kDefaultSection, {}, {}});
    std::unordered_set<std::string> section_names;
    bool default_seen = false;
    std::optional<std::size_t> section;  // index into `sections`
    std::vector<std::string>* value = nullptr;
    std::size_t entry_indent = 0;

    auto lines = split_lines(text);
    for (std::size_t number = 1; number <= lines.size(); ++number) {
        std::string_view line = lines[number - 1];
        std::string_view content = strip(line);
        if (!content.empty() && (content.front() == '#' || content.front() == ';')) continue;
        if (content.empty()) {
            if (value) value->emplace_back();
            continue;
        }
        std::size_t indent = 0;
        while (indent < line.size() && is_blank(line[indent])) ++indent;
        if (value && indent > entry_indent) {
            value->emplace_back(content);
            continue;
        }
        if (content.size() > 2 && content.front() == '[' && content.back() == ']') {
            std::string name(content.substr(1, content.size() - 2));
            std::size_t index = 0;
            if (name == kDefaultSection) {
                if (default_seen) throw ConfigFormatError(path, number, "section [" + name + "] appears twice");
                default_seen = true;
            } else {
                if (!section_names.insert(name).second)
                    throw ConfigFormatError(path, number, "section [" + name + "] appears twice");
                sections.push_back(Pending{name, {}, {}});
                index = sections.size() - 1;
            }
            section = index;
            value = nullptr;
            continue;
        }
        if (!section)
            throw ConfigFormatError(path, number, "entry before the first section header: " + quoted(content));
        std::size_t sep = content.find_first_of("=:");
        std::string key = sep == std::string_view::npos ? std::string() : lower(strip(content.substr(0, sep)));
        if (key.empty())
            throw ConfigFormatError(path, number,
                                    "neither a section header, an entry nor a comment: " + quoted(content));
        auto& entries = sections[*section].entries;
        if (!sections[*section].keys.insert(key).second)
            throw ConfigFormatError(path, number,
                                    "key " + key + " appears twice in section [" + sections[*section].name + "]");
        entries.emplace_back(key, std::vector<std::string>{std::string(strip(content.substr(sep + 1)))});
        value = &entries.back().second;
        entry_indent = indent;
    }

    Store store;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Section out{sections[i].name, {}, {}};
        for (auto& [key, parts] : sections[i].entries) {
            while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
            std::string joined;
            for (std::size_t k = 0; k < parts.size(); ++k) {
                if (k) joined += '\n';
                joined += parts[k];
            }
            out.set(key, std::move(joined));
        }
        if (i == 0) store.defaults = std::move(out);
        else store.find_or_add(out.name) = std::move(out);
    }
    return store;
}

void write_section(std::string& out, const Section& section) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const auto& [key, raw] : section.entries) {
        out += key;
        out += " = ";
        // Every line break of a value, whatever its form, becomes a
        // continuation line; a bare "\r" would otherwise split the value into
        // a stray line that makes the whole file unreadable.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\r' || c == '\n') {
                if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                out += "\n\t";
            } else {
                out += c;
            }
        }
        out += '\n';
    }
    out += '\n';
}

std::string serialise(const Store& store) {
    std::string out;
    if (!store.defaults.entries.empty()) write_section(out, store.defaults);
    for (const auto& section : store.sections) write_section(out, section);
    return out;
}

std::string where(const std::string& section, const std::string& key) { return key + " in section [" + section + "]"; }

const std::string* lookup(const Store& store, const Section& section, const std::string& key) {
    if (const std::string* v = section.find(key)) return v;
    return store.defaults.find(key);
}

void expand(const Store& store, const Section& section, const std::string& key, std::string_view raw, int depth,
            std::string& out, std::size_t& references) {
    if (depth > kMaxReferenceDepth)
        throw ConfigValueError("cannot read " + where(section.name, key) + ": references nested deeper than " +
                               std::to_string(kMaxReferenceDepth) + " levels");
    std::string_view rest = raw;
    while (!rest.empty()) {
        std::size_t percent = rest.find('%');
        if (percent == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, percent);
        rest.remove_prefix(percent);
        char next = rest.size() > 1 ? rest[1] : '\0';
        if (next == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (next == '(') {
            std::size_t close = rest.find(')');
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
                throw ConfigValueError("cannot read " + where(section.name, key) + ": bad reference at " +
                                       quoted(rest));
            std::string name = lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            if (++references > kMaxReferencesPerValue || out.size() > kMaxExpandedLength)
                throw ConfigValueError("cannot read " + where(section.name, key) +
                                       ": its references expand to too much text");
            const std::string* target = lookup(store, section, name);
            if (!target)
                throw ConfigValueError("cannot read " + where(section.name, key) + ": it refers to the missing key " +
                                       name);
            expand(store, section, name, *target, depth + 1, out, references);
        } else {
            throw ConfigValueError("cannot read " + where(section.name, key) +
                                   ": '%' must be followed by '%' or '(', found: " + quoted(rest));
        }
    }
}

// A value may hold "%" only as "%%" or as a complete reference "%(key)s".
void check_settable(const std::string& section, const std::string& key, const std::string& value) {
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == '%') {
            i += 2;
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == '(') {
            std::size_t close = value.find(')', i + 2);
            if (close != std::string::npos && close > i + 2 && close + 1 < value.size() && value[close + 1] == 's') {
                i = close + 2;
                continue;
            }
        }
        throw ConfigValueError("cannot set " + where(section, key) + ": a lone '%' at position " + std::to_string(i) +
                               " (write \"%%\" for a percent sign)");
    }
}

}  // namespace

std::string literal_config_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

namespace {

// The text of the Settings file. A file that exists but cannot be read ends
// the load with an error naming it: reading it as empty would let the next
// save replace the shop's printer address with defaults.
std::string read_settings_file(const std::string& path) { return read_whole_file(path, "cannot read " + path); }

// Where the Settings file's content lives: `path` itself, or, when `path` is
// a symbolic link (dotfiles kept under version control), the file it finally
// points to, so that a save replaces the target beside it and the link stays.
// A link loop or an unreadable link ends with an error naming `path`.
std::string settings_target(const std::string& path) {
    std::filesystem::path current = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current.string();  // a new file goes where the link points
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        }
        if (!S_ISLNK(st.st_mode)) return current.string();
        if (hops == 40) throw std::system_error(ELOOP, std::generic_category(), "cannot read " + path);
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) throw std::system_error(ec, "cannot read " + path);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        throw ConfigError(std::string("cannot locate the settings file: the environment variable ") + name +
                          " is not set");
    return value;
}

// The store read from `path`, after writing the default file there when
// nothing exists at it.
Store read_or_create(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that is not there is made afresh; anything else that
        // keeps it from being looked at (a link loop, a folder without
        // access) is an error, and the file is left as it is.
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        // A fresh account has no folder for it yet: make it, owner-only.
        try {
            make_private_folders(std::filesystem::path(path).parent_path().string());
        } catch (const std::system_error& e) {
            throw ConfigError(e.what());  // names the folder, which the file's path alone would not
        }
        write_default_config(path);
    }
    return parse_settings(read_settings_file(path), path);
}

void write_entry(std::string& out, const SettingKey& row) {
    if (row.in_new_file == InNewFile::commented) out += ';';
    out += row.key;
    out += " = ";
    out += row.new_file_text;
    out += '\n';
}

}  // namespace

struct SettingsStore::State {
    // Readers on other threads take a reference to the whole store under this
    // lock and then read without it, so a reload never shows them a half-built one.
    mutable std::mutex store_mutex;
    std::shared_ptr<const Store> store = std::make_shared<const Store>();
    // Changes (open, set, save, reload) follow one another.
    mutable std::recursive_mutex change_mutex;
    std::optional<std::string> file;  // read from, and so written back to

    std::shared_ptr<const Store> current() const {
        std::lock_guard lock(store_mutex);
        return store;
    }
    void install(std::shared_ptr<const Store> next) {
        std::lock_guard lock(store_mutex);
        store = std::move(next);
    }
    // The new store is built whole before it takes the place of the old
    // one: a read that fails leaves the store and its file as they were.
    void read(const std::string& path) {
        install(std::make_shared<const Store>(read_or_create(path)));
        file = path;
    }
    void save() const {
        if (!file) return;
        write_file_atomically(settings_target(*file), serialise(*current()), /*durable=*/true);
    }
};

SettingsStore::SettingsStore() : state_(std::make_unique<State>()) {}
SettingsStore::~SettingsStore() = default;

void SettingsStore::open(const std::string& path) {
    std::lock_guard lock(state_->change_mutex);
    state_->read(path);
}

std::optional<std::string> SettingsStore::file() const {
    std::lock_guard lock(state_->change_mutex);
    return state_->file;
}

void SettingsStore::reload() {
    std::lock_guard lock(state_->change_mutex);
    if (state_->file) state_->read(*state_->file);
}

void SettingsStore::save() {
    std::lock_guard lock(state_->change_mutex);
    state_->save();
}

std::optional<std::string> SettingsStore::value(const std::string& section, const std::string& key) const {
    auto store = state_->current();
    const Section* found = store->find(section);
    if (!found) {
        config_logger().warning("No section " + section + " in config file");
        return std::nullopt;
    }
    std::string name = lower(key);
    const std::string* raw = lookup(*store, *found, name);
    if (!raw) {
        config_logger().warning("No option " + key + " in config file");
        return std::nullopt;
    }
    std::string value;
    std::size_t references = 0;
    expand(*store, *found, name, *raw, 1, value, references);
    if (value.empty()) {
        config_logger().warning("Empty value for " + key + " in config file");
        return std::nullopt;
    }
    return value;
}

void SettingsStore::set(const std::string& section, const std::string& key, const std::string& value, bool save) {
    std::lock_guard lock(state_->change_mutex);
    check_settable(section, key, value);
    auto changed = std::make_shared<Store>(*state_->current());
    changed->find_or_add(section).set(lower(key), value);
    state_->install(std::move(changed));
    // A failed save leaves the change in memory, to be written by the next
    // save that succeeds. The file is read back after every change, so one
    // not saved is gone again, unless no file was read.
    if (save) state_->save();
    if (state_->file) state_->read(*state_->file);
}

void SettingsStore::set_all(const std::vector<SettingChange>& changes) {
    std::lock_guard lock(state_->change_mutex);
    auto changed = std::make_shared<Store>(*state_->current());
    std::exception_ptr refused;
    for (const SettingChange& change : changes) {
        try {
            check_settable(change.section, change.key, change.value);
        } catch (const ConfigValueError&) {
            refused = std::current_exception();
            break;
        }
        changed->find_or_add(change.section).set(lower(change.key), change.value);
    }
    state_->install(std::move(changed));
    state_->save();
    if (state_->file) state_->read(*state_->file);
    if (refused) std::rethrow_exception(refused);
}

std::string SettingsStore::text() const { return serialise(*state_->current()); }

void SettingsStore::load_text(std::string_view text, const std::string& name) {
    std::lock_guard lock(state_->change_mutex);
    state_->install(std::make_shared<const Store>(parse_settings(text, name)));
    state_->file.reset();
}

void SettingsStore::clear() {
    std::lock_guard lock(state_->change_mutex);
    state_->install(std::make_shared<const Store>());
    state_->file.reset();
}

SettingsStore& settings_store() {
    static SettingsStore store;
    return store;
}

std::string default_config() {
    // An empty line, then each section with the entries a new file shows,
    // the sections parted by an empty line.
    std::string text = "\n";
    std::string_view section;
    for (const SettingKey& row : SETTING_KEYS) {
        if (row.in_new_file == InNewFile::no) continue;
        if (row.section != section) {
            if (!section.empty()) text += '\n';
            section = row.section;
            text += '[';
            text += section;
            text += "]\n";
        }
        write_entry(text, row);
    }
    return text;
}

std::string get_config_file_path_by_platform() {
    std::string system = platform_system_name();
    if (system == "Darwin") return required_env("HOME") + "/Library/Preferences/tallyslip.ini";
    if (system == "Linux") {
        if (auto base = xdg_base_folder("XDG_CONFIG_HOME")) return *base + "/tallyslip.ini";
        return required_env("HOME") + "/.config/tallyslip.ini";
    }
    if (system == "Windows") return required_env("APPDATA") + "/tallyslip.ini";
    return "tallyslip.ini";
}

void write_default_config(const std::string& path) {
    // Written aside and renamed into place, so that a crash or a full disk
    // never leaves a truncated Settings file behind.
    write_file_atomically(settings_target(path), default_config(), /*durable=*/true);
}

void reload_config() { settings_store().open(get_config_file_path_by_platform()); }

void save_config() { settings_store().save(); }

std::optional<std::string> get_config_value(const std::string& section, const std::string& key) {
    return settings_store().value(section, key);
}

void set_config_value(const std::string& section, const std::string& key, const std::string& value, bool save) {
    settings_store().set(section, key, value, save);
}

void set_config_values(const std::vector<SettingChange>& changes) { settings_store().set_all(changes); }

long long whole_number_setting(std::string_view section, std::string_view key) {
    const SettingKey& row = setting_key(section, key);
    const std::string section_name(section), key_name(key);
    const std::optional<std::string> text = get_config_value(section_name, key_name);
    if (!text) return whole_number_fallback(row);
    // Digits only (no sign, no spaces), and few enough that the number fits.
    const bool digits =
        text->size() <= 18 && std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
    const long long number = digits ? std::stoll(*text) : row.least - 1;
    if (number < row.least || number > row.most) {
        const std::string file = settings_store().file().value_or(get_config_file_path_by_platform());
        throw ConfigError(key_name + " in section [" + section_name + "] of " + file + " must be " +
                          std::string(row.allowed) + ", not \"" + *text + "\"");
    }
    return number;
}

std::string config_text() { return settings_store().text(); }

void load_config_text(std::string_view text, const std::string& path) { settings_store().load_text(text, path); }

namespace test_hooks {
void reset_config() { settings_store().clear(); }
void use_settings_file(const std::string& path) { settings_store().open(path); }
}  // namespace test_hooks

}  // namespace tallyslip
