#include "cli/Modes.h"

#include "line/PortList.h"
#include "line/WideText.h"

#include <cstdio>

int RunList(const Options& options) {
    const auto aliases = ListSerialAliases(options.byIdFolder);
    for (const auto& port : ListSerialPorts(options.sysfsRoot)) {
        // Beside the kernel name, its by-id alias as PORT takes it.
        const auto alias = aliases.find(port);
        std::printf("%s%s%s\n", Utf16ToUtf8(port).c_str(),
                    alias != aliases.end() ? "\tserial/by-id/" : "",
                    alias != aliases.end() ? Utf16ToUtf8(alias->second).c_str() : "");
    }
    return 0;
}
