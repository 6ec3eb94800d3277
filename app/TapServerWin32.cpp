/*
 * Gives the tap server on Windows a form that never opens: construction succeeds, but Open fails
 * with ENOTSUP and reports "tap" as what failed, so writes do nothing and counts stay empty.
 */
#include "app/TapServer.h"

#include <cerrno>

// Windows has no tap: the desktop program there serves none, and varum2mon refuses --tap.
struct CTapServer::Impl {};

CTapServer::CTapServer(TapLimits) : m_impl(std::make_unique<Impl>()) {}

CTapServer::~CTapServer() = default;

int CTapServer::Open(const std::string&, const std::string&, std::string* pWhat) {
    if (pWhat != nullptr) {
        *pWhat = "tap";
    }
    return ENOTSUP;
}

void CTapServer::Close() {}

bool CTapServer::IsOpen() const {
    return false;
}

void CTapServer::WritePacket(const PacketRecord&) {}

TapCounts CTapServer::Counts() const {
    return {};
}

std::string UserTapFolder() {
    return {};
}

// Joins the parts as folder/port.tap; for example, "/x" and "pts/3" give "/x/pts/3.tap".
std::string UserTapPath(const std::string& folder, const std::string& port) {
    return folder + "/" + port + ".tap";
}
