#pragma once

// Every setting the programs read, in one table: where it stands in the
// Settings file, what it holds, what a new file says of it and what it is
// when missing. The default Settings file is written from this table, and the
// settings that hold numbers are read and checked against it.

#include <array>
#include <stdexcept>
#include <string_view>

#include "tallyslip/system/build_config.hpp"

namespace tallyslip {

enum class SettingType {
    hex_id,        // a USB id, hexadecimal with or without "0x"
    ipv4_address,  // a printer's address, with an optional ":port"
    path,          // a file
    log_level,     // DEBUG, INFO, WARNING, ERROR or CRITICAL
    url,           // the relay's address
    whole_number,  // digits only, from `least` to `most`
};

// How a new Settings file shows the setting.
enum class InNewFile {
    no,         // not at all
    value,      // "key = <new_file_text>"
    commented,  // ";key = <new_file_text>": an example that sets nothing
};

struct SettingKey {
    std::string_view section;
    std::string_view key;
    SettingType type;
    InNewFile in_new_file;
    std::string_view new_file_text;
    // What a missing or empty setting stands for, as the text it would hold;
    // empty when it stays absent and its reader decides (`when_missing`).
    std::string_view fallback;
    std::string_view when_missing;  // in words, for the reader of this table
    // Whole numbers only: the range, and how an error names it.
    long long least = 0;
    long long most = 0;
    std::string_view allowed = {};
};

// In the order of the default Settings file, section by section.
inline constexpr std::array<SettingKey, 8> SETTING_KEYS{{
    {"printer", "vendor_id", SettingType::hex_id, InNewFile::value, "0x1fc9", "", "the driver's default USB printer"},
    {"printer", "product_id", SettingType::hex_id, InNewFile::value, "0x2016", "", "the driver's default USB printer"},
    {"printer", "network_ip", SettingType::ipv4_address, InNewFile::value, build_config::default_network_ip, "",
     "the USB printer of vendor_id and product_id"},
    {"general", "log_file", SettingType::path, InNewFile::commented, "/tallyslip.log", "",
     "$TEMP/tallyslip.log, saved here by the first start"},
    {"general", "log_level", SettingType::log_level, InNewFile::commented, "INFO", "ERROR", "ERROR"},
    {"websocket", "url", SettingType::url, InNewFile::value, build_config::default_relay_url, "", "no live orders"},
    {"websocket", "ping_seconds", SettingType::whole_number, InNewFile::no, "", "30", "a ping every 30 s", 0, 999999,
     "a whole number of seconds up to 999999 (0 turns the pings off)"},
    // A hundred years at most: enough for any shop, small enough that no sum overflows.
    {"queue", "keep_days", SettingType::whole_number, InNewFile::no, "", "30", "printed orders kept 30 days", 1, 36500,
     "a whole number of days from 1 to 36500"},
}};

// The row of `section` and `key`. Asked for in a constant expression (as
// the readers of numbers do), a setting the table does not list fails the
// build; at run time it throws std::logic_error.
constexpr const SettingKey& setting_key(std::string_view section, std::string_view key) {
    for (const SettingKey& row : SETTING_KEYS)
        if (row.section == section && row.key == key) return row;
    throw std::logic_error("a setting that is not in the table of settings");
}

// The fallback of a whole-number setting, as a number.
constexpr long long whole_number_fallback(const SettingKey& row) {
    long long number = 0;
    for (char c : row.fallback) number = number * 10 + (c - '0');
    return number;
}

}  // namespace tallyslip
