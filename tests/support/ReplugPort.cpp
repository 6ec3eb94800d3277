/*
 * Keeps a scratch folder under /dev/shm whose links lead to the current pty's slave. unplug
 * removes the links and hangs the pty up; replug makes a new pty and points the links at it.
 * m_links holds every name, so both act on all links.
 */
#include "tests/support/ReplugPort.h"

#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

ReplugPort::ReplugPort() : m_pty(std::make_unique<TestPty>()) {
    std::string pattern = "/dev/shm/varum2-replug-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    m_folder = pattern;
    // Dropping "/dev/" from "/dev/shm/..." gives the name relative to /dev.
    m_portName = (m_folder / "port").string().substr(5); // without "/dev/"
    m_links.emplace_back("port");
    pointLink("port");
}

ReplugPort::~ReplugPort() {
    m_pty.reset();
    if (!m_folder.empty()) {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
}

void ReplugPort::pointLink(const std::string& name) {
    const fs::path link = m_folder / name;
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    // Made aside and renamed over the old one, as udev does: the name never dangles.
    const fs::path fresh = link.string() + ".new";
    fs::remove(fresh, ec);
    fs::create_symlink(m_pty->path(), fresh, ec);
    fs::rename(fresh, link, ec);
}

void ReplugPort::addLink(const std::string& name) {
    m_links.push_back(name);
    pointLink(name);
}

void ReplugPort::unplug() {
    std::error_code ec;
    for (const std::string& name : m_links) {
        fs::remove(m_folder / name, ec);
    }
    m_pty->hangUp();
}

bool ReplugPort::replug(bool bPointLinks) {
    // Replacing m_pty destroys the old pty, which closes any descriptors it still holds.
    m_pty = std::make_unique<TestPty>();
    if (!m_pty->ok()) {
        return false;
    }
    // When bPointLinks is false the links stay absent after unplug, until pointLink is called.
    for (const std::string& name : bPointLinks ? m_links : std::vector<std::string>{}) {
        pointLink(name);
    }
    return true;
}
