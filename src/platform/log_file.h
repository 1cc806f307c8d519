#pragma once

#include "core/error.h"
#include "platform/fs.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cm::platform {

// Where the launcher's log file lives, by the rule of each system. Linux: "cindermark/launcher.log"
// under $XDG_STATE_HOME when that is an absolute path, else under $HOME/.local/state. Windows:
// "Cindermark\logs\launcher.log" under %LOCALAPPDATA%. Empty when the environment names no base.
std::string log_file_path_linux(std::string_view xdg_state_home, std::string_view home);
std::string log_file_path_windows(std::string_view local_app_data);

// The path by the rule of the running system, read from its environment.
std::string log_file_path();

// How large the log file may grow and how many old files are kept beside it.
struct LogRotation {
    std::int64_t max_bytes = 1024 * 1024;
    int old_files = 3;
};

// The n-th old file of a log: "<path>.<n>", 1 being the most recent.
std::string rotated_name(std::string_view path, int n);

// A log file that never grows past its limit: a line that would carry it past `max_bytes` first moves
// the file to "<path>.1" (the older ones one number up, the oldest dropped) and starts an empty one.
// A line longer than the limit on its own still goes whole into an empty file.
class LogFile {
public:
    explicit LogFile(std::string path, LogRotation limits = {});

    // Appends one whole line. Opens the file on the first call and again after a failure.
    Status write(std::string_view line);

    std::string const& path() const { return m_path; }

private:
    Status open();
    void rotate();

    std::string m_path;
    LogRotation m_limits;
    fs::File m_file;
    std::int64_t m_size = 0;
};

// Creates the log file's folder and sends every log line to the file from now on (the logger has taken
// every credential out, core/redact.h). Fails, changing nothing, when the path is empty or the file
// can't be opened.
Status start_log_file(std::string const& path, LogRotation limits = {});

}
