// A real pseudo-terminal pair for tests: the monitor opens the slave as its port ("pts/N"), the
// test plays the line on the master, and everything the monitor would transmit shows up there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TestPty {
public:
    TestPty();
    ~TestPty();
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    bool ok() const { return m_master >= 0; }
    // The name to hand to Open: "pts/N".
    const std::string& portName() const { return m_name; }
    // The device path: "/dev/pts/N".
    std::string path() const { return "/dev/" + m_name; }
    int master() const { return m_master; }

    // Writes all bytes to the line (blocking until the pty has taken them).
    void send(const std::vector<uint8_t>& bytes);
    void send(const std::string& bytes);
    // Writes the bytes without ever waiting for the port's reader, for at most deadline: true
    // once all were taken by the pty and, with watchPortSide, read by the port's reader. *pSent:
    // how many were taken.
    bool sendUnblocked(const void* data, size_t size, std::chrono::milliseconds deadline,
                       size_t* pSent);
    // Everything the monitor has transmitted so far, without waiting.
    std::vector<uint8_t> drainTransmitted();
    // Opens a descriptor of the port's side, for queuedForPort(). Call it before the monitor
    // opens the port, which makes the port exclusive. hangUp closes it.
    bool watchPortSide();
    // The bytes that the port's side has received and nobody has read yet.
    int queuedForPort() const;
    // Hangs up the line: closes the master.
    void hangUp();

private:
    int m_master = -1;
    int m_watch = -1;
    std::string m_name;
};
