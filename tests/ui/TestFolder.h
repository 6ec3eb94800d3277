// A folder of its own for one test, under the system's temporary folder, removed with everything
// in it when the test is done; on every platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

class TestFolder {
public:
    TestFolder() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_path = std::filesystem::temp_directory_path() /
                 ("varum2-ui-" + std::to_string(stamp) + "-" + std::to_string(++s_count));
        std::filesystem::create_directories(m_path);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    // The path of name in the folder, as the program takes paths (UTF-8).
    std::string Path(const std::string& name) const {
        const std::u8string path = (m_path / FsPath(name)).u8string();
        return {path.begin(), path.end()};
    }
    // A path in UTF-8 as the file system library takes it.
    static std::filesystem::path FsPath(const std::string& path) {
        return std::u8string(path.begin(), path.end());
    }
    // A file's whole content; empty when there is none.
    static std::string Read(const std::string& path) {
        std::ifstream in(FsPath(path), std::ios::binary);
        std::string out;
        char buf[4096];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            out.append(buf, static_cast<size_t>(in.gcount()));
        }
        return out;
    }

private:
    std::filesystem::path m_path;
    static inline int s_count = 0;
};
