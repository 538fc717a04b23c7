#pragma once

#include <memory>
#include <string>

namespace tallyslip::gui {

class RelayConnection;

// Starts a detached thread with an event loop of its own that runs
// `connection` against `ca_file` until the connection ends; the thread then
// ends and frees itself. Nothing waits for it: closing the connection from
// another thread lets the run end on its own.
void start_receive_thread(std::shared_ptr<RelayConnection> connection, std::string ca_file);

}  // namespace tallyslip::gui
