#pragma once

// The process's private working folder: where the intermediate band images
// and the default receipt file go. Their names are fixed, so two processes
// sharing TEMP_PATH (two batches at once, two users of /tmp) would otherwise
// overwrite, or be handed, each other's bands.

#include <string>

namespace tallyslip {

// TEMP_PATH/tallyslip-work-XXXXXX, created owner-only on first use and held
// (by a lock on the folder) for as long as the process runs. Throws
// std::system_error naming TEMP_PATH when it cannot be created.
const std::string& working_folder();

// Removes the working folder with everything in it, if this process made
// one. Runs by itself when the process ends normally. Safe to call more
// than once; a later working_folder() makes a new folder.
void remove_working_folder() noexcept;
// The same for a program ending on a signal while another thread may still
// be rendering: afterwards working_folder() throws instead of making a new
// folder that nobody would remove.
void remove_working_folder_for_good() noexcept;

// Removes the working folders under TEMP_PATH of processes that no longer
// run (killed before they could remove their own). Folders in use, and
// folders of other users, are left alone. Failures are ignored: leftovers
// are tried again at the next start.
void remove_abandoned_working_folders() noexcept;

}  // namespace tallyslip
