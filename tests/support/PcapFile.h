// A small reader of classic pcap files, written from the format's description, for checking the
// files that varum2mon writes without trusting its own code: the file header, then whole records
// of the machine's byte order. Whatever does not fit is said in error.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct PcapRecord {
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint32_t originalLength = 0;
    std::string data; // the captured bytes
};

struct PcapFile {
    uint32_t magic = 0;
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    uint32_t snapLength = 0;
    uint32_t linkType = 0;
    std::vector<PcapRecord> records;
    size_t tornBytes = 0; // bytes of a last record that is not whole
    std::string error;    // empty when the file is sound (a torn end aside)
};

inline uint32_t PcapU32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

inline uint16_t PcapU16(const std::string& bytes, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

inline PcapFile ParsePcap(const std::string& bytes) {
    PcapFile f;
    if (bytes.size() < 24) {
        f.error = "shorter than a file header: " + std::to_string(bytes.size()) + " bytes";
        return f;
    }
    f.magic = PcapU32(bytes, 0);
    f.versionMajor = PcapU16(bytes, 4);
    f.versionMinor = PcapU16(bytes, 6);
    f.snapLength = PcapU32(bytes, 16);
    f.linkType = PcapU32(bytes, 20);
    size_t at = 24;
    while (at < bytes.size()) {
        if (bytes.size() - at < 16) {
            f.tornBytes = bytes.size() - at;
            break;
        }
        PcapRecord r;
        r.seconds = PcapU32(bytes, at);
        r.nanoseconds = PcapU32(bytes, at + 4);
        const uint32_t captured = PcapU32(bytes, at + 8);
        r.originalLength = PcapU32(bytes, at + 12);
        if (r.nanoseconds >= 1000000000u || captured > f.snapLength ||
            captured > r.originalLength) {
            f.error = "record " + std::to_string(f.records.size()) + " at byte " +
                      std::to_string(at) + " has a bad header";
            break;
        }
        if (bytes.size() - at - 16 < captured) {
            f.tornBytes = bytes.size() - at;
            break;
        }
        r.data = bytes.substr(at + 16, captured);
        f.records.push_back(std::move(r));
        at += 16 + captured;
    }
    return f;
}
