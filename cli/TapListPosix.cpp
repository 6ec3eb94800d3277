/*
 * Finds the tap sockets of running monitors in the service folder and in the user's folder, and
 * maps interface names back to socket paths. ListTaps walks each instance subfolder of the service
 * folder, then each .tap file of the user folder, in sorted order. It keeps only the sockets that
 * a connect succeeds on. TapOfInterface reverses the naming without touching any socket.
 * UnescapeInstance turns a service instance into the port name shown in the display text.
 */
#include "cli/TapList.h"

#include "app/TapServer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char kServicePrefix[] = "-service-";
constexpr const char kUserPrefix[] = "-tap-";

std::string ServiceFolder() {
    const char* dir = std::getenv("VARUM2MON_RUN_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/run/varum2mon";
}

// Whether a monitor serves the socket at path and this user may read it. The probe is a reader
// that leaves at once: the monitor sends it the header and forgets it.
bool Readable(const std::string& path) {
    struct stat st {};
    // Connecting to a Unix socket needs write permission on it, hence W_OK. A missing path or one
    // that is not a socket is not listed.
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || access(path.c_str(), W_OK) != 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path as long as the array is
    // refused.
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool bServed = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bServed;
}

// The entries of folder, sorted by name.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload gives no entries for a folder that cannot be opened, instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting keeps the list in the same order from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::string UnescapeInstance(const std::string& instance) {
    std::string out;
    for (size_t i = 0; i < instance.size(); ++i) {
        // A '-' always becomes '/', so a dash in the path itself must arrive escaped as \x2d.
        if (instance[i] == '-') {
            out += '/';
        } else if (instance.compare(i, 2, "\\x") == 0 && i + 3 < instance.size() &&
                   std::isxdigit(static_cast<unsigned char>(instance[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(instance[i + 3]))) {
            // Reached only when two hex digits follow \x. For "a\x2db" at i = 1, the digits "2d"
            // give '-', and i += 3 plus the loop's step moves on to 'b'. A short or non-hex \x is
            // copied as it is.
            out += static_cast<char>(std::stoi(instance.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += instance[i];
        }
    }
    return out;
}

std::vector<ListedTap> ListTaps(const std::string& prog) {
    std::vector<ListedTap> taps;
    const std::string service = ServiceFolder();
    for (const std::string& instance : Names(service)) {
        const std::string path = service + "/" + instance + "/tap";
        if (Readable(path)) {
            // The interface name keeps the raw instance, so TapOfInterface can rebuild the folder
            // from it. Only the display text is unescaped.
            taps.push_back({prog + kServicePrefix + instance,
                            "Varum2 RS485 line on " + UnescapeInstance(instance) +
                                ", through the running service",
                            path});
        }
    }
    const std::string user = UserTapFolder();
    for (const std::string& file : user.empty() ? std::vector<std::string>() : Names(user)) {
        const std::string path = user + "/" + file;
        // The size check skips a file named only ".tap", so a user interface name is never empty.
        if (file.size() > 4 && file.ends_with(".tap") && Readable(path)) {
            const std::string name = file.substr(0, file.size() - 4);
            taps.push_back({prog + kUserPrefix + name,
                            "Varum2 RS485 line on " + name + ", through a running monitor", path});
        }
    }
    return taps;
}

std::string TapOfInterface(const std::string& prog, const std::string& iface) {
    const std::string service = prog + kServicePrefix;
    const std::string user = prog + kUserPrefix;
    const auto rest = [&iface](const std::string& prefix) { return iface.substr(prefix.size()); };
    // A name containing '/', or equal to "." or "..", would reach outside the folder, so no path
    // is given for it.
    const auto safe = [](const std::string& name) {
        return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
    };
    if (iface.starts_with(service) && safe(rest(service))) {
        return ServiceFolder() + "/" + rest(service) + "/tap";
    }
    // With prog "varum2mon", "varum2mon-tap-ttyUSB0" gives UserTapFolder() + "/ttyUSB0.tap". The
    // service prefix is tried first.
    if (iface.starts_with(user) && safe(rest(user)) && !UserTapFolder().empty()) {
        return UserTapFolder() + "/" + rest(user) + ".tap";
    }
    return {};
}
