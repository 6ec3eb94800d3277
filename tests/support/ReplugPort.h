// A port name that outlives the line behind it, as a by-id name outlives an unplugged adapter: a
// link in a scratch folder under /dev/shm (so a name under /dev, as Open takes it) that leads to
// a pty's slave. unplug() takes the links away and hangs the pty up, which makes its slave
// vanish; replug() makes a new pty and points the links at it, as udev does for a replugged
// adapter. Nothing needs root.
#pragma once

#include "tests/support/Pty.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class ReplugPort {
public:
    ReplugPort();
    ~ReplugPort();
    ReplugPort(const ReplugPort&) = delete;
    ReplugPort& operator=(const ReplugPort&) = delete;

    bool ok() const { return !m_folder.empty() && m_pty && m_pty->ok(); }
    // The port's name under /dev: "shm/varum2-replug-XXXXXX/port".
    const std::string& portName() const { return m_portName; }
    // The scratch folder, and a path in it.
    const std::filesystem::path& folder() const { return m_folder; }
    std::string path(const std::string& name) const { return (m_folder / name).string(); }
    // The pty behind the name now.
    TestPty& pty() { return *m_pty; }

    // One more link in the folder (folders on the way are made) that follows the pty: "by-id/x".
    void addLink(const std::string& name);
    // Points one link at the pty now behind the name.
    void pointLink(const std::string& name);
    // Removes every link, then hangs the pty up.
    void unplug();
    // A new pty, and all links point at it unless told otherwise. False when no pty could be
    // made.
    bool replug(bool bPointLinks = true);

private:
    std::filesystem::path m_folder;
    std::string m_portName;
    std::unique_ptr<TestPty> m_pty;
    std::vector<std::string> m_links; // "port" first
};

// What the reconnect tests send: a packet cut by the loss, its end after the return, and a whole
// packet.
inline const std::string kHead("\x7E\x7E\x05\x01\x02", 5);
inline const std::string kTail("\x00\x10HI~", 5);
inline const std::string kPacket("\x7E\x7E\x05\x01\x02\x00\x10OK~", 10);
