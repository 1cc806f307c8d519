#pragma once

#include "core/error.h"

#include <memory>
#include <mutex>
#include <string>

namespace cm::launcher {

// What the launcher keeps for the player from one run to the next: the game folder the player moved
// the game to, and whether the player allowed downloads on metered connections for good.
struct Remembered {
    std::string pasta; // empty: the folder start-up works out (the command line's or the launcher's own)
    bool download_when_metered = false;
};

// Where those values are kept. `load` never fails: what cannot be read counts as nothing remembered.
class RememberedStore {
public:
    virtual ~RememberedStore() = default;
    virtual Remembered load() const = 0;
    virtual Status save(Remembered const& values) = 0;
};

// Keeps the values for as long as the process lives, and no longer.
class MemoryStore final : public RememberedStore {
public:
    explicit MemoryStore(Remembered initial = {})
        : m_values(std::move(initial))
    {
    }
    Remembered load() const override
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    Status save(Remembered const& values) override
    {
        std::lock_guard lock(m_mutex);
        m_values = values;
        return {};
    }

private:
    mutable std::mutex m_mutex;
    Remembered m_values;
};

}
