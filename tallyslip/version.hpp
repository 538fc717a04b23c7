#pragma once

namespace tallyslip {
// The release this library belongs to; both programs print it for --version.
inline constexpr const char* VERSION = "v1.0.5-rc2";
}  // namespace tallyslip
