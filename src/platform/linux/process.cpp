#include "platform/process.h"

#include "core/format.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace cm::platform {

namespace {

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;
};

// The child is reaped by whoever inherits it once the launcher exits; nothing to release here.
class PosixHandle final : public Process::Handle {
};

}

Expected<Process> start_process(std::string const& program, std::vector<std::string> const& args, std::string const& workdir)
{
    struct stat st { };
    if (::stat(workdir.c_str(), &st) != 0)
        return fail(errorf("chdir %s: %s", workdir, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(errorf("chdir %s: %s", workdir, std::strerror(ENOTDIR)));

    // Releases carry no permission bits and the updater writes files 0644, so the game's executable
    // arrives without them here; Windows runs it by its name alone. Make it executable for whoever
    // may read it before starting it.
    struct stat prog { };
    if (::stat(program.c_str(), &prog) == 0 && S_ISREG(prog.st_mode) && (prog.st_mode & S_IXUSR) == 0) {
        mode_t mode = prog.st_mode & 07777;
        mode |= (mode & S_IRUSR ? S_IXUSR : 0) | (mode & S_IRGRP ? S_IXGRP : 0) | (mode & S_IROTH ? S_IXOTH : 0);
        ::chmod(program.c_str(), mode);
    }

    FileActions actions;
    posix_spawn_file_actions_addchdir_np(&actions.value, workdir.c_str());
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions.value, nullptr, argv.data(), environ);
    if (rc != 0)
        return fail(errorf("fork/exec %s: %s", program, std::strerror(rc)));
    return Process(std::make_unique<PosixHandle>());
}

}
