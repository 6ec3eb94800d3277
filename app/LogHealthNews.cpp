/*
 * Compares a log's health with what was last told, so that each failure episode and its end are
 * reported once.
 */
#include "app/LogHealthNews.h"

void CLogHealthNews::MarkTold(const LogHealth& health) {
    m_nToldEpisode = health.episode;
    m_bFailingTold = health.Failing();
}

LogNews CLogHealthNews::Take(const LogHealth& health) {
    LogNews news;
    if (health.episode != m_nToldEpisode) {
        m_nToldEpisode = health.episode;
        m_bFailingTold = true;
        news.bFailed = true;
    }
    // An episode that began and ended between two looks sets both bFailed and bRecovered in the
    // same Take.
    if (!health.Failing() && m_bFailingTold) {
        m_bFailingTold = false;
        news.bRecovered = true;
    }
    return news;
}
