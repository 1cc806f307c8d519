// cm_embed_assets in a real build: a small CMake project embeds a folder, and the build follows edits,
// additions and removals of its files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs a shell command with stderr merged into stdout. Returns the output, or prefixes it with
// "FAILED (status): " on a nonzero status so callers can test the prefix.
std::string run(std::string const& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // This is the raw wait status from pclose, not the bare exit code.
    int status = pclose(pipe);
    return status == 0 ? out : "FAILED (" + std::to_string(status) + "): " + out;
}

// Writes bytes in binary mode, creating parent directories, so embedded NULs survive.
void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, before the timestamp below is
    // set.
    std::ofstream(path, std::ios::binary) << text;
    // Ninja compares modification times: make sure the file is newer than the outputs of the build
    // just before, even on a file system with coarse time stamps.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(1));
}

class ShellEmbedBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Uses a per-process directory so concurrent runs do not collide, and removes any
        // leftovers from an earlier run.
        m_dir = fs::temp_directory_path() / ("shell_embed_build." + std::to_string(getpid()));
        fs::remove_all(m_dir);
        // CM_SOURCE_DIR is joined by string-literal concatenation, so it must expand to a string
        // literal.
        write(m_dir / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(embed_probe CXX)\n"
            "set(CMAKE_CXX_STANDARD 23)\n"
            "include(" CM_SOURCE_DIR "/cmake/EmbedAssets.cmake)\n"
            "add_executable(probe main.cpp)\n"
            "target_include_directories(probe PRIVATE " CM_SOURCE_DIR "/src)\n"
            "cm_embed_assets(probe FUNCTION probe_assets DIR ${CMAKE_SOURCE_DIR}/files)\n");
        // The probe prints each asset as name=size:bytes;. %s stops at the first NUL, so a binary
        // file shows only its leading bytes while the size stays exact.
        write(m_dir / "main.cpp",
            "#include \"shell/shell.h\"\n"
            "#include <cstdio>\n"
            "namespace cm::shell { Assets probe_assets(); }\n"
            "int main() {\n"
            "    for (auto const& [name, bytes] : cm::shell::probe_assets())\n"
            "        std::printf(\"%s=%zu:%s;\", name.c_str(), bytes.size(), bytes.c_str());\n"
            "}\n");
    }

    void TearDown() override { fs::remove_all(m_dir); }

    std::string build_and_run()
    {
        std::string build = (m_dir / "build").string();
        // Configures only once. Later calls rebuild the same tree, which is how the test checks
        // that edits are picked up incrementally.
        if (!fs::exists(m_dir / "build")) {
            std::string configured = run("'" CM_CMAKE "' -G Ninja -S '" + m_dir.string() + "' -B '" + build
                + "' -DCMAKE_CXX_COMPILER='" CM_CXX_COMPILER "'");
            if (configured.starts_with("FAILED"))
                return configured;
        }
        std::string built = run("'" CM_CMAKE "' --build '" + build + "'");
        if (built.starts_with("FAILED"))
            return built;
        return run("'" + build + "/probe'");
    }

    fs::path m_dir;
};

TEST_F(ShellEmbedBuild, FollowsEditsAdditionsAndRemovals)
{
    write(m_dir / "files/a.txt", "um");
    write(m_dir / "files/sub/b.bin", std::string("x\0y", 3));
    write(m_dir / "files/.oculto", "nao");
    // b.bin prints as "x" with size 3 because of its NUL. The dot-file .oculto does not appear,
    // and names come out in sorted order.
    EXPECT_EQ(build_and_run(), std::string("a.txt=2:um;sub/b.bin=3:x;", 25));

    write(m_dir / "files/a.txt", "dois!");
    EXPECT_EQ(build_and_run(), "a.txt=5:dois!;sub/b.bin=3:x;");

    write(m_dir / "files/c.txt", "tres");
    EXPECT_EQ(build_and_run(), "a.txt=5:dois!;c.txt=4:tres;sub/b.bin=3:x;");

    // A removed file must disappear from the embedded set on the next build.
    fs::remove(m_dir / "files/a.txt");
    EXPECT_EQ(build_and_run(), "c.txt=4:tres;sub/b.bin=3:x;");
}

TEST_F(ShellEmbedBuild, EmptyFolderGivesNoAssets)
{
    // An existing but empty folder must still build, and the probe prints nothing.
    fs::create_directories(m_dir / "files");
    EXPECT_EQ(build_and_run(), "");
}

}
