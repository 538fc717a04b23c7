#pragma once

#include <string>

namespace tallyslip {

// The bytes of the file at `path`, read to its end. Any failure (missing,
// no permission, a folder, a read error) throws std::system_error with the
// system's error code and the message `failure_context`, which names the file
// as its caller calls it.
std::string read_whole_file(const std::string& path, const std::string& failure_context);

}  // namespace tallyslip
