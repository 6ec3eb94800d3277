/*
 * Tallies one run's line errors from successive counter readings. Begin takes the first reading as
 * the base, and Update follows the later ones. Since adds the closed stretches to the current
 * stretch's growth.
 */
#include "line/LineErrors.h"

#include <cerrno>

namespace tty {

bool DriverKeepsNoCounts(int err) {
    return err == ENOTTY || err == EINVAL;
}

} // namespace tty

namespace {

LineErrorCounts Minus(const LineErrorCounts& a, const LineErrorCounts& b) {
    return {a.nFrame - b.nFrame, a.nParity - b.nParity, a.nOverrun - b.nOverrun,
            a.nBufferOverrun - b.nBufferOverrun, a.nBreak - b.nBreak};
}

LineErrorCounts Plus(const LineErrorCounts& a, const LineErrorCounts& b) {
    return {a.nFrame + b.nFrame, a.nParity + b.nParity, a.nOverrun + b.nOverrun,
            a.nBufferOverrun + b.nBufferOverrun, a.nBreak + b.nBreak};
}

bool AnyBelow(const LineErrorCounts& a, const LineErrorCounts& b) {
    return a.nFrame < b.nFrame || a.nParity < b.nParity || a.nOverrun < b.nOverrun ||
           a.nBufferOverrun < b.nBufferOverrun || a.nBreak < b.nBreak;
}

} // namespace

// Resets everything first, so a failed first reading leaves the tally uncounted and every later
// Update ignored.
void CLineErrorTally::Begin(int err, const LineErrorCounts& counts) {
    *this = CLineErrorTally();
    if (err == 0) {
        m_bCounted = true;
        m_base = m_latest = counts;
    }
}

void CLineErrorTally::Update(int err, const LineErrorCounts& counts) {
    if (!m_bCounted || err != 0) {
        return;
    }
    // Example: base 5 frames and latest 8, then a reading of 2. m_done gains 3, the base becomes 0
    // and latest becomes 2, so Since gives 5.
    if (AnyBelow(counts, m_latest)) {
        // The counters began again from 0: what they show now all came after the restart.
        m_done = Plus(m_done, Minus(m_latest, m_base));
        m_base = LineErrorCounts();
    }
    m_latest = counts;
}

LineErrorCounts CLineErrorTally::Since() const {
    return Plus(m_done, Minus(m_latest, m_base));
}
