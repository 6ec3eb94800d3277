// The packets that a log reports, read back from its text, for checking what else shows them (a
// pcap record, tshark's fields) against the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// A packet as the log reports it.
struct LoggedPacket {
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    std::string bytes; // from the hexadecimal text
    int len = 0, src = 0, dst = 0, flags = 0, op = 0;
    std::optional<std::string> text;
};

// The lines of a text, each without its line end.
inline std::vector<std::string> Lines(const std::string& text, const std::string& end = "\r\n") {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t e = text.find(end); e != std::string::npos; e = text.find(end, at)) {
        out.push_back(text.substr(at, e - at));
        at = e + end.size();
    }
    return out;
}

// The reports of a log, in order; an empty list and a failure for a report out of shape.
inline std::vector<LoggedPacket> Reports(const std::string& log) {
    std::vector<LoggedPacket> out;
    const std::vector<std::string> lines = Lines(log);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "========================================") {
            continue;
        }
        LoggedPacket p;
        const std::string prefix = "Data block received, length: ";
        if (i + 3 >= lines.size() ||
            std::sscanf(lines[i + 1].c_str(), "%2d:%2d:%2d.%3d", &p.hour, &p.minute, &p.second,
                        &p.millisecond) != 4 ||
            lines[i + 2].rfind(prefix, 0) != 0 ||
            std::sscanf(lines[i + 3].c_str(),
                        "\tpacket len: %d (0x%*x), src addr: %d (0x%*x), dst addr: %d (0x%*x), "
                        "flags: %d (0x%*x), op code: %d (0x%*x)",
                        &p.len, &p.src, &p.dst, &p.flags, &p.op) != 5) {
            ADD_FAILURE() << "a report out of shape at line " << i;
            return {};
        }
        const std::string& data = lines[i + 2];
        const size_t tabs = data.find("\t\t");
        const size_t n = std::stoul(data.substr(prefix.size(), tabs - prefix.size()));
        std::istringstream hex(data.substr(tabs + 2));
        for (unsigned b = 0; hex >> std::hex >> b;) {
            p.bytes += static_cast<char>(b);
        }
        EXPECT_EQ(p.bytes.size(), n) << "line " << i;
        const std::string textPrefix = "\tpacket text: '";
        if (i + 4 < lines.size() && lines[i + 4].rfind(textPrefix, 0) == 0) {
            const std::string& t = lines[i + 4];
            p.text = t.substr(textPrefix.size(), t.size() - textPrefix.size() - 1);
        }
        out.push_back(p);
    }
    return out;
}
