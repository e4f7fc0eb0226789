// make-delta's process and console: its arguments, its clock zone and its terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace updater::make_delta {

// The arguments as UTF-8, the program name first. POSIX hands them over as bytes already; Windows
// is asked for the wide command line, since the narrow one is in the ANSI code page and loses
// characters of a path.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Sets the process up before any work: the time zone fixed to UTC (libarchive stamps each ZIP
// member's DOS time in local time, and one fixed zone keeps packages byte-identical whichever zone
// the publisher's machine is in), and on Windows a console that shows UTF-8 text and the progress
// line's escape sequences.
void prepare_process();

// True when `stream` is attached to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

}  // namespace updater::make_delta
