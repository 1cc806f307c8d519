// Starts a program with a window and watches the screen of the X display: prints how long it took
// until the window's artwork area was painted (a block of golden pixels), then the memory of the
// program and every process it started, then ends them all.
//
// usage: window_probe COMMAND [ARGS...]
// prints: painted_ms=<n> pss_kib=<n> rss_kib=<n> processes=<n>   (painted_ms=-1 after 30 s)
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

// Painted once enough of the screen is golden (sampled every other pixel in both directions).
bool painted(Display* display, Window root, int width, int height)
{
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    int count = 0;
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2)
            count += golden(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return count >= 1500;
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
    if (painted(display, root, width, height)) {
        std::fprintf(stderr, "window_probe: the screen is already golden\n");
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
    long painted_ms = -1;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (painted(display, root, width, height)) {
            painted_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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
    std::printf("painted_ms=%ld pss_kib=%ld rss_kib=%ld processes=%zu\n", painted_ms, pss, rss, processes.size());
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
