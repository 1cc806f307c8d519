#include "platform/fs.h"

#include <utility>

// The parts of File that every system shares; each system's fs.cpp has the calls on its handles.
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

}
