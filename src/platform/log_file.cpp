#include "platform/log_file.h"

#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "platform/paths.h"

#include <memory>

namespace cm::platform {

std::string log_file_path_linux(std::string_view xdg_state_home, std::string_view home)
{
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require; the home folder's
    // default takes its place.
    if (xdg_state_home.starts_with('/'))
        return join_posix(xdg_state_home, "cindermark/launcher.log");
    if (home.starts_with('/'))
        return join_posix(home, ".local/state/cindermark/launcher.log");
    return {};
}

std::string log_file_path_windows(std::string_view local_app_data)
{
    if (local_app_data.empty())
        return {};
    return join_windows(local_app_data, "Cindermark\\logs\\launcher.log");
}

std::string rotated_name(std::string_view path, int n) { return format("%s.%d", path, n); }

LogFile::LogFile(std::string path, LogRotation limits)
    : m_path(std::move(path))
    , m_limits(limits)
{
}

Status LogFile::open()
{
    m_file = TRY(fs::open_append(m_path));
    // Another launcher may have written to the same file; the size on disk is what counts.
    auto info = fs::stat(m_path);
    m_size = info ? info->size : 0;
    return {};
}

void LogFile::rotate()
{
    if (m_file.is_open())
        (void)m_file.close();
    // Each step may find nothing to move: a missing old file is no failure.
    (void)fs::remove(rotated_name(m_path, m_limits.old_files));
    for (int n = m_limits.old_files - 1; n >= 1; --n)
        (void)fs::rename(rotated_name(m_path, n), rotated_name(m_path, n + 1));
    if (m_limits.old_files > 0)
        (void)fs::rename(m_path, rotated_name(m_path, 1));
    else
        (void)fs::remove(m_path);
    m_size = 0;
}

Status LogFile::write(std::string_view line)
{
    if (!m_file.is_open())
        TRY(open());
    auto const length = static_cast<std::int64_t>(line.size());
    if (m_size > 0 && m_size + length > m_limits.max_bytes) {
        rotate();
        TRY(open());
    }
    if (auto written = m_file.write(line); !written) {
        (void)m_file.close();
        return written;
    }
    m_size += length;
    return {};
}

Status start_log_file(std::string const& path, LogRotation limits)
{
    if (path.empty())
        return fail(Error("no folder for the log file: neither XDG_STATE_HOME, HOME nor LOCALAPPDATA is set"));
    TRY(fs::create_directories(directory_of(path)));
    auto file = std::make_shared<LogFile>(path, limits);
    // Opening now reports an unusable path at once instead of losing every line silently.
    TRY(file->write(""));
    // The logger calls this under its lock, one line at a time. A line that can't be written is lost
    // from the file only; standard error still has it.
    set_log_copy([file](std::string_view line) { (void)file->write(line); });
    return {};
}

}
