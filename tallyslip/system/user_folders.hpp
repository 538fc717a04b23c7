#pragma once

#include <optional>
#include <string>

namespace tallyslip {

// Makes `path` and any missing folder above it, each owner-only (0700), as
// the XDG base-directory convention asks of a program that writes into a
// folder it does not find. Folders already there keep their mode. Throws
// std::system_error naming the folder that could not be made and why.
void make_private_folders(const std::string& path);

// The base folder an XDG variable (XDG_CONFIG_HOME, XDG_STATE_HOME) names,
// or nullopt when it is unset, empty or relative: the convention says to
// ignore a relative value and use the default under HOME.
std::optional<std::string> xdg_base_folder(const char* variable);

// This user's own folder of the program's state: $XDG_STATE_HOME/tallyslip,
// by default ~/.local/state/tallyslip. Not made here. Throws
// std::runtime_error when neither XDG_STATE_HOME nor HOME is set.
std::string user_state_folder();

}  // namespace tallyslip
