// A scratch folder that goes away with its content, and reading a whole file. On every platform.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

class ScratchDir {
public:
    // A new folder under the temporary folder, only for its owner; path() is empty when none
    // could be made.
    ScratchDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        for (int i = 0; i < 100 && m_path.empty() && !ec; ++i) {
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            const fs::path candidate =
                base / ("varum2-test-" + std::to_string(random()) + "-" +
                        std::to_string(tick % 1000000) + "-" + std::to_string(s_next++));
            if (fs::create_directory(candidate, ec)) {
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
                m_path = candidate;
            }
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
    static inline std::atomic<int> s_next{0};
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool FileContains(const std::filesystem::path& path, const std::string& text) {
    return ReadWhole(path).find(text) != std::string::npos;
}
