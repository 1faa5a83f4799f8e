/*
 * Hands the command line to Run and exits with its status.
 */
#include "watchdog/watchdog.h"

int main(int argc, char** argv) { return vorn::watchdog::Run(argc, argv); }
