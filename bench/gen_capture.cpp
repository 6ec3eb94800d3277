// Writes a synthetic raw capture of a Varum scoreboard's RS485 line, as a monitor would have
// received it: packets ("~~", five header bytes, a text, a closing "~") whose bodies carry the
// escape pairs "}^" and "}]" wherever a "~" or "}" stands, line noise between packets, and now and
// then an over-long packet that runs past 4098 bytes without its closing "~". Deterministic for a
// given seed.
//   varum2-gen-capture SIZE_BYTES OUTPUT [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next() { // splitmix64
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    uint8_t byte() { return static_cast<uint8_t>(next()); }

private:
    uint64_t m_state;
};

constexpr uint8_t kTilde = 0x7E;
constexpr uint8_t kBrace = 0x7D;

void PutEscaped(std::vector<uint8_t>& out, uint8_t b) {
    if (b == kTilde) {
        out.insert(out.end(), {kBrace, 0x5E});
    } else if (b == kBrace) {
        out.insert(out.end(), {kBrace, 0x5D});
    } else {
        out.push_back(b);
    }
}

// One packet as it travels on the line.
void Packet(Random& rnd, std::vector<uint8_t>& out) {
    const bool overLong = rnd.below(200) == 0;
    const uint32_t textLength = overLong ? 4200 + rnd.below(800) : rnd.below(64);
    out.insert(out.end(), {kTilde, kTilde});
    // packet len, src addr, dst addr, flags, op code; any of them may need escaping
    PutEscaped(out, static_cast<uint8_t>(5 + textLength));
    PutEscaped(out, static_cast<uint8_t>(1 + rnd.below(8)));
    PutEscaped(out, static_cast<uint8_t>(rnd.below(4) == 0 ? 0xFF : rnd.below(8)));
    PutEscaped(out, rnd.byte());
    PutEscaped(out, static_cast<uint8_t>(0x10 + rnd.below(0x70)));
    // Scoreboard texts are mostly printable; binary fields carry any byte, "~" and "}" included.
    static const char kText[] = "0123456789 :.HOMEGUESTPERIODBREAK~}";
    for (uint32_t i = 0; i < textLength; ++i) {
        const uint8_t b = rnd.below(4) == 0
                              ? rnd.byte()
                              : static_cast<uint8_t>(kText[rnd.below(sizeof kText - 1)]);
        PutEscaped(out, b);
    }
    if (!overLong) {
        out.push_back(kTilde);
    }
}

// Bytes between packets: mostly none, sometimes line noise, which may hold a stray "~".
void Noise(Random& rnd, std::vector<uint8_t>& out) {
    if (rnd.below(4) != 0) {
        return;
    }
    const uint32_t n = 1 + rnd.below(12);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(rnd.below(16) == 0 ? kTilde : rnd.byte());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SIZE_BYTES OUTPUT [SEED]\n", argv[0]);
        return 2;
    }
    const uint64_t size = std::strtoull(argv[1], nullptr, 10);
    Random rnd(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2025);
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::vector<uint8_t> chunk;
    uint64_t written = 0;
    while (written < size) {
        chunk.clear();
        while (chunk.size() < 65536) {
            Noise(rnd, chunk);
            Packet(rnd, chunk);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
        if (std::fwrite(chunk.data(), 1, n, f) != n) {
            std::perror(argv[2]);
            return 1;
        }
        written += n;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
