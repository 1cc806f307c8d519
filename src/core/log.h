#pragma once

#include "core/format.h"

#include <functional>
#include <string>
#include <string_view>

namespace cm {

// The standard logger: each line is the local date "YYYY/MM/DD", a blank, the time "HH:MM:SS", a blank
// and the text with every credential taken out (core/redact.h), written whole to standard error. Safe
// from several threads.
void log_line(std::string_view text);

template<typename... Args>
void logf(std::string_view fmt, Args const&... args)
{
    log_line(format(fmt, args...));
}

// A line for the log file only, in the same form: details that support reads (the origin, the
// version, how long each phase took) and that standard error has never carried.
void note_line(std::string_view text);

template<typename... Args>
void notef(std::string_view fmt, Args const&... args)
{
    note_line(format(fmt, args...));
}

// The date and time prefix of a log line for the current local time, e.g. "2026/12/17 01:02:03".
std::string log_timestamp();

// Sends whole log lines (with their prefix and line end) somewhere else; an empty function restores
// standard error. For tests.
void set_log_sink(std::function<void(std::string_view)> sink);

// A second destination that gets every whole line, those of `log_line` and those of `note_line`,
// while standard error (or the sink above) keeps its own. Called under the logger's lock, so lines
// from several threads reach it one at a time. An empty function removes it.
void set_log_copy(std::function<void(std::string_view)> copy);

}
