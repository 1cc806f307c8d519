#include "core/log.h"

#include "core/redact.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace cm {

namespace {

std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;
std::function<void(std::string_view)> g_copy;

// Every line, whatever its destination, leaves without the credentials it may carry.
std::string dated(std::string_view text)
{
    std::string line = log_timestamp();
    line += ' ';
    line += without_secrets(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    return line;
}

}

std::string log_timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void log_line(std::string_view text)
{
    std::string const line = dated(text);
    std::lock_guard lock(g_mutex);
    if (g_copy)
        g_copy(line);
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void note_line(std::string_view text)
{
    std::lock_guard lock(g_mutex);
    if (g_copy)
        g_copy(dated(text));
}

void set_log_sink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void set_log_copy(std::function<void(std::string_view)> copy)
{
    std::lock_guard lock(g_mutex);
    g_copy = std::move(copy);
}

}
