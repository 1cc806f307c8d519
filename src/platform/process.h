#pragma once

#include "core/error.h"

#include <memory>
#include <string>
#include <vector>

namespace cm::platform {

// A started child process that nobody waits for. Dropping it releases the launcher's handle; the
// child goes on running.
class Process {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
    };
    explicit Process(std::unique_ptr<Handle> handle)
        : m_handle(std::move(handle))
    {
    }
    // Releases the handle on the process (a failure to release is ignored).
    void release() { m_handle.reset(); }

private:
    std::unique_ptr<Handle> m_handle;
};

// Starts `program` with `args` in the working directory `workdir`, without waiting for it. The child
// gets the caller's environment and the null device as standard input, output and error. Fails
// without starting anything when `workdir` is not an existing directory.
Expected<Process> start_process(std::string const& program, std::vector<std::string> const& args, std::string const& workdir);

}
