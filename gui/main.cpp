/*
 * Starts the desktop program and returns its exit code to the system.
 */
#include "gui/program/gui_program.hpp"

int main(int argc, char** argv) { return tallyslip::gui::run_gui(argc, argv); }
