/*
 * Lists the serial ports from sysfs and maps them to their by-id links by reading directory
 * entries, files and links only. NaturalLess orders every list here. FolderEntries and PathIn are
 * the shared walk for both alias lookups. A folder that cannot be opened gives an empty result
 * rather than an error.
 */
#include "line/PortList.h"

#include "line/WideText.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// Walks both names in step. Two digit runs at the same place compare as numbers, and any other
// pair of characters compares as unsigned char. Example: ttyS2 against ttyS10 meets the runs 2 and
// 10, of lengths 1 and 2, so ttyS2 comes first.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) {
                ++ei;
            }
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) {
                ++ej;
            }
            // Compare the values without leading zeros: first by length, then digit by digit.
            size_t si = i;
            size_t sj = j;
            // The si + 1 < ei test keeps the last digit, so 000 is read as 0 and not as an empty
            // run.
            while (si + 1 < ei && a[si] == '0') {
                ++si;
            }
            while (sj + 1 < ej && b[sj] == '0') {
                ++sj;
            }
            if (ei - si != ej - sj) {
                return ei - si < ej - sj;
            }
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) {
                return c < 0;
            }
            i = ei;
            j = ej;
        } else {
            if (ca != cb) {
                return ca < cb;
            }
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, and the one with less left is the smaller. When both end
    // together with equal values, plain comparison breaks the tie: ttyS01 sorts before ttyS1,
    // which keeps the order strict.
    return (a.size() - i) < (b.size() - j) || (i == a.size() && j == b.size() && a < b);
}

std::vector<std::u16string> ListSerialPorts(const std::string& sysfsRoot) {
    const std::string dir = sysfsRoot + "/class/tty";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st {};
            // stat follows the device link, so a port whose link leads nowhere is skipped as well.
            if (stat((dir + "/" + name + "/device").c_str(), &st) != 0) {
                continue; // virtual consoles and ptys have no device
            }
            std::ifstream type(dir + "/" + name + "/type");
            int value = -1;
            // A port without a readable type file is kept; only a value read as 0 drops it.
            if (type >> value && value == 0) {
                continue; // a serial-core port with no UART present
            }
            names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::u16string> ports;
    ports.reserve(names.size());
    for (const auto& n : names) {
        ports.push_back(Utf8ToUtf16(n));
    }
    return ports;
}

namespace {

// The entries of folder other than "." and "..", in natural order; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

std::string PathIn(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

} // namespace

std::map<std::u16string, std::u16string> ListSerialAliases(const std::string& folder) {
    std::map<std::u16string, std::u16string> aliases;
    for (const std::string& name : FolderEntries(folder)) {
        char target[4096];
        const ssize_t n = readlink(PathIn(folder, name).c_str(), target, sizeof target);
        // A result that fills the whole buffer may have been cut short, so it is skipped too.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
            continue; // not a link
        }
        std::string kernelName(target, static_cast<size_t>(n));
        // With no slash, npos + 1 wraps to 0 and the whole target is kept. A target that ends in a
        // slash leaves the name empty.
        kernelName.erase(0, kernelName.find_last_of('/') + 1); // "../../ttyUSB0": ttyUSB0
        if (!kernelName.empty()) {
            aliases.emplace(Utf8ToUtf16(kernelName), Utf8ToUtf16(name)); // the first one stays
        }
    }
    return aliases;
}

std::string FindSerialAlias(const std::string& folder, dev_t rdev) {
    for (const std::string& name : FolderEntries(folder)) {
        std::string path = PathIn(folder, name);
        struct stat st {};
        // stat follows the link, so st_mode and st_rdev are those of the device it leads to.
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
            return path;
        }
    }
    return {};
}
