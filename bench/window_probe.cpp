// Starts a program with a window and watches the screen of the X display: prints how long it took
// until the window's artwork area was painted (a block of golden pixels), then the memory of the
// program and every process it started, then ends them all.
//
// usage: window_probe COMMAND [ARGS...]
// prints: shown_ms=<n> painted_ms=<n> pss_kib=<n> rss_kib=<n> processes=<n>
//   shown_ms: the first time anything but the empty screen shows (the window, even unpainted);
//   painted_ms: the artwork area painted (-1 after 30 s).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Golden: the artwork's title and the bare page's block; nothing else on either screen is this
// bright in red and green with little blue.
bool golden(unsigned long pixel)
{
    unsigned const r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return r > 180 && g > 120 && b < 150 && r > b + 60;
}

// What the screen shows: nothing but the empty root, some window, or the painted artwork (enough of
// the screen golden, sampled every other pixel in both directions).
enum class Seen { Empty,
    Window,
    Painted };

Seen look(Display* display, Window root, int width, int height)
{
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return Seen::Empty;
    int count = 0;
    bool drawn = false;
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2) {
            unsigned long const pixel = XGetPixel(image, x, y);
            count += golden(pixel);
            drawn = drawn || (pixel & 0xffffff) != 0;
        }
    }
    XDestroyImage(image);
    return count >= 1500 ? Seen::Painted : drawn ? Seen::Window
                                                 : Seen::Empty;
}

std::map<int, int> parents()
{
    std::map<int, int> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* e = readdir(proc)) {
        int const pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name is in parentheses and may hold blanks; the parent follows the state.
        auto const close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid)
            out[pid] = ppid;
    }
    closedir(proc);
    return out;
}

std::set<int> tree(int root)
{
    auto const all = parents();
    std::set<int> found { root };
    for (bool grew = true; grew;) {
        grew = false;
        for (auto const& [pid, ppid] : all) {
            if (found.contains(ppid) && found.insert(pid).second)
                grew = true;
        }
    }
    return found;
}

long field_kib(std::string const& file, std::string const& name)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + name.size());
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_probe COMMAND [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "window_probe: no display\n");
        return 1;
    }
    Window const root = DefaultRootWindow(display);
    int const width = DisplayWidth(display, DefaultScreen(display));
    int const height = DisplayHeight(display, DefaultScreen(display));
    if (look(display, root, width, height) != Seen::Empty) {
        std::fprintf(stderr, "window_probe: the screen is not empty\n");
        return 1;
    }

    auto const start = Clock::now();
    pid_t const child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[1], argv + 1);
        std::perror("window_probe: exec");
        _exit(127);
    }
    long painted_ms = -1, shown_ms = -1;
    auto const since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
    while (Clock::now() - start < std::chrono::seconds(30)) {
        Seen const now = look(display, root, width, height);
        if (now != Seen::Empty && shown_ms < 0)
            shown_ms = since();
        if (now == Seen::Painted) {
            painted_ms = since();
            break;
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "window_probe: the program ended before painting\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Memory once the window has settled: the program and the web view's processes it started.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long pss = 0, rss = 0;
    auto const processes = tree(child);
    for (int pid : processes) {
        std::string const dir = "/proc/" + std::to_string(pid);
        pss += field_kib(dir + "/smaps_rollup", "Pss:");
        rss += field_kib(dir + "/status", "VmRSS:");
    }
    std::printf("shown_ms=%ld painted_ms=%ld pss_kib=%ld rss_kib=%ld processes=%zu\n", shown_ms, painted_ms, pss, rss,
        processes.size());
    std::fflush(stdout);

    for (int pid : processes)
        kill(pid, SIGTERM);
    kill(-child, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int pid : tree(child))
        kill(pid, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return painted_ms < 0 ? 1 : 0;
}
