#include "cli/TapList.h"

// Monitors on Windows serve no tap.
std::vector<ListedTap> ListTaps(const std::string&) {
    return {};
}

std::string TapOfInterface(const std::string&, const std::string&) {
    return {};
}

std::string UnescapeInstance(const std::string& instance) {
    return instance;
}
