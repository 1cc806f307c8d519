#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Running the tools as a user does, and the small folders they work on.
namespace cm::test {

struct Resultado {
    int status = -1; // the exit status, or -1 when the process died of a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args`, standard input from /dev/null, and the environment of this process with
// `env` on top (an empty value removes the variable). Waits for the end.
Resultado run(std::string const& program, std::vector<std::string> const& args, std::map<std::string, std::string> const& env = {});

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string const& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes `content` to `path`, creating the folders above it.
void write_file(std::filesystem::path const& path, std::string const& content);
std::string read_file(std::filesystem::path const& path);

// Every file under `root` with its content, by path relative to it.
std::map<std::string, std::string> tree(std::filesystem::path const& root);

// Every file under `root` whose name ends in `extension` (".zst"), sorted.
std::vector<std::filesystem::path> files_with_extension(std::filesystem::path const& root, std::string const& extension);

// `size` bytes from a fixed seed that chunk like a game's data: random, so every chunk is its own.
std::string random_text(std::size_t size, unsigned seed);

}
