// The rule by which a front door tells the user of its log's health: each time that writing stops
// working (a failure episode) is told once, however much text it costs, and so is its end. The
// words, and where they go (a box, standard error), are the front door's own.
#pragma once

#include "app/LogWriter.h"

#include <cstdint>

// What is new in a log's health since it was last looked at.
struct LogNews {
    bool bFailed = false;    // writing stopped working since; it may work again by now
    bool bRecovered = false; // writing works again after a failure that was told
};

class CLogHealthNews {
public:
    // What health shows counts as told: its failure, if any, and its being over when it is.
    void MarkTold(const LogHealth& health);
    // What is new in health since the last look, which is now told.
    LogNews Take(const LogHealth& health);

private:
    uint64_t m_nToldEpisode = 0;
    bool m_bFailingTold = false;
};
