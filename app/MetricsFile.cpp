/*
 * Ties the metrics file to one output of a run's output set, either a set of its own or a
 * caller's, and writes through it.
 */
#include "app/MetricsFile.h"

// m_id is declared before m_strPath, so AddPath still reads path before it is moved into
// m_strPath.
CMetricsFile::CMetricsFile(std::string path)
    : m_own(std::make_unique<CRunOutputs>()), m_pOutputs(m_own.get()),
      m_id(m_own->AddPath("the metrics file", path, kAllowRegular)), m_strPath(std::move(path)) {}

CMetricsFile::CMetricsFile(CRunOutputs& outputs, CRunOutputs::Id id)
    : m_pOutputs(&outputs), m_id(id), m_strPath(outputs.Path(id)) {}

int CMetricsFile::Write(std::string_view text) {
    return m_pOutputs->ReplaceWhole(m_id, text);
}
