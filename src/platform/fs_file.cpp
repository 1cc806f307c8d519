#include "platform/fs.h"

#include <utility>

// The parts of File, and of what is built on it, that every system shares; each system's fs.cpp has
// the calls on its handles.
namespace cm::platform::fs {

File::~File()
{
    if (m_handle != k_closed)
        close_handle(m_handle);
}

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, k_closed))
    , m_path(std::move(other.m_path))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_handle != k_closed)
            close_handle(m_handle);
        m_handle = std::exchange(other.m_handle, k_closed);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Status write_file(std::string const& path, std::string_view data)
{
    auto file = TRY(create(path));
    TRY(file.write(data));
    return file.close();
}

}
